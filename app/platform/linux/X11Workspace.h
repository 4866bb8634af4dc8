// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/Workspace.h"

#include <memory>

namespace pallex {

class X11Connection;

// The focused application of an X11 session: the window manager's active window
// (_NET_ACTIVE_WINDOW), or without a window manager the window that has the input
// focus; named by its WM_CLASS class, otherwise by its title.
class X11Workspace : public Workspace {
public:
    X11Workspace();
    ~X11Workspace() override;

    std::optional<QString> frontmostApplicationName() const override;
    std::optional<QString> focusedWindowClass() const override;

private:
    struct Names {
        QString windowClass;
        QString title;
    };
    std::optional<Names> focusedNames() const;

    mutable std::unique_ptr<X11Connection> connection_;
};

} // namespace pallex
