// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/PointerGrab.h"

#include <vector>

namespace pallex {

// The grab on Qt's own connection to the X server, where the window's events arrive:
// an XInput2 grab of every master pointer (Qt reads the pointer through XInput2).
// Unlike QWindow::setMouseGrabEnabled it reads the server's answer, so a refused grab
// is reported as one.
class X11PointerGrab : public PointerGrab {
public:
    ~X11PointerGrab() override;

    bool grab(QWindow &window) override;
    void release() override;

private:
    std::vector<int> grabbed_;
};

} // namespace pallex
