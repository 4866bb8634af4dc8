// SPDX-License-Identifier: MIT
#pragma once

#include <QString>

#include <optional>

namespace pallex {

// The desktop session's applications.
class Workspace {
public:
    virtual ~Workspace() = default;

    // The display name of the application whose window has the focus; absent when no
    // window has it or its application cannot be named.
    virtual std::optional<QString> frontmostApplicationName() const = 0;
    // The class of the focused window (on X11 the class part of WM_CLASS, "XTerm");
    // absent when no window has the focus or it has no class.
    virtual std::optional<QString> focusedWindowClass() const = 0;
};

} // namespace pallex
