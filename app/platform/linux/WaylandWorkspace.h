// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/Workspace.h"

#include <cstdint>
#include <map>
#include <memory>

struct wl_array;
struct zwlr_foreign_toplevel_handle_v1;
struct zwlr_foreign_toplevel_manager_v1;

namespace pallex {

class WaylandConnection;

// The focused window of a Wayland session through zwlr_foreign_toplevel_manager_v1
// (wlroots compositors): the activated toplevel's app id names its application and
// serves as its class. Without the protocol, or with no window activated, there is
// none.
class WaylandWorkspace : public Workspace {
public:
    explicit WaylandWorkspace(std::shared_ptr<WaylandConnection> connection);
    ~WaylandWorkspace() override;

    // Whether the compositor tells which window is focused.
    bool isAvailable() const { return manager_ != nullptr; }

    std::optional<QString> frontmostApplicationName() const override;
    std::optional<QString> focusedWindowClass() const override;

private:
    struct Toplevel {
        QString appId, pendingAppId;
        bool isActivated = false, isPendingActivated = false;
    };

    static void onToplevel(
        void *data, zwlr_foreign_toplevel_manager_v1 *manager, zwlr_foreign_toplevel_handle_v1 *handle);
    static void onFinished(void *data, zwlr_foreign_toplevel_manager_v1 *manager);
    static void onAppId(void *data, zwlr_foreign_toplevel_handle_v1 *handle, const char *appId);
    static void onState(void *data, zwlr_foreign_toplevel_handle_v1 *handle, wl_array *state);
    static void onDone(void *data, zwlr_foreign_toplevel_handle_v1 *handle);
    static void onClosed(void *data, zwlr_foreign_toplevel_handle_v1 *handle);

    std::shared_ptr<WaylandConnection> connection_;
    zwlr_foreign_toplevel_manager_v1 *manager_ = nullptr;
    std::map<zwlr_foreign_toplevel_handle_v1 *, Toplevel> toplevels_;
};

} // namespace pallex
