// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/Compositor.h"

namespace pallex::test {

// A desktop whose compositing the test switches on and off.
class FakeCompositor : public Compositor {
public:
    bool isCompositing() const override { return compositing; }

    bool compositing = false;
};

} // namespace pallex::test
