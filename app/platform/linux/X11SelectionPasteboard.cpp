// SPDX-License-Identifier: MIT
#include "app/platform/linux/X11SelectionPasteboard.h"

#include "app/platform/linux/X11Connection.h"
#include "app/support/Log.h"

#include <QSocketNotifier>

#include <poll.h>

#include <algorithm>
#include <climits>
#include <cstring>

// Xlib last: its macros (None, Bool, Status) clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

namespace pallex {

namespace {

// How long a write waits for the compositor's bridge to ask for the new targets: until
// it has, a Wayland window that pastes still gets the previous clipboard.
constexpr std::chrono::milliseconds bridgeLimit { 500 };

// A type larger than the server takes in one request is sent in chunks of this size
// (INCR), each once the requestor has taken the one before. Only then: a requestor may
// handle one property better than chunks (wlroots 0.15 drops the rest of a transfer when
// its reader has not yet drained the chunk before).
constexpr qsizetype chunkBytes = qsizetype(64) << 10;

// Targets that describe the selection rather than hold its contents.
bool isContentTarget(const QString &name)
{
    // Such targets carry metadata about the selection, not content, so they are never listed by
    // types() or offered by writeItems(). An empty name is rejected as well, which drops the empty
    // strings atomNames() returns for atoms it could not name.
    static const QStringList skipped = { QStringLiteral("TARGETS"), QStringLiteral("TIMESTAMP"),
        QStringLiteral("MULTIPLE"), QStringLiteral("SAVE_TARGETS"), QStringLiteral("DELETE"),
        QStringLiteral("INSERT_SELECTION"), QStringLiteral("INSERT_PROPERTY"), QStringLiteral("INCR") };
    return !name.isEmpty() && !skipped.contains(name);
}

// The UTF-8 names of text, in the order a text is looked for.
const QStringList &utf8TextTargets()
{
    // The order is a preference: string() tries these names in turn, and the first offered one
    // that converts wins.
    static const QStringList targets = { QStringLiteral("UTF8_STRING"),
        QStringLiteral("text/plain;charset=utf-8"), QStringLiteral("TEXT"), QStringLiteral("text/plain") };
    return targets;
}

// string() decodes this target as Latin-1, and writeString() offers it only when the text fits
// that encoding.
const QString stringTarget = QStringLiteral("STRING"); // ISO 8859-1

// A property's items as bytes: 8-bit items as they are, 16- and 32-bit items (which Xlib
// hands out as shorts and longs) packed at their own width.
QByteArray propertyBytes(const unsigned char *data, int format, unsigned long count)
{
    // A missing property or one with no items gives an empty array. For an INCR chunk, that empty
    // result is what ends the transfer.
    if (data == nullptr || count == 0) {
        return {};
    }
    // Xlib returns 16-bit items in an array of shorts. Each item is truncated to 2 bytes and
    // appended in host byte order, so 3 items give 6 bytes.
    if (format == 16) {
        QByteArray bytes;
        for (unsigned long i = 0; i < count; ++i) {
            const auto item = static_cast<std::uint16_t>(reinterpret_cast<const short *>(data)[i]);
            bytes.append(reinterpret_cast<const char *>(&item), sizeof item);
        }
        return bytes;
    }
    // Xlib returns 32-bit items as longs, which are wider than 4 bytes on 64-bit hosts. Each item
    // is packed to 4 bytes, so a TARGETS reply of 3 atoms gives 12 bytes, and types() reads those
    // back in 4-byte steps.
    if (format == 32) {
        QByteArray bytes;
        for (unsigned long i = 0; i < count; ++i) {
            const auto item = static_cast<std::uint32_t>(reinterpret_cast<const long *>(data)[i]);
            bytes.append(reinterpret_cast<const char *>(&item), sizeof item);
        }
        return bytes;
    }
    // Format 8, or any other format, passes through as count raw bytes.
    return { reinterpret_cast<const char *>(data), static_cast<qsizetype>(count) };
}

} // namespace

// These atoms are interned once in the constructor. property is where conversions into window_
// arrive, and clock is the property serverTime() appends to.
struct X11SelectionPasteboard::Atoms {
    Atom clipboard, targets, timestamp, incr, utf8String, text, property, clock;
};

// Holds one in-flight conversion. It lives on convert()'s stack and is reached by handleEvent()
// through transfer_ only while convert() waits. isNotified ignores a second SelectionNotify,
// isIncremental marks an INCR reply, isDone stops the wait, and hasFailed means the bytes are not
// to be used.
struct X11SelectionPasteboard::Transfer {
    Atom target = 0;
    bool isNotified = false;
    bool isIncremental = false;
    bool isDone = false;
    bool hasFailed = false;
    QByteArray bytes;
};

// Returns null when DISPLAY is unset, when the connection cannot be opened, or when the server
// lacks XFixes.
std::unique_ptr<X11SelectionPasteboard> X11SelectionPasteboard::create()
{
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        return nullptr;
    }
    std::unique_ptr<X11Connection> connection = X11Connection::open();
    if (!connection) {
        return nullptr;
    }
    int eventBase = 0;
    int errorBase = 0;
    // XFixesQueryVersion takes the client's version in and writes the server's version back into
    // the same variables.
    int major = 5;
    int minor = 0;
    if (XFixesQueryExtension(connection->display(), &eventBase, &errorBase) == 0
        || XFixesQueryVersion(connection->display(), &major, &minor) == 0) {
        return nullptr;
    }
    return std::unique_ptr<X11SelectionPasteboard>(
        new X11SelectionPasteboard(std::move(connection), eventBase));
}

X11SelectionPasteboard::X11SelectionPasteboard(std::unique_ptr<X11Connection> connection, int xfixesEventBase)
    : connection_(std::move(connection))
    , atoms_(std::make_unique<Atoms>())
    , xfixesEventBase_(xfixesEventBase)
{
    Display *display = connection_->display();
    // Because only_if_exists is False, the atoms are created on the server when missing, so every
    // field of Atoms is valid.
    const auto intern = [display](const char *name) { return XInternAtom(display, name, False); };
    *atoms_ = { intern("CLIPBOARD"), intern("TARGETS"), intern("TIMESTAMP"), intern("INCR"),
        intern("UTF8_STRING"), intern("TEXT"), intern("_PALLEX_SELECTION"), intern("_PALLEX_CLOCK") };
    // A 1x1 window that is never mapped. It acts as both selection owner and requestor, and it
    // holds the property and clock properties.
    window_ = XCreateSimpleWindow(display, DefaultRootWindow(display), -10, -10, 1, 1, 0, 0, 0);
    // PropertyNewValue events on this window bring INCR chunks and the server time that
    // serverTime() waits for.
    XSelectInput(display, window_, PropertyChangeMask);
    // XFixes reports every change of the CLIPBOARD owner, including our own takeover.
    // handleEvent() counts these reports into changeCount_.
    XFixesSelectSelectionInput(display, window_, atoms_->clipboard,
        XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask
            | XFixesSelectionClientCloseNotifyMask);
    // In 4-byte units; a ChangeProperty request's own fields take 24 bytes (28 as a big request).
    const long maxRequest
        = XExtendedMaxRequestSize(display) > 0 ? XExtendedMaxRequestSize(display) : XMaxRequestSize(display);
    // For example, a server without big requests reports 65535 units: 65535 × 4 − 32 = 262108
    // bytes. Any served type larger than this goes out by INCR.
    maxPropertyBytes_ = static_cast<qsizetype>(maxRequest) * 4 - 32;
    // Syncing makes the window and the XFixes selection exist on the server before any event
    // handling starts.
    XSync(display, False);

    // Qt's event loop calls processPending() whenever the connection's socket is readable. Between
    // those calls, waitFor() polls the same socket.
    notifier_ = new QSocketNotifier(ConnectionNumber(display), QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { processPending(); });
}

X11SelectionPasteboard::~X11SelectionPasteboard()
{
    // Once the connection is lost, the display is no longer used. When the connection is intact,
    // destroying the owner window also makes the server drop any selection it owned.
    if (!connection_->isLost()) {
        XDestroyWindow(connection_->display(), window_);
        XFlush(connection_->display());
    }
}

// --- events -----------------------------------------------------------------------------

void X11SelectionPasteboard::processPending() const
{
    Display *display = connection_->display();
    // The notifier is disabled so that a dead socket, which stays readable, does not fire on every
    // loop iteration.
    if (connection_->isLost()) {
        notifier_->setEnabled(false);
        return;
    }
    // XPending also counts events Xlib has already buffered, so events are drained even when the
    // socket itself shows nothing new.
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        handleEvent(event);
    }
}

void X11SelectionPasteboard::handleEvent(XEvent &event) const
{
    // XFixes event types are offsets from the extension's event base, so they cannot appear in the
    // switch below.
    if (event.type == xfixesEventBase_ + XFixesSelectionNotify) {
        const auto &notify = reinterpret_cast<const XFixesSelectionNotifyEvent &>(event);
        if (notify.selection == atoms_->clipboard) {
            // Every owner change, our own included, invalidates the targets cached by types() and
            // the silentOwnerAt_ mark.
            ++changeCount_;
            // Our own takeover leaves isOwner_ as it is. Any other owner means we lost the
            // clipboard, so the served bytes are dropped.
            if (notify.owner != window_) {
                isOwner_ = false;
                served_.clear();
            }
        }
        return;
    }
    switch (event.type) {
    case SelectionRequest:
        serve(event);
        break;
    case SelectionNotify: {
        const XSelectionEvent &notify = event.xselection;
        // This filter ignores a reply that does not belong to the waiting conversion, for example
        // a late answer to a conversion that already timed out, or one for a different target.
        if (transfer_ == nullptr || transfer_->isNotified || notify.requestor != window_
            || notify.selection != atoms_->clipboard || notify.target != transfer_->target) {
            break;
        }
        transfer_->isNotified = true;
        // Because waitFor() measures its limit from progressAt_, a reply or chunk moves the
        // deadline forward. A long INCR transfer therefore continues as long as chunks keep
        // arriving.
        progressAt_ = std::chrono::steady_clock::now();
        // A property of None means the owner refused the target.
        if (notify.property == None) {
            transfer_->hasFailed = true;
            transfer_->isDone = true;
            break;
        }
        Atom type = None;
        const auto bytes = readProperty(&type);
        if (!bytes) {
            transfer_->hasFailed = true;
            transfer_->isDone = true;
        } else if (type == atoms_->incr) {
            // Deleting the property (done by reading it) asks the owner for the first chunk.
            transfer_->isIncremental = true;
        } else {
            transfer_->bytes = *bytes;
            transfer_->isDone = true;
        }
        break;
    }
    case PropertyNotify: {
        const XPropertyEvent &notify = event.xproperty;
        // A requestor deleting the property on its own window has taken our last INCR chunk, so
        // the next chunk is sent.
        if (notify.window != window_ && notify.state == PropertyDelete) {
            sendNextChunk(notify.window, notify.atom);
            break;
        }
        if (notify.window != window_ || notify.state != PropertyNewValue) {
            break;
        }
        if (notify.atom == atoms_->clock) {
            clockTime_ = notify.time;
            break;
        }
        // Only new values of our property during an unfinished incremental transfer are chunks.
        // Other properties, or a property change without a transfer in progress, are ignored.
        if (notify.atom != atoms_->property || transfer_ == nullptr || !transfer_->isIncremental
            || transfer_->isDone) {
            break;
        }
        progressAt_ = std::chrono::steady_clock::now();
        const auto chunk = readProperty(nullptr);
        // The transfer fails if the chunk cannot be read or if the accumulated bytes would exceed
        // readLimit.
        if (!chunk || transfer_->bytes.size() + chunk->size() > readLimit) {
            transfer_->hasFailed = true;
            transfer_->isDone = true;
        } else if (chunk->isEmpty()) {
            transfer_->isDone = true; // an empty chunk ends the transfer
        } else {
            transfer_->bytes.append(*chunk);
        }
        break;
    }
    default:
        break;
    }
}

std::optional<QByteArray> X11SelectionPasteboard::readProperty(unsigned long *type) const
{
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char *data = nullptr;
    // Reads the whole property and deletes it (delete is True). That deletion is what asks an INCR
    // owner for its next chunk. A missing property still succeeds, giving empty bytes and type
    // None; std::nullopt comes back only when the request fails.
    if (XGetWindowProperty(connection_->display(), window_, atoms_->property, 0, 0x1fffffff, True,
            AnyPropertyType, &actualType, &format, &count, &remaining, &data)
        != Success) {
        return std::nullopt;
    }
    QByteArray bytes = propertyBytes(data, format, count);
    if (data != nullptr) {
        XFree(data);
    }
    if (type != nullptr) {
        *type = actualType;
    }
    return bytes;
}

void X11SelectionPasteboard::serve(const XEvent &event) const
{
    const XSelectionRequestEvent &request = event.xselectionrequest;
    Display *display = connection_->display();
    // The reply starts as a refusal (property None) and is filled in only when a target is
    // actually written.
    XEvent reply {};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = display;
    reply.xselection.requestor = request.requestor;
    reply.xselection.selection = request.selection;
    reply.xselection.target = request.target;
    reply.xselection.time = request.time;
    reply.xselection.property = None;
    // A requestor of before ICCCM names no property: the target's name serves as one.
    const Atom property = request.property == None ? request.target : request.property;
    // Requests are served only while we own CLIPBOARD and only for requests addressed to our
    // window and not dated before our ownership. For example, with ownedSince_ = 5000, a request
    // dated 4990 is refused.
    const bool isCurrent = isOwner_ && request.selection == atoms_->clipboard && request.owner == window_
        && (request.time == CurrentTime || request.time >= ownedSince_);

    int error = 0;
    {
        X11Connection::ErrorTrap trap(*connection_); // the requestor may be gone already
        // The TARGETS reply lists TARGETS, TIMESTAMP and every served type. targetsRequests_ lets
        // own() see that a TARGETS request arrived.
        if (isCurrent && request.target == atoms_->targets) {
            std::vector<long> targets
                = { static_cast<long>(atoms_->targets), static_cast<long>(atoms_->timestamp) };
            for (const auto &[target, bytes] : served_) {
                targets.push_back(static_cast<long>(target));
            }
            // For format 32, Xlib takes the data as an array of longs, hence std::vector<long>.
            XChangeProperty(display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                reinterpret_cast<const unsigned char *>(targets.data()), static_cast<int>(targets.size()));
            reply.xselection.property = property;
            ++targetsRequests_;
        } else if (isCurrent && request.target == atoms_->timestamp) {
            const long time = static_cast<long>(ownedSince_);
            XChangeProperty(display, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                reinterpret_cast<const unsigned char *>(&time), 1);
            reply.xselection.property = property;
        } else if (isCurrent) {
            const auto found = std::find_if(served_.begin(), served_.end(),
                [&](const auto &entry) { return entry.first == request.target; });
            // A request for TEXT is answered with the type UTF8_STRING, which tells the requestor
            // how the bytes are encoded.
            const Atom type = request.target == atoms_->text ? atoms_->utf8String : request.target;
            if (found != served_.end() && found->second.size() <= maxPropertyBytes_) {
                XChangeProperty(display, request.requestor, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(found->second.constData()),
                    static_cast<int>(found->second.size()));
                reply.xselection.property = property;
            } else if (found != served_.end()) {
                // INCR: the size first; the chunks follow as the requestor deletes the property.
                XSelectInput(display, request.requestor, PropertyChangeMask);
                const long size = static_cast<long>(found->second.size());
                XChangeProperty(display, request.requestor, property, atoms_->incr, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(&size), 1);
                reply.xselection.property = property;
                // A newer request for the same requestor and property replaces any earlier
                // transfer still pending for them.
                std::erase_if(outgoing_, [&](const Outgoing &sending) {
                    return sending.requestor == request.requestor && sending.property == property;
                });
                outgoing_.push_back({ request.requestor, property, type, found->second, 0,
                    std::chrono::steady_clock::now() });
            }
        }
        // A reply is always sent, even a refusal, so that the requestor does not wait for nothing.
        XSendEvent(display, request.requestor, False, NoEventMask, &reply);
        error = trap.sync();
    }
    // An X error means the requestor is gone, so all of its pending INCR transfers are dropped.
    if (error != 0) {
        std::erase_if(
            outgoing_, [&](const Outgoing &sending) { return sending.requestor == request.requestor; });
        Log::system("[Pallex] X11 clipboard: the application that asked for the clipboard's %s is gone",
            QString::fromUtf8(atomName(request.target)));
    }
}

void X11SelectionPasteboard::sendNextChunk(unsigned long requestor, unsigned long property) const
{
    // A requestor that stopped taking chunks is given up on.
    const auto now = std::chrono::steady_clock::now();
    // Transfers whose last progress is older than conversionLimit are dropped here. Pruning
    // happens only when some PropertyDelete arrives.
    std::erase_if(
        outgoing_, [&](const Outgoing &sending) { return now - sending.progressAt > conversionLimit; });
    const auto found = std::find_if(outgoing_.begin(), outgoing_.end(), [&](const Outgoing &sending) {
        return sending.requestor == requestor && sending.property == property;
    });
    if (found == outgoing_.end()) {
        return;
    }
    Display *display = connection_->display();
    // For example, a 150 KiB type goes out in chunks of 64, 64 and 22 KiB. After that, sent equals
    // the size, so the next delete sends an empty chunk.
    const qsizetype size = std::min(chunkBytes, found->bytes.size() - found->sent);
    X11Connection::ErrorTrap trap(*connection_);
    // An empty chunk ends the transfer.
    XChangeProperty(display, requestor, property, found->type, 8, PropModeReplace,
        reinterpret_cast<const unsigned char *>(found->bytes.constData() + found->sent),
        static_cast<int>(size));
    found->sent += size;
    found->progressAt = now;
    // Only the empty chunk finishes a transfer. N bytes therefore take ceil(N / 64 KiB) + 1
    // writes.
    const bool isFinished = size == 0;
    if (isFinished) {
        XSelectInput(display, requestor, NoEventMask);
    }
    // A failed write or a finished transfer removes the entry. Otherwise the entry waits for the
    // next delete.
    if (trap.sync() != 0 || isFinished) {
        outgoing_.erase(found);
    }
}

bool X11SelectionPasteboard::waitFor(const std::function<bool()> &done, std::chrono::milliseconds limit) const
{
    const int fd = ConnectionNumber(connection_->display());
    progressAt_ = std::chrono::steady_clock::now();
    for (;;) {
        processPending();
        if (done()) {
            return true;
        }
        if (connection_->isLost()) {
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            progressAt_ + limit - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd readable { fd, POLLIN, 0 };
        ::poll(&readable, 1, static_cast<int>(left.count()) + 1);
    }
}

QByteArray X11SelectionPasteboard::atomName(unsigned long atom) const
{
    // Returns an empty array for an atom the server cannot name.
    return atomNames({ atom }).value(0);
}

QList<QByteArray> X11SelectionPasteboard::atomNames(const std::vector<unsigned long> &atoms) const
{
    // Returns one name per atom, in the input order, with an empty array for each atom that could
    // not be named.
    QList<QByteArray> result;
    if (atoms.empty()) {
        return result;
    }
    std::vector<Atom> asked(atoms.begin(), atoms.end());
    std::vector<char *> names(atoms.size(), nullptr);
    X11Connection::ErrorTrap trap(*connection_); // an atom the owner made up is an error
    // XGetAtomNames returns 0 when any one of its atoms is invalid.
    if (XGetAtomNames(connection_->display(), asked.data(), static_cast<int>(asked.size()), names.data())
        == 0) {
        // One unknown atom fails them all: ask one by one.
        for (std::size_t i = 0; i < asked.size(); ++i) {
            // XGetAtomName returns null for an invalid atom. The trap absorbs the resulting error,
            // and the loop below turns the null into an empty name.
            names[i] = XGetAtomName(connection_->display(), asked[i]);
        }
    }
    for (char *name : names) {
        result.append(QByteArray(name != nullptr ? name : ""));
        if (name != nullptr) {
            XFree(name);
        }
    }
    return result;
}

// --- reading ----------------------------------------------------------------------------

std::optional<QByteArray> X11SelectionPasteboard::convert(unsigned long target) const
{
    // After an owner has failed to answer in time, further conversions are skipped until the owner
    // changes. Without this, every read would wait conversionLimit again.
    if (connection_->isLost() || silentOwnerAt_ == changeCount_) {
        return std::nullopt;
    }
    Display *display = connection_->display();
    Transfer transfer;
    transfer.target = target;
    // Deleting the property first ensures that a stale value left from an earlier conversion
    // cannot be read as the reply.
    XDeleteProperty(display, window_, atoms_->property);
    XConvertSelection(display, atoms_->clipboard, target, atoms_->property, window_, CurrentTime);
    XFlush(display);
    // transfer_ points at this local only during the wait and is reset before any return, so
    // handleEvent() never sees it after the function exits.
    transfer_ = &transfer;
    const bool isFinished = waitFor([&] { return transfer.isDone; }, conversionLimit);
    transfer_ = nullptr;
    if (!isFinished) {
        silentOwnerAt_ = changeCount_;
        XDeleteProperty(display, window_, atoms_->property);
        Log::system("[Pallex] X11 clipboard: the clipboard's owner did not send its %s within %lld ms",
            QString::fromUtf8(atomName(target)), static_cast<long long>(conversionLimit.count()));
        return std::nullopt;
    }
    if (transfer.hasFailed) {
        return std::nullopt;
    }
    return transfer.bytes;
}

std::int64_t X11SelectionPasteboard::changeCount() const
{
    // Pending owner changes are handled first, so the count reflects every change the server has
    // reported so far.
    processPending();
    return changeCount_;
}

int X11SelectionPasteboard::itemCount() const
{
    // There is at most one item: 1 when any content type is offered, otherwise 0.
    return types(0).isEmpty() ? 0 : 1;
}

QStringList X11SelectionPasteboard::types(int item) const
{
    processPending();
    if (item != 0) {
        return {};
    }
    // While we are the owner, types come from served_ without a round trip, and the cache is not
    // used.
    if (isOwner_) {
        std::vector<unsigned long> targets;
        for (const auto &[target, bytes] : served_) {
            targets.push_back(target);
        }
        QStringList names;
        for (const QByteArray &name : atomNames(targets)) {
            names.append(QString::fromUtf8(name));
        }
        return names;
    }
    if (cachedTargetsAt_ == changeCount_) {
        return cachedTargets_;
    }
    // The count is captured before converting. An owner change during the conversion leaves the
    // cache marked with the older count, so the next call reads again.
    const std::int64_t readAt = changeCount_;
    QStringList names;
    // With no owner, an empty list is cached until the next change.
    if (XGetSelectionOwner(connection_->display(), atoms_->clipboard) != None) {
        const QByteArray targets = convert(atoms_->targets).value_or(QByteArray());
        std::vector<unsigned long> atoms;
        // The TARGETS bytes are 4-byte atoms, as packed by propertyBytes(). A trailing partial
        // atom and None atoms are skipped.
        for (qsizetype at = 0; at + 4 <= targets.size(); at += 4) {
            std::uint32_t atom = 0;
            std::memcpy(&atom, targets.constData() + at, sizeof atom);
            if (atom != None) {
                atoms.push_back(atom);
            }
        }
        for (const QByteArray &atomName : atomNames(atoms)) {
            const QString name = QString::fromUtf8(atomName);
            // Metadata targets and duplicate names are dropped, keeping the owner's order.
            if (isContentTarget(name) && !names.contains(name)) {
                names.append(name);
            }
        }
    }
    cachedTargetsAt_ = readAt;
    cachedTargets_ = names;
    return names;
}

std::optional<QByteArray> X11SelectionPasteboard::data(int item, const QString &type) const
{
    // Checking types() first refreshes the ownership state and avoids converting a type the owner
    // never offered.
    if (!types(item).contains(type)) {
        return std::nullopt;
    }
    if (isOwner_) {
        const Atom target = XInternAtom(connection_->display(), type.toUtf8().constData(), False);
        for (const auto &[served, bytes] : served_) {
            if (served == target) {
                return bytes;
            }
        }
        return std::nullopt;
    }
    return convert(XInternAtom(connection_->display(), type.toUtf8().constData(), False));
}

std::optional<QString> X11SelectionPasteboard::string(const QString &type) const
{
    const QStringList offered = types(0);
    if (type != plainTextType) {
        if (!offered.contains(type)) {
            return std::nullopt;
        }
        const auto bytes = data(0, type);
        return bytes ? std::optional<QString>(QString::fromUtf8(*bytes)) : std::nullopt;
    }
    // A candidate whose conversion fails falls through to the next one. STRING is tried last and
    // decoded as Latin-1.
    for (const QString &candidate : utf8TextTargets()) {
        if (offered.contains(candidate)) {
            if (const auto bytes = data(0, candidate)) {
                return QString::fromUtf8(*bytes);
            }
        }
    }
    if (offered.contains(stringTarget)) {
        if (const auto bytes = data(0, stringTarget)) {
            return QString::fromLatin1(*bytes);
        }
    }
    return std::nullopt;
}

// --- writing ----------------------------------------------------------------------------

unsigned long X11SelectionPasteboard::serverTime()
{
    // Appending nothing to a property of our window changes nothing but brings a
    // PropertyNotify with the server's time.
    clockTime_ = 0;
    // clockTime_ was reset to 0 so that the wait sees only the new time. If no PropertyNotify
    // arrives within conversionLimit, 0 is returned.
    XChangeProperty(
        connection_->display(), window_, atoms_->clock, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XFlush(connection_->display());
    waitFor([this] { return clockTime_ != 0; }, conversionLimit);
    return clockTime_;
}

bool X11SelectionPasteboard::own(std::vector<std::pair<unsigned long, QByteArray>> served)
{
    Display *display = connection_->display();
    // Using the server time rather than CurrentTime gives ownedSince_ a value that serve() can
    // compare against request times.
    const unsigned long time = serverTime(); // also handles what arrived before
    if (time == 0 || connection_->isLost()) {
        return false;
    }
    served_ = std::move(served);
    isOwner_ = true;
    ownedSince_ = time;
    targetsRequests_ = 0;
    XSetSelectionOwner(display, atoms_->clipboard, window_, time);
    // Reading the owner back shows whether the server accepted us. If it did not, for example
    // because another client set a later time, the state is undone.
    if (XGetSelectionOwner(display, atoms_->clipboard) != window_) {
        isOwner_ = false;
        served_.clear();
        processPending();
        return false;
    }
    // Waits up to bridgeLimit for the first TARGETS request or for the loss of ownership. A
    // timeout still returns true if we remain the owner.
    waitFor([this] { return targetsRequests_ > 0 || !isOwner_; }, bridgeLimit);
    return isOwner_;
}

void X11SelectionPasteboard::clearContents()
{
    const unsigned long time = serverTime();
    if (time == 0 || connection_->isLost()) {
        return;
    }
    XSetSelectionOwner(connection_->display(), atoms_->clipboard, None, time);
    isOwner_ = false;
    served_.clear();
    // Syncing and then handling events makes the XFixes notice of this change count in
    // changeCount_ before returning.
    XSync(connection_->display(), False);
    processPending();
}

bool X11SelectionPasteboard::writeItems(const std::vector<PasteboardItemData> &items)
{
    std::vector<std::pair<unsigned long, QByteArray>> served;
    // One item only: the first item's bytes win for a type that several items have.
    for (const auto &item : items) {
        for (const auto &[type, bytes] : item) {
            if (!isContentTarget(type)) {
                continue;
            }
            const Atom target = XInternAtom(connection_->display(), type.toUtf8().constData(), False);
            const bool isNew = std::none_of(
                served.begin(), served.end(), [&](const auto &entry) { return entry.first == target; });
            if (isNew) {
                served.emplace_back(target, bytes);
            }
        }
    }
    if (served.empty()) {
        clearContents();
        return !connection_->isLost();
    }
    return own(std::move(served));
}

bool X11SelectionPasteboard::writeString(const QString &text)
{
    PasteboardItemData item;
    const QByteArray utf8 = text.toUtf8();
    for (const char *target : { "UTF8_STRING", "text/plain;charset=utf-8", "TEXT" }) {
        item.emplace_back(QString::fromLatin1(target), utf8);
    }
    // STRING is ISO 8859-1: offered only for a text that it holds whole.
    const bool isLatin1 = std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() <= 0xff; });
    if (isLatin1) {
        item.emplace_back(stringTarget, text.toLatin1());
    }
    return writeItems({ item });
}

bool X11SelectionPasteboard::setString(const QString &text, const QString &type)
{
    PasteboardItemData item;
    // The new text replaces any existing bytes of this type. Every other type currently offered is
    // read back and kept, and those reads may each wait on the owner.
    item.emplace_back(type, text.toUtf8());
    for (const QString &existing : types(0)) {
        if (existing != type) {
            if (const auto bytes = data(0, existing)) {
                item.emplace_back(existing, *bytes);
            }
        }
    }
    return writeItems({ item });
}

} // namespace pallex
