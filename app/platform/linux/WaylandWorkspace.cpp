// SPDX-License-Identifier: MIT
#include "app/platform/linux/WaylandWorkspace.h"

#include "app/platform/linux/WaylandConnection.h"

#include "plasma-window-management-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

#include <wayland-client.h>

namespace pallex {

// The toplevel manager is bound at version 3; without it the KDE protocol is tried. The listener
// is added before the roundtrip, so the windows announced in reply are recorded. The static
// listener serves every instance, told apart by the data pointer.
WaylandWorkspace::WaylandWorkspace(std::shared_ptr<WaylandConnection> connection)
    : connection_(std::move(connection))
{
    static const zwlr_foreign_toplevel_manager_v1_listener listener = {
        .toplevel = &onToplevel,
        .finished = &onFinished,
    };
    if (!connection_)
        return;
    manager_ = static_cast<zwlr_foreign_toplevel_manager_v1 *>(
        connection_->bind(&zwlr_foreign_toplevel_manager_v1_interface, 3));
    if (!manager_) {
        bindKdeWindowManagement();
        return;
    }
    zwlr_foreign_toplevel_manager_v1_add_listener(manager_, &listener, this);
    connection_->roundtrip();
}

// Handles are destroyed before the manager is stopped, KDE windows before their manager, and the
// flush sends all these requests.
WaylandWorkspace::~WaylandWorkspace()
{
    for (const auto &[handle, unused] : toplevels_)
        zwlr_foreign_toplevel_handle_v1_destroy(handle);
    if (manager_)
        zwlr_foreign_toplevel_manager_v1_stop(manager_); // the compositor answers with finished
    for (const auto &[window, unused] : kdeWindows_)
        org_kde_plasma_window_destroy(window);
    if (kdeManager_)
        org_kde_plasma_window_management_destroy(kdeManager_);
    if (connection_)
        connection_->flush();
}

// Whichever manager is bound; the KDE one is bound only when the wlroots one is not.
const char *WaylandWorkspace::protocolName() const
{
    if (manager_)
        return "zwlr_foreign_toplevel_manager_v1";
    if (kdeManager_)
        return "org_kde_plasma_window_management";
    return "none";
}

// Version 12 announces each window once, by its number (later versions add a second
// announcement by uuid).
void WaylandWorkspace::bindKdeWindowManagement()
{
    // Every event gets a function, empty ones included, since the compositor may send any of them;
    // only window is used.
    static const org_kde_plasma_window_management_listener listener = {
        .show_desktop_changed = [](void *, org_kde_plasma_window_management *, std::uint32_t) {},
        .window = &onKdeWindow,
        .stacking_order_changed = [](void *, org_kde_plasma_window_management *, wl_array *) {},
        .stacking_order_uuid_changed = [](void *, org_kde_plasma_window_management *, const char *) {},
        .window_with_uuid = [](void *, org_kde_plasma_window_management *, std::uint32_t, const char *) {},
    };
    // Version 12 keeps the announcements to one per window, by number, as the comment above says.
    kdeManager_ = static_cast<org_kde_plasma_window_management *>(
        connection_->bind(&org_kde_plasma_window_management_interface, 12));
    if (!kdeManager_)
        return;
    org_kde_plasma_window_management_add_listener(kdeManager_, &listener, this);
    // The windows, then their properties.
    connection_->roundtrip();
    connection_->roundtrip();
}

// Records an empty entry for the announced window before any of its properties arrive; its empty
// appId keeps it out of focusedWindowClass until app_id_changed comes.
void WaylandWorkspace::onKdeWindow(void *data, org_kde_plasma_window_management *manager, std::uint32_t id)
{
    static const org_kde_plasma_window_listener listener = {
        .title_changed = [](void *, org_kde_plasma_window *, const char *) {},
        .app_id_changed = &onKdeAppId,
        .state_changed = &onKdeState,
        .virtual_desktop_changed = [](void *, org_kde_plasma_window *, std::int32_t) {},
        .themed_icon_name_changed = [](void *, org_kde_plasma_window *, const char *) {},
        .unmapped = &onKdeUnmapped,
        .initial_state = [](void *, org_kde_plasma_window *) {},
        .parent_window = [](void *, org_kde_plasma_window *, org_kde_plasma_window *) {},
        .geometry
        = [](void *, org_kde_plasma_window *, std::int32_t, std::int32_t, std::uint32_t, std::uint32_t) {},
        .icon_changed = [](void *, org_kde_plasma_window *) {},
        .pid_changed = [](void *, org_kde_plasma_window *, std::uint32_t) {},
        .virtual_desktop_entered = [](void *, org_kde_plasma_window *, const char *) {},
        .virtual_desktop_left = [](void *, org_kde_plasma_window *, const char *) {},
        .application_menu = [](void *, org_kde_plasma_window *, const char *, const char *) {},
        .activity_entered = [](void *, org_kde_plasma_window *, const char *) {},
        .activity_left = [](void *, org_kde_plasma_window *, const char *) {},
        .resource_name_changed = [](void *, org_kde_plasma_window *, const char *) {},
    };
    auto *self = static_cast<WaylandWorkspace *>(data);
    org_kde_plasma_window *window = org_kde_plasma_window_management_get_window(manager, id);
    self->kdeWindows_[window] = {};
    org_kde_plasma_window_add_listener(window, &listener, self);
}

void WaylandWorkspace::onKdeAppId(void *data, org_kde_plasma_window *window, const char *appId)
{
    // KDE properties apply as they arrive; there is no batch to wait for.
    static_cast<WaylandWorkspace *>(data)->kdeWindows_[window].appId = QString::fromUtf8(appId);
}

void WaylandWorkspace::onKdeState(void *data, org_kde_plasma_window *window, std::uint32_t flags)
{
    // Only the ACTIVE bit counts; every other state bit is ignored.
    static_cast<WaylandWorkspace *>(data)->kdeWindows_[window].isActivated
        = flags & ORG_KDE_PLASMA_WINDOW_MANAGEMENT_STATE_ACTIVE;
}

// The entry is erased before the proxy is destroyed, so no entry keeps a dangling pointer.
void WaylandWorkspace::onKdeUnmapped(void *data, org_kde_plasma_window *window)
{
    static_cast<WaylandWorkspace *>(data)->kdeWindows_.erase(window);
    org_kde_plasma_window_destroy(window);
}

void WaylandWorkspace::onToplevel(
    void *data, zwlr_foreign_toplevel_manager_v1 *, zwlr_foreign_toplevel_handle_v1 *handle)
{
    static const zwlr_foreign_toplevel_handle_v1_listener listener = {
        .title = [](void *, zwlr_foreign_toplevel_handle_v1 *, const char *) {},
        .app_id = &onAppId,
        .output_enter = [](void *, zwlr_foreign_toplevel_handle_v1 *, wl_output *) {},
        .output_leave = [](void *, zwlr_foreign_toplevel_handle_v1 *, wl_output *) {},
        .state = &onState,
        .done = &onDone,
        .closed = &onClosed,
        .parent = [](void *, zwlr_foreign_toplevel_handle_v1 *, zwlr_foreign_toplevel_handle_v1 *) {},
    };
    auto *self = static_cast<WaylandWorkspace *>(data);
    // A default entry, not activated and with no appId, until its first done.
    self->toplevels_[handle] = {};
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &listener, self);
}

// Destroys the manager's proxy and clears manager_ only if it is this manager, so protocolName
// stops naming it.
void WaylandWorkspace::onFinished(void *data, zwlr_foreign_toplevel_manager_v1 *manager)
{
    auto *self = static_cast<WaylandWorkspace *>(data);
    wl_proxy_destroy(reinterpret_cast<wl_proxy *>(manager));
    if (self->manager_ == manager)
        self->manager_ = nullptr;
}

void WaylandWorkspace::onAppId(void *data, zwlr_foreign_toplevel_handle_v1 *handle, const char *appId)
{
    // Held as pending until done, like the state.
    static_cast<WaylandWorkspace *>(data)->toplevels_[handle].pendingAppId = QString::fromUtf8(appId);
}

// The array's size is in bytes, so it holds size / 4 states. For example, 8 bytes holding
// maximized and activated give 2 entries and true; an empty array gives false.
void WaylandWorkspace::onState(void *data, zwlr_foreign_toplevel_handle_v1 *handle, wl_array *state)
{
    bool activated = false;
    const auto *states = static_cast<const std::uint32_t *>(state->data);
    for (std::size_t i = 0; i < state->size / sizeof(std::uint32_t); ++i)
        activated = activated || states[i] == ZWLR_FOREIGN_TOPLEVEL_HANDLE_V1_STATE_ACTIVATED;
    static_cast<WaylandWorkspace *>(data)->toplevels_[handle].isPendingActivated = activated;
}

void WaylandWorkspace::onDone(void *data, zwlr_foreign_toplevel_handle_v1 *handle)
{
    // done applies both pending values together, so appId and activation always come from the same
    // batch.
    Toplevel &toplevel = static_cast<WaylandWorkspace *>(data)->toplevels_[handle];
    toplevel.appId = toplevel.pendingAppId;
    toplevel.isActivated = toplevel.isPendingActivated;
}

void WaylandWorkspace::onClosed(void *data, zwlr_foreign_toplevel_handle_v1 *handle)
{
    // The entry is erased before its handle is destroyed.
    static_cast<WaylandWorkspace *>(data)->toplevels_.erase(handle);
    zwlr_foreign_toplevel_handle_v1_destroy(handle);
}

// The roundtrip first applies any focus events still queued. The first activated window with a
// non-empty app id is returned: wlroots toplevels, then KDE windows. The maps are ordered by proxy
// address, so if two windows claim activation, the lower address wins. Without one, the result is
// nullopt.
std::optional<QString> WaylandWorkspace::focusedWindowClass() const
{
    if (!isAvailable())
        return std::nullopt;
    connection_->roundtrip(); // the latest focus change
    for (const auto &[handle, toplevel] : toplevels_)
        if (toplevel.isActivated && !toplevel.appId.isEmpty())
            return toplevel.appId;
    for (const auto &[window, kdeWindow] : kdeWindows_)
        if (kdeWindow.isActivated && !kdeWindow.appId.isEmpty())
            return kdeWindow.appId;
    return std::nullopt;
}

// The app id stands for the application's name too.
std::optional<QString> WaylandWorkspace::frontmostApplicationName() const
{
    return focusedWindowClass();
}

} // namespace pallex
