// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/Compositor.h"

#include <memory>

namespace pallex {

class X11Connection;

// The compositing manager of an X11 session: by the EWMH convention it owns the
// selection _NET_WM_CM_S<screen> while it runs. No display: not compositing.
class X11Compositor : public Compositor {
public:
    X11Compositor();
    ~X11Compositor() override;

    bool isCompositing() const override;

private:
    mutable std::unique_ptr<X11Connection> connection_;
};

} // namespace pallex
