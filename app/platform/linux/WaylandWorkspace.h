// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/Workspace.h"

#include <cstdint>
#include <map>
#include <memory>

struct org_kde_plasma_window;
struct org_kde_plasma_window_management;
struct wl_array;
struct zwlr_foreign_toplevel_handle_v1;
struct zwlr_foreign_toplevel_manager_v1;

namespace pallex {

class WaylandConnection;

// The focused window of a Wayland session through zwlr_foreign_toplevel_manager_v1
// (wlroots compositors) or org_kde_plasma_window_management (KDE Plasma, which lets
// only applications whose desktop entry declares it bind it): the active window's app
// id names its application and serves as its class. Without either protocol, or with
// no window active, there is none.
class WaylandWorkspace : public Workspace {
public:
    explicit WaylandWorkspace(std::shared_ptr<WaylandConnection> connection);
    ~WaylandWorkspace() override;

    // Whether the compositor tells which window is focused.
    bool isAvailable() const { return manager_ != nullptr || kdeManager_ != nullptr; }
    // The protocol it reads, as logged; "none" without one.
    const char *protocolName() const;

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

    void bindKdeWindowManagement();
    static void onKdeWindow(void *data, org_kde_plasma_window_management *manager, std::uint32_t id);
    static void onKdeAppId(void *data, org_kde_plasma_window *window, const char *appId);
    static void onKdeState(void *data, org_kde_plasma_window *window, std::uint32_t flags);
    static void onKdeUnmapped(void *data, org_kde_plasma_window *window);

    std::shared_ptr<WaylandConnection> connection_;
    zwlr_foreign_toplevel_manager_v1 *manager_ = nullptr;
    std::map<zwlr_foreign_toplevel_handle_v1 *, Toplevel> toplevels_;
    org_kde_plasma_window_management *kdeManager_ = nullptr;
    std::map<org_kde_plasma_window *, Toplevel> kdeWindows_; // only the current values are used
};

} // namespace pallex
