// SPDX-License-Identifier: MIT
#pragma once

namespace pallex {

// The desktop's compositing manager. Only while one runs do the clear pixels of a
// translucent window show what lies beneath it; without one they show black.
class Compositor {
public:
    virtual ~Compositor() = default;

    virtual bool isCompositing() const = 0;
};

} // namespace pallex
