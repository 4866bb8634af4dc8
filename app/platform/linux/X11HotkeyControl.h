// SPDX-License-Identifier: MIT
#pragma once

#include "app/HotkeyControl.h"

#include <QPointer>

#include <memory>

namespace pallex {

class AppState;
class X11EventTap;

// The shared GlobalHotkeyManager on the X11 event tap; captures go through AppState.
class X11HotkeyControl : public HotkeyControl {
public:
    explicit X11HotkeyControl(AppState &appState);
    ~X11HotkeyControl() override;

    bool isTrusted() const override;
    void configure(std::uint16_t keyCode, std::uint64_t modifiers, bool isModifierOnly,
        std::uint64_t deviceFlags) override;
    void start(std::function<void()> onDown, std::function<void()> onUp) override;
    void stop() override;
    void startCapture() override;
    void stopCapture() override;
    QString displayString() const override;

private:
    QPointer<AppState> appState_;
    std::unique_ptr<X11EventTap> tap_;
};

} // namespace pallex
