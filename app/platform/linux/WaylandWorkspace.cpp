// SPDX-License-Identifier: MIT
#include "app/platform/linux/WaylandWorkspace.h"

#include "app/platform/linux/WaylandConnection.h"

#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

#include <wayland-client.h>

namespace pallex {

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
    if (!manager_)
        return;
    zwlr_foreign_toplevel_manager_v1_add_listener(manager_, &listener, this);
    connection_->roundtrip();
}

WaylandWorkspace::~WaylandWorkspace()
{
    for (const auto &[handle, unused] : toplevels_)
        zwlr_foreign_toplevel_handle_v1_destroy(handle);
    if (manager_)
        zwlr_foreign_toplevel_manager_v1_stop(manager_); // the compositor answers with finished
    if (connection_)
        connection_->flush();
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
    self->toplevels_[handle] = {};
    zwlr_foreign_toplevel_handle_v1_add_listener(handle, &listener, self);
}

void WaylandWorkspace::onFinished(void *data, zwlr_foreign_toplevel_manager_v1 *manager)
{
    auto *self = static_cast<WaylandWorkspace *>(data);
    wl_proxy_destroy(reinterpret_cast<wl_proxy *>(manager));
    if (self->manager_ == manager)
        self->manager_ = nullptr;
}

void WaylandWorkspace::onAppId(void *data, zwlr_foreign_toplevel_handle_v1 *handle, const char *appId)
{
    static_cast<WaylandWorkspace *>(data)->toplevels_[handle].pendingAppId = QString::fromUtf8(appId);
}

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
    Toplevel &toplevel = static_cast<WaylandWorkspace *>(data)->toplevels_[handle];
    toplevel.appId = toplevel.pendingAppId;
    toplevel.isActivated = toplevel.isPendingActivated;
}

void WaylandWorkspace::onClosed(void *data, zwlr_foreign_toplevel_handle_v1 *handle)
{
    static_cast<WaylandWorkspace *>(data)->toplevels_.erase(handle);
    zwlr_foreign_toplevel_handle_v1_destroy(handle);
}

std::optional<QString> WaylandWorkspace::focusedWindowClass() const
{
    if (!manager_)
        return std::nullopt;
    connection_->roundtrip(); // the latest focus change
    for (const auto &[handle, toplevel] : toplevels_)
        if (toplevel.isActivated && !toplevel.appId.isEmpty())
            return toplevel.appId;
    return std::nullopt;
}

std::optional<QString> WaylandWorkspace::frontmostApplicationName() const
{
    return focusedWindowClass();
}

} // namespace pallex
