// SPDX-License-Identifier: MIT
#pragma once

#include "app/platform/TrayItem.h"

#include <QStringList>

namespace pallex::test {

// A tray item with no host: the test reads the icon, the status and the notifications,
// and clicks by emitting activated().
class FakeTrayItem : public TrayItem {
public:
    bool isAvailable() const override { return available; }
    void show() override { shown = true; }
    void setRecording(bool value) override { recording = value; }
    bool isRecording() const override { return recording; }
    void setStatus(const QString &text, bool attention) override
    {
        description = text;
        needsAttention = attention;
    }
    void showNotification(const QString &title, const QString &body) override
    {
        notifications.append(title + QStringLiteral(": ") + body);
    }
    QRect geometry() const override { return rect; }
    void click() { emit activated(); }

    bool available = true;
    bool shown = false;
    bool recording = false;
    QString description;
    bool needsAttention = false;
    QStringList notifications; // "title: body"
    QRect rect;
};

} // namespace pallex::test
