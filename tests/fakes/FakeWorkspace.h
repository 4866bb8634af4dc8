// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/Workspace.h"

namespace pallex::test {

// A frontmost application and focused window class set by the test; the application name starts
// set, the window class starts empty.
class FakeWorkspace : public Workspace {
public:
    std::optional<QString> frontmostApplicationName() const override { return frontmost; }
    std::optional<QString> focusedWindowClass() const override { return windowClass; }

    std::optional<QString> frontmost = QStringLiteral("TextEdit");
    std::optional<QString> windowClass;
};

} // namespace pallex::test
