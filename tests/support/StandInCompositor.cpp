// SPDX-License-Identifier: MIT
#include "support/StandInCompositor.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <wayland-server-core.h>
#include <wayland-server-protocol.h>

namespace pallex::test {

namespace {

// Answers get_pointer, get_keyboard and get_touch with nothing: no object is made for the new id,
// which fits a seat that announces no capabilities.
void noRequest(wl_client *, wl_resource *, std::uint32_t) { }
void release(wl_client *, wl_resource *resource)
{
    wl_resource_destroy(resource);
}
const struct wl_seat_interface seatImplementation = {
    .get_pointer = &noRequest,
    .get_keyboard = &noRequest,
    .get_touch = &noRequest,
    .release = &release,
};

// Binds the seat at the version the client asked for, up to the 5 the global offers; it sends
// capabilities 0, and sends the name only to clients whose version has that event.
void bindSeat(wl_client *client, void *, std::uint32_t version, std::uint32_t id)
{
    wl_resource *resource = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
    if (!resource) {
        wl_client_post_no_memory(client);
        return;
    }
    wl_resource_set_implementation(resource, &seatImplementation, nullptr, nullptr);
    wl_seat_send_capabilities(resource, 0);
    if (version >= WL_SEAT_NAME_SINCE_VERSION)
        wl_seat_send_name(resource, "seat0");
}

} // namespace

StandInCompositor::StandInCompositor(const std::filesystem::path &runtimeDir)
{
    display_ = wl_display_create();
    socketPath_ = runtimeDir / "stand-in-compositor";
    // The socket goes into XDG_RUNTIME_DIR; clients reach it by its whole path.
    const char *previous = std::getenv("XDG_RUNTIME_DIR");
    // The value is copied first because setenv may invalidate the pointer that getenv returned.
    const std::string saved = previous ? previous : "";
    ::setenv("XDG_RUNTIME_DIR", runtimeDir.c_str(), 1);
    const int added = display_ ? wl_display_add_socket(display_, "stand-in-compositor") : -1;
    if (previous)
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
    // On failure display_ is left null, so isRunning() reports false and the destructor does
    // nothing.
    if (added != 0) {
        if (display_)
            wl_display_destroy(display_);
        display_ = nullptr;
        return;
    }
    wl_global_create(display_, &wl_seat_interface, 5, nullptr, &bindSeat);
    // The destructor writes to this eventfd from its own thread, and the callback then stops
    // wl_display_run on the compositor thread.
    stopFd_ = eventfd(0, EFD_CLOEXEC);
    wl_event_loop_add_fd(
        wl_display_get_event_loop(display_), stopFd_, WL_EVENT_READABLE,
        [](int, std::uint32_t, void *data) {
            wl_display_terminate(static_cast<wl_display *>(data));
            return 0;
        },
        display_);
    thread_ = std::thread([display = display_] { wl_display_run(display); });
}

StandInCompositor::~StandInCompositor()
{
    if (!display_)
        return;
    const std::uint64_t one = 1;
    (void)::write(stopFd_, &one, sizeof one);
    // The thread is joined before the clients and the display are destroyed, so nothing is torn
    // down while the loop still uses it.
    thread_.join();
    wl_display_destroy_clients(display_);
    wl_display_destroy(display_);
    ::close(stopFd_);
}

} // namespace pallex::test
