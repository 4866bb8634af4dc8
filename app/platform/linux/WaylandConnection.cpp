// SPDX-License-Identifier: MIT
#include "app/platform/linux/WaylandConnection.h"

#include "app/support/Log.h"

#include <QSocketNotifier>

#include <poll.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pallex {

std::shared_ptr<WaylandConnection> WaylandConnection::open()
{
    // A null name makes libwayland use WAYLAND_DISPLAY or its default socket.
    wl_display *display = wl_display_connect(nullptr);
    if (!display)
        return nullptr;
    std::shared_ptr<WaylandConnection> connection(new WaylandConnection);
    connection->display_ = display;
    connection->registry_ = wl_display_get_registry(display);
    // Static because libwayland keeps the listener's address for as long as the registry exists.
    static const wl_registry_listener listener
        = { &WaylandConnection::onGlobal, &WaylandConnection::onGlobalRemove };
    wl_registry_add_listener(connection->registry_, &listener, connection.get());
    // This roundtrip fills globals_ through onGlobal; on failure the returned null drops the only
    // owner, and the destructor disconnects.
    if (!connection->roundtrip())
        return nullptr;
    // Only the first wl_seat in globals_ is bound, at version 1 at most.
    if (const auto seat = connection->global("wl_seat"))
        connection->seat_ = static_cast<wl_seat *>(wl_registry_bind(
            connection->registry_, seat->name, &wl_seat_interface, std::min(seat->version, 1u)));
    // The notifier is a child of the connection, so the raw pointer in the lambda cannot outlive
    // it.
    connection->notifier_
        = new QSocketNotifier(wl_display_get_fd(display), QSocketNotifier::Read, connection.get());
    QObject::connect(connection->notifier_, &QSocketNotifier::activated, connection.get(),
        [raw = connection.get()] { raw->readAndDispatch(); });
    // Sends the seat bind and dispatches what the compositor answers; a failure is already
    // recorded by markLost, so the result is not checked.
    connection->roundtrip();
    return connection;
}

WaylandConnection::~WaylandConnection()
{
    // The notifier goes first so no readiness callback can reach a disconnected display.
    delete notifier_;
    if (seat_)
        wl_seat_destroy(seat_);
    if (registry_)
        wl_registry_destroy(registry_);
    if (display_)
        wl_display_disconnect(display_);
}

void WaylandConnection::onGlobal(
    void *data, wl_registry *, std::uint32_t name, const char *interface, std::uint32_t version)
{
    static_cast<WaylandConnection *>(data)->globals_.push_back(
        { name, QString::fromUtf8(interface), version });
}

void WaylandConnection::onGlobalRemove(void *data, wl_registry *, std::uint32_t name)
{
    auto &globals = static_cast<WaylandConnection *>(data)->globals_;
    // Removing by name keeps globals_ in step with the compositor, so global() and bind() no
    // longer find the removed global.
    std::erase_if(globals, [name](const Global &global) { return global.name == name; });
}

std::optional<WaylandConnection::Global> WaylandConnection::global(const char *interface) const
{
    const QString wanted = QString::fromUtf8(interface);
    for (const Global &global : globals_)
        if (global.interface == wanted)
            return global;
    return std::nullopt;
}

void *WaylandConnection::bind(const wl_interface *interface, std::uint32_t maxVersion)
{
    const auto found = global(interface->name);
    if (!found || isLost_)
        return nullptr;
    // Example: a global announced at version 3 and bound with maxVersion 1 is bound at version 1.
    return wl_registry_bind(registry_, found->name, interface, std::min(found->version, maxVersion));
}

bool WaylandConnection::roundtrip()
{
    if (isLost_)
        return false;
    if (wl_display_roundtrip(display_) < 0)
        markLost();
    return !isLost_;
}

void WaylandConnection::flush()
{
    // EAGAIN only means the socket buffer is full; the rest stays queued for a later flush, so it
    // is not a loss.
    if (!isLost_ && wl_display_flush(display_) < 0 && errno != EAGAIN)
        markLost();
}

void WaylandConnection::dispatchPending()
{
    if (!isLost_ && wl_display_dispatch_pending(display_) < 0)
        markLost();
}

void WaylandConnection::readAndDispatch()
{
    if (isLost_)
        return;
    // prepare_read refuses while events are already queued, so those are dispatched first; only
    // then may this thread read.
    while (wl_display_prepare_read(display_) != 0) {
        if (wl_display_dispatch_pending(display_) < 0) {
            markLost();
            return;
        }
    }
    pollfd pfd { wl_display_get_fd(display_), POLLIN, 0 };
    // A zero timeout: the notifier has already reported readability, and if nothing is there the
    // read is cancelled rather than waited for.
    if (::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN)) {
        if (wl_display_read_events(display_) < 0) {
            markLost();
            return;
        }
    } else {
        wl_display_cancel_read(display_);
        if (pfd.revents & (POLLERR | POLLHUP)) {
            markLost();
            return;
        }
    }
    // Handlers may have queued requests, hence the flush after dispatching.
    dispatchPending();
    flush();
}

bool WaylandConnection::dispatchUntil(
    const std::function<bool()> &done, int fd, std::chrono::milliseconds limit)
{
    // One deadline for the whole call, so each pass polls only for the time left.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!isLost_) {
        dispatchPending();
        if (done && done())
            return true;
        while (wl_display_prepare_read(display_) != 0)
            dispatchPending();
        flush();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // With a zero limit, as types() passes, the first pass dispatches what is queued, flushes
        // and returns false here.
        if (left.count() <= 0) {
            wl_display_cancel_read(display_);
            return false;
        }
        pollfd fds[2] = { { wl_display_get_fd(display_), POLLIN, 0 }, { fd, POLLIN, 0 } };
        // fd joins the poll only when not negative; the display's socket is always slot 0.
        const int ready = ::poll(fds, fd >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (ready > 0 && (fds[0].revents & POLLIN)) {
            if (wl_display_read_events(display_) < 0)
                markLost();
        } else {
            wl_display_cancel_read(display_);
            if (ready > 0 && (fds[0].revents & (POLLERR | POLLHUP)))
                markLost();
        }
        dispatchPending();
        // Display events are dispatched before fd is reported, so a source this process serves can
        // write into fd first; any event on fd, hangup included, ends the wait.
        if (fd >= 0 && ready > 0 && fds[1].revents)
            return true;
    }
    return false;
}

void WaylandConnection::markLost()
{
    if (isLost_)
        return;
    isLost_ = true;
    // Disabling the notifier keeps it from firing again and again on a dead socket.
    if (notifier_)
        notifier_->setEnabled(false);
    Log::system("[Pallex] The Wayland connection for the clipboard and the keys was lost (%s)",
        QString::fromLocal8Bit(strerror(wl_display_get_error(display_))));
}

} // namespace pallex
