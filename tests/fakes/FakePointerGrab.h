// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/PointerGrab.h"

namespace pallex::test {

// A grab the test allows or refuses; it only counts.
class FakePointerGrab : public PointerGrab {
public:
    bool grab(QWindow &) override
    {
        ++grabs;
        isHeld = allowed;
        return allowed;
    }
    void release() override { isHeld = false; }

    bool allowed = true;
    bool isHeld = false;
    int grabs = 0;
};

} // namespace pallex::test
