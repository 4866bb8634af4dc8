// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <array>
#include <optional>

namespace pallex {

class AppState;

// The state of the recording overlay while it is on screen: the elapsed time, counted
// in ticks of 0.2 s (not read from a clock), the decorative level bars, the pulsing
// dot and the name of the application that will receive the text.
class FloatingOverlayModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The overlay's model is made by the application")
    Q_PROPERTY(QString timeText READ timeText NOTIFY changed)
    Q_PROPERTY(QVariantList audioLevels READ audioLevels NOTIFY changed)
    Q_PROPERTY(double dotOpacity READ dotOpacity NOTIFY changed)
    Q_PROPERTY(QString activeAppName READ activeAppName NOTIFY changed)
    // "Loading model…" while recording or waiting for the text before the speech model
    // is loaded (at start, or again after it was released while idle); else empty.
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    // A message shown instead of the recording's state; empty when there is none.
    Q_PROPERTY(QString message READ message NOTIFY changed)
    // How the recording ends, where it does not end at the shortcut's release: "until
    // next press" for a dictation started by a press that has no release, the seconds
    // left ("0:25 left") in the last 30 s before the longest recording; else empty.
    Q_PROPERTY(QString limitText READ limitText NOTIFY changed)
public:
    static constexpr int tickMs = 200;
    // The time left is shown from this many seconds before the limit.
    static constexpr int limitWarningSeconds = 30;

    explicit FloatingOverlayModel(AppState &appState, QObject *parent = nullptr);

    // The overlay came on screen, or a new recording started under it: the time starts
    // at zero, the name is taken (absent: unchanged), a message goes and the tick timer
    // runs.
    void appear(const std::optional<QString> &frontmostAppName);
    // The overlay left the screen: the timer stops, the dot is opaque again.
    void disappear();
    // One tick: stops the timer once recording has ended; otherwise counts, moves the
    // bars and, every fourth tick, flips the dot between 1.0 and 0.3.
    void tick();

    int ticks() const { return ticks_; }
    double recordingDuration() const { return ticks_ * tickMs / 1000.0; }
    bool isTicking() const { return timer_.isActive(); }
    QString timeText() const;
    QVariantList audioLevels() const;
    double dotOpacity() const { return dotOpacity_; }
    const QString &activeAppName() const { return activeAppName_; }
    QString statusText() const;
    const QString &message() const { return message_; }
    void setMessage(const QString &message);
    // The recording ends by itself after `limitSeconds` (0: no limit); it runs until
    // the next press when `untilNextPress`.
    void setRecordingLimit(int limitSeconds, bool untilNextPress);
    QString limitText() const;

signals:
    void changed();

private:
    QPointer<AppState> appState_;
    QTimer timer_;
    int ticks_ = 0;
    std::array<double, 5> levels_ { 0.4, 0.7, 0.5, 0.8, 0.6 };
    double dotOpacity_ = 1.0;
    QString activeAppName_;
    QString message_;
    int limitSeconds_ = 0;
    bool untilNextPress_ = false;
};

} // namespace pallex
