// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/TrayItem.h"

namespace pallex::test {

// A tray item with no host: the test reads the icon and clicks by emitting activated().
class FakeTrayItem : public TrayItem {
public:
    bool isAvailable() const override { return available; }
    void show() override { shown = true; }
    void setRecording(bool value) override { recording = value; }
    bool isRecording() const override { return recording; }
    QRect geometry() const override { return rect; }
    void click() { emit activated(); }

    bool available = true;
    bool shown = false;
    bool recording = false;
    QRect rect;
};

} // namespace pallex::test
