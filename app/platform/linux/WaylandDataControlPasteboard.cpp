// SPDX-License-Identifier: MIT
#include "app/platform/linux/WaylandDataControlPasteboard.h"

#include "app/platform/linux/WaylandConnection.h"
#include "app/support/Log.h"

#include "ext-data-control-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace pallex {

// The two protocols differ only in their names: the same requests and events in the
// same order. One set of calls serves both, as long as the objects a request creates
// are created with their own protocol's interface.
static_assert(
    EXT_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE == ZWLR_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE);
// Each assertion checks that a request's opcode is the same in both protocols, so the wlr-named
// calls marshal the right opcode on ext objects.
static_assert(EXT_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE == ZWLR_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE);
static_assert(EXT_DATA_CONTROL_MANAGER_V1_DESTROY == ZWLR_DATA_CONTROL_MANAGER_V1_DESTROY);
static_assert(EXT_DATA_CONTROL_DEVICE_V1_SET_SELECTION == ZWLR_DATA_CONTROL_DEVICE_V1_SET_SELECTION);
static_assert(EXT_DATA_CONTROL_DEVICE_V1_DESTROY == ZWLR_DATA_CONTROL_DEVICE_V1_DESTROY);
static_assert(EXT_DATA_CONTROL_SOURCE_V1_OFFER == ZWLR_DATA_CONTROL_SOURCE_V1_OFFER);
static_assert(EXT_DATA_CONTROL_SOURCE_V1_DESTROY == ZWLR_DATA_CONTROL_SOURCE_V1_DESTROY);
static_assert(EXT_DATA_CONTROL_OFFER_V1_RECEIVE == ZWLR_DATA_CONTROL_OFFER_V1_RECEIVE);
static_assert(EXT_DATA_CONTROL_OFFER_V1_DESTROY == ZWLR_DATA_CONTROL_OFFER_V1_DESTROY);

namespace {

// How long an owner may stay silent while it sends its data.
constexpr std::chrono::milliseconds receiveSilenceLimit { 2000 };

// The types a text is offered in, and looked for when text is asked for.
const QStringList &textTypes()
{
    // Order is preference: string() takes the first of these that the owner offers.
    static const QStringList types
        = { QStringLiteral("text/plain;charset=utf-8"), QStringLiteral("text/plain"),
              QStringLiteral("UTF8_STRING"), QStringLiteral("STRING"), QStringLiteral("TEXT") };
    return types;
}

// Writes the bytes and closes the descriptor, on a thread of its own: a reader that is
// slow, or this process itself reading its own selection, must not block the main loop.
void sendInBackground(int fd, QByteArray bytes)
{
    // The thread owns fd and the moved bytes, and closes fd after all bytes are written or at the
    // first failure.
    std::thread([fd, bytes = std::move(bytes)] {
        // Blocking SIGPIPE for this thread alone turns a write to a closed pipe into an error that
        // ends the loop.
        sigset_t pipeSignal;
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr); // a reader that leaves early is no error
        // The pipe may arrive non-blocking; clearing O_NONBLOCK lets write wait in this thread for
        // the reader instead of failing with EAGAIN.
        const int flags = fcntl(fd, F_GETFL);
        if (flags >= 0)
            fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        qsizetype done = 0;
        while (done < bytes.size()) {
            const ssize_t written
                = ::write(fd, bytes.constData() + done, static_cast<size_t>(bytes.size() - done));
            // A partial write advances done and loops; an interrupted one is retried, and any
            // other failure or a zero write stops.
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                break;
            done += written;
        }
        ::close(fd);
    }).detach();
}

} // namespace

const char *WaylandDataControlPasteboard::protocolName(Protocol protocol)
{
    return protocol == Protocol::extDataControl ? "ext-data-control-v1" : "zwlr_data_control_manager_v1";
}

std::unique_ptr<WaylandDataControlPasteboard> WaylandDataControlPasteboard::create(
    std::shared_ptr<WaylandConnection> connection)
{
    // The data device is made per seat, so no seat means no pasteboard.
    if (!connection || !connection->seat())
        return nullptr;
    // The ext protocol is preferred at version 1, else wlr at version 2 at most; both managers are
    // held as the wlr type because the calls are shared.
    if (void *ext = connection->bind(&ext_data_control_manager_v1_interface, 1))
        return std::unique_ptr<WaylandDataControlPasteboard>(
            new WaylandDataControlPasteboard(std::move(connection), Protocol::extDataControl,
                static_cast<zwlr_data_control_manager_v1 *>(ext)));
    if (void *wlr = connection->bind(&zwlr_data_control_manager_v1_interface, 2))
        return std::unique_ptr<WaylandDataControlPasteboard>(
            new WaylandDataControlPasteboard(std::move(connection), Protocol::wlrDataControl,
                static_cast<zwlr_data_control_manager_v1 *>(wlr)));
    return nullptr;
}

WaylandDataControlPasteboard::WaylandDataControlPasteboard(
    std::shared_ptr<WaylandConnection> connection, Protocol protocol, zwlr_data_control_manager_v1 *manager)
    : connection_(std::move(connection))
    , protocol_(protocol)
    , manager_(manager)
{
    static const zwlr_data_control_device_v1_listener listener = {
        .data_offer = &onDataOffer,
        .selection = &onSelection,
        .finished = &onFinished,
        .primary_selection = &onPrimarySelection,
    };
    auto *proxy = reinterpret_cast<wl_proxy *>(manager_);
    const wl_interface *deviceInterface = protocol_ == Protocol::extDataControl
        ? &ext_data_control_device_v1_interface
        : &zwlr_data_control_device_v1_interface;
    // Created through wl_proxy_marshal_flags so the new device gets the interface of the manager's
    // own protocol, at the manager's version.
    device_ = reinterpret_cast<zwlr_data_control_device_v1 *>(
        wl_proxy_marshal_flags(proxy, ZWLR_DATA_CONTROL_MANAGER_V1_GET_DATA_DEVICE, deviceInterface,
            wl_proxy_get_version(proxy), 0, nullptr, connection_->seat()));
    zwlr_data_control_device_v1_add_listener(device_, &listener, this);
    // The current selection arrives now.
    connection_->roundtrip();
}

WaylandDataControlPasteboard::~WaylandDataControlPasteboard()
{
    // Children before parents: offers and sources, then the device, then the manager; the flush
    // sends these destroy requests now.
    for (const auto &[offer, unused] : offers_)
        zwlr_data_control_offer_v1_destroy(offer);
    for (const auto &[source, unused] : sources_)
        zwlr_data_control_source_v1_destroy(source);
    if (device_)
        zwlr_data_control_device_v1_destroy(device_);
    zwlr_data_control_manager_v1_destroy(manager_);
    connection_->flush();
}

// --- events -----------------------------------------------------------------------------

void WaylandDataControlPasteboard::onDataOffer(
    void *data, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *offer)
{
    static const zwlr_data_control_offer_v1_listener listener = { .offer = &onOfferType };
    auto *self = static_cast<WaylandDataControlPasteboard *>(data);
    // Each new offer starts with no types; onOfferType fills them as the owner's offer events
    // arrive.
    self->offers_[offer] = {};
    zwlr_data_control_offer_v1_add_listener(offer, &listener, self);
}

void WaylandDataControlPasteboard::onOfferType(
    void *data, zwlr_data_control_offer_v1 *offer, const char *mimeType)
{
    auto *self = static_cast<WaylandDataControlPasteboard *>(data);
    const auto found = self->offers_.find(offer);
    const QString type = QString::fromUtf8(mimeType);
    // Types for unknown offers are ignored, as are empty and repeated ones, so the list keeps the
    // owner's order without duplicates.
    if (found != self->offers_.end() && !type.isEmpty() && !found->second.types.contains(type))
        found->second.types.append(type);
}

void WaylandDataControlPasteboard::onSelection(
    void *data, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *offer)
{
    auto *self = static_cast<WaylandDataControlPasteboard *>(data);
    // A re-announced offer is kept; a different one, or null when the clipboard is emptied,
    // releases the old offer first.
    if (offer != self->selection_)
        self->releaseSelectionOffer();
    self->selection_ = offer;
    // Counts every selection event, including a re-announced or null offer.
    ++self->changeCount_;
}

void WaylandDataControlPasteboard::onPrimarySelection(
    void *data, zwlr_data_control_device_v1 *, zwlr_data_control_offer_v1 *offer)
{
    // Only the clipboard counts; the primary selection's offers are not kept.
    auto *self = static_cast<WaylandDataControlPasteboard *>(data);
    // A null primary offer is ignored, and one equal to the clipboard's offer is left for the
    // clipboard to release.
    if (offer && offer != self->selection_) {
        self->offers_.erase(offer);
        zwlr_data_control_offer_v1_destroy(offer);
    }
}

void WaylandDataControlPasteboard::onFinished(void *data, zwlr_data_control_device_v1 *)
{
    auto *self = static_cast<WaylandDataControlPasteboard *>(data);
    Log::system(
        "[Pallex] The compositor ended the clipboard's data device (%s)", protocolName(self->protocol_));
    self->releaseSelectionOffer();
    // With device_ null, later writes and setSelection return false; offers_ and sources_ are
    // destroyed with this object.
    zwlr_data_control_device_v1_destroy(self->device_);
    self->device_ = nullptr;
}

void WaylandDataControlPasteboard::onSend(
    void *data, zwlr_data_control_source_v1 *source, const char *mimeType, std::int32_t fd)
{
    auto *self = static_cast<WaylandDataControlPasteboard *>(data);
    const auto found = self->sources_.find(source);
    const QString type = QString::fromUtf8(mimeType);
    // The descriptor is ours either way: closed here for an unknown source or type, else handed to
    // the sending thread.
    if (found == self->sources_.end() || !found->second.dataByType.contains(type)) {
        ::close(fd);
        return;
    }
    sendInBackground(fd, found->second.dataByType.at(type));
}

void WaylandDataControlPasteboard::onCancelled(void *data, zwlr_data_control_source_v1 *source)
{
    auto *self = static_cast<WaylandDataControlPasteboard *>(data);
    // Cancelled means this source no longer holds the selection, so its bytes and proxy go.
    self->sources_.erase(source);
    zwlr_data_control_source_v1_destroy(source);
}

void WaylandDataControlPasteboard::releaseSelectionOffer()
{
    if (!selection_)
        return;
    // Erased from offers_ before the proxy is destroyed, so no entry keeps a dead offer.
    offers_.erase(selection_);
    zwlr_data_control_offer_v1_destroy(selection_);
    selection_ = nullptr;
}

// --- reading ----------------------------------------------------------------------------

int WaylandDataControlPasteboard::itemCount() const
{
    // Reports at most one item: 1 when the selection offers any type, 0 otherwise.
    return types(0).isEmpty() ? 0 : 1;
}

QStringList WaylandDataControlPasteboard::types(int item) const
{
    // A zero limit: events already queued are dispatched without waiting on the socket, so
    // selection events already read take effect before the lookup.
    connection_->dispatchUntil(nullptr, -1, std::chrono::milliseconds(0));
    if (item != 0 || !selection_)
        return {};
    const auto found = offers_.find(selection_);
    return found == offers_.end() ? QStringList() : found->second.types;
}

std::optional<QByteArray> WaylandDataControlPasteboard::data(int item, const QString &type) const
{
    // A non-empty type list implies selection_ is set, which the receive call below needs.
    if (!types(item).contains(type))
        return std::nullopt;
    int fds[2];
    // A non-blocking read end lets the loop see an empty pipe as EAGAIN instead of stalling the
    // main thread.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::nullopt;
    // The write end goes to the owner; closing our copy right away means the read sees end of file
    // once the owner closes its own.
    zwlr_data_control_offer_v1_receive(selection_, type.toUtf8().constData(), fds[1]);
    ::close(fds[1]);
    connection_->flush();

    // The owner may be this very process: its source is served while we wait.
    QByteArray bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fds[0], buffer, sizeof buffer);
        if (got > 0) {
            bytes.append(buffer, got);
            continue;
        }
        if (got == 0)
            break;
        if (errno == EINTR)
            continue;
        // On EAGAIN, waits up to receiveSilenceLimit for more bytes while dispatching events; the
        // limit restarts for each chunk, so an owner writing every 500 ms for ten seconds still
        // succeeds, while two silent seconds, a lost connection or any other read error give no
        // data.
        if (errno != EAGAIN || !connection_->dispatchUntil(nullptr, fds[0], receiveSilenceLimit)) {
            ::close(fds[0]);
            return std::nullopt;
        }
    }
    ::close(fds[0]);
    return bytes;
}

std::optional<QString> WaylandDataControlPasteboard::string(const QString &type) const
{
    const QStringList offered = types(0);
    QString chosen;
    // For the generic plain-text type, the first type in textTypes() order that the owner offers
    // is used: offering "STRING" and "text/plain" picks "text/plain".
    if (type == plainTextType) {
        for (const QString &candidate : textTypes())
            if (offered.contains(candidate)) {
                chosen = candidate;
                break;
            }
    } else if (offered.contains(type)) {
        chosen = type;
    }
    if (chosen.isEmpty())
        return std::nullopt;
    const auto bytes = data(0, chosen);
    if (!bytes)
        return std::nullopt;
    // Bytes are decoded as UTF-8 whatever type was chosen.
    return QString::fromUtf8(*bytes);
}

// --- writing ----------------------------------------------------------------------------

bool WaylandDataControlPasteboard::setSelection(zwlr_data_control_source_v1 *source)
{
    // A source that cannot be set is erased and destroyed here, so callers never clean it up.
    if (!device_ || connection_->isLost()) {
        if (source) {
            sources_.erase(source);
            zwlr_data_control_source_v1_destroy(source);
        }
        return false;
    }
    zwlr_data_control_device_v1_set_selection(device_, source);
    // The compositor announces the new selection before it answers.
    return connection_->roundtrip();
}

void WaylandDataControlPasteboard::clearContents()
{
    // A null source asks the compositor to empty the clipboard.
    setSelection(nullptr);
}

bool WaylandDataControlPasteboard::writeItems(const std::vector<PasteboardItemData> &items)
{
    static const zwlr_data_control_source_v1_listener listener
        = { .send = &onSend, .cancelled = &onCancelled };
    if (!device_ || connection_->isLost())
        return false;
    auto *proxy = reinterpret_cast<wl_proxy *>(manager_);
    const wl_interface *sourceInterface = protocol_ == Protocol::extDataControl
        ? &ext_data_control_source_v1_interface
        : &zwlr_data_control_source_v1_interface;
    auto *source = reinterpret_cast<zwlr_data_control_source_v1 *>(
        wl_proxy_marshal_flags(proxy, ZWLR_DATA_CONTROL_MANAGER_V1_CREATE_DATA_SOURCE, sourceInterface,
            wl_proxy_get_version(proxy), 0, nullptr));
    zwlr_data_control_source_v1_add_listener(source, &listener, this);
    // The entry exists before any offer is sent, so onSend finds the bytes as soon as a request
    // comes.
    Source &served = sources_[source];
    // One item only: the first item's bytes win for a type that several items have.
    for (const auto &item : items)
        for (const auto &[type, bytes] : item)
            if (!type.isEmpty() && served.dataByType.emplace(type, bytes).second)
                zwlr_data_control_source_v1_offer(source, type.toUtf8().constData());
    // With nothing to offer, the clipboard is cleared instead of owning an empty source.
    if (served.dataByType.empty()) {
        sources_.erase(source);
        zwlr_data_control_source_v1_destroy(source);
        return setSelection(nullptr);
    }
    return setSelection(source);
}

bool WaylandDataControlPasteboard::writeString(const QString &text)
{
    PasteboardItemData item;
    const QByteArray bytes = text.toUtf8();
    // The same UTF-8 bytes are stored under every text type, so a reader asking for any of these
    // names gets the text.
    for (const QString &type : textTypes())
        item.emplace_back(type, bytes);
    return writeItems({ item });
}

bool WaylandDataControlPasteboard::setString(const QString &text, const QString &type)
{
    PasteboardItemData item;
    item.emplace_back(type, text.toUtf8());
    // The new type comes first; every other type the current owner offers is read back and kept,
    // and one whose read fails is dropped. Example: with text/plain and text/html offered,
    // setString for text/html gives the new html plus the old plain text.
    for (const QString &existing : types(0))
        if (existing != type)
            if (const auto bytes = data(0, existing))
                item.emplace_back(existing, *bytes);
    return writeItems({ item });
}

} // namespace pallex
