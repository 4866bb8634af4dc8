// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QSocketNotifier;
struct wl_display;
struct wl_interface;
struct wl_registry;
struct wl_seat;

namespace pallex {

// Pallex's own connection to the Wayland compositor, apart from the one Qt uses for
// its windows: the clipboard, the keys and the focused window's identity go through
// privileged protocols that a toolkit's connection does not bind. Lives on the main
// thread; its events are dispatched from the main loop.
class WaylandConnection : public QObject {
    Q_OBJECT
public:
    // A global the compositor announced.
    struct Global {
        std::uint32_t name = 0;
        QString interface;
        std::uint32_t version = 0;
    };

    // Connects to the compositor of WAYLAND_DISPLAY and reads its globals; null when
    // that fails.
    static std::shared_ptr<WaylandConnection> open();
    ~WaylandConnection() override;

    wl_display *display() const { return display_; }
    // The first seat; null when the compositor has none.
    wl_seat *seat() const { return seat_; }
    const std::vector<Global> &globals() const { return globals_; }
    std::optional<Global> global(const char *interface) const;
    // Binds the named global at the lower of its version and `maxVersion`; null when
    // the compositor does not offer it.
    void *bind(const wl_interface *interface, std::uint32_t maxVersion);

    // Sends what is queued and waits until the compositor has handled it, dispatching
    // the events it sent meanwhile. False once the connection is lost.
    bool roundtrip();
    void flush();
    // Dispatches events until `done` holds or `fd` (when not negative) is readable, for
    // at most `limit`. True when `done` holds or `fd` became readable.
    bool dispatchUntil(const std::function<bool()> &done, int fd, std::chrono::milliseconds limit);
    bool isLost() const { return isLost_; }

private:
    WaylandConnection() = default;
    void dispatchPending();
    void readAndDispatch();
    void markLost();

    static void onGlobal(
        void *data, wl_registry *registry, std::uint32_t name, const char *interface, std::uint32_t version);
    static void onGlobalRemove(void *data, wl_registry *registry, std::uint32_t name);

    wl_display *display_ = nullptr;
    wl_registry *registry_ = nullptr;
    wl_seat *seat_ = nullptr;
    std::vector<Global> globals_;
    QSocketNotifier *notifier_ = nullptr;
    bool isLost_ = false;
};

} // namespace pallex
