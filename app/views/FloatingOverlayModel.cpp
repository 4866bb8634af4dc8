// SPDX-License-Identifier: MIT
#include "app/views/FloatingOverlayModel.h"

#include "app/dictation/AppState.h"

#include <QRandomGenerator>

#include <algorithm>

namespace pallex {

// Each of the AppState flags it listens to re-emits changed, so statusText is read again whenever
// loading, recording or processing changes. The tick timer is set up here but starts only in
// appear.
FloatingOverlayModel::FloatingOverlayModel(AppState &appState, QObject *parent)
    : QObject(parent)
    , appState_(&appState)
{
    timer_.setInterval(tickMs);
    connect(&timer_, &QTimer::timeout, this, &FloatingOverlayModel::tick);
    connect(&appState, &AppState::isModelLoadedChanged, this, &FloatingOverlayModel::changed);
    connect(&appState, &AppState::isRecordingChanged, this, &FloatingOverlayModel::changed);
    connect(&appState, &AppState::isProcessingChanged, this, &FloatingOverlayModel::changed);
}

void FloatingOverlayModel::appear(const std::optional<QString> &frontmostAppName)
{
    ticks_ = 0;
    message_.clear();
    // An absent name keeps the previous one, and an empty one shows as "Unknown".
    if (frontmostAppName)
        activeAppName_ = frontmostAppName->isEmpty() ? QStringLiteral("Unknown") : *frontmostAppName;
    timer_.start();
    emit changed();
}

void FloatingOverlayModel::disappear()
{
    timer_.stop();
    dotOpacity_ = 1.0;
    emit changed();
}

void FloatingOverlayModel::tick()
{
    // Recording has ended, or AppState is gone (the QPointer is null): the count freezes at its
    // last value until the next appear.
    if (!appState_ || !appState_->isRecording()) {
        timer_.stop();
        return;
    }
    // The tick count is the clock: summing 0.2 s steps in floating point drifts below
    // whole seconds (600 steps make 119.99...), which would show 01:59 at two minutes.
    ++ticks_;
    // generateDouble is in [0, 1), so each bar lands in [0.3, 1.0).
    for (double &level : levels_)
        level = 0.3 + 0.7 * QRandomGenerator::global()->generateDouble();
    // Four ticks of 200 ms hold each phase for 800 ms.
    if (ticks_ % 4 == 0)
        dotOpacity_ = dotOpacity_ == 1.0 ? 0.3 : 1.0;
    emit changed();
}

QString FloatingOverlayModel::statusText() const
{
    // After the release too: the overlay stays until the text is pasted, and the text
    // waits for the model.
    if (appState_ && (appState_->isRecording() || appState_->isProcessing()) && !appState_->isModelLoaded())
        return QStringLiteral("Loading model…");
    return {};
}

void FloatingOverlayModel::setMessage(const QString &message)
{
    // An unchanged message emits nothing.
    if (message_ == message)
        return;
    message_ = message;
    emit changed();
}

void FloatingOverlayModel::setRecordingLimit(int limitSeconds, bool untilNextPress)
{
    // A negative limit counts as 0, which means no limit.
    limitSeconds_ = std::max(limitSeconds, 0);
    untilNextPress_ = untilNextPress;
    emit changed();
}

QString FloatingOverlayModel::limitText() const
{
    // Integer seconds from the tick count: 450 ticks give 90 s. With a 120 s limit, 120 - 90 = 30
    // is within the warning, so this shows "0:30 left".
    const int elapsed = ticks_ * tickMs / 1000;
    if (limitSeconds_ > 0 && limitSeconds_ - elapsed <= limitWarningSeconds) {
        // Past the limit it shows "0:00 left", not a negative time.
        const int left = std::max(limitSeconds_ - elapsed, 0);
        return QStringLiteral("%1:%2 left").arg(left / 60).arg(left % 60, 2, 10, QLatin1Char('0'));
    }
    return untilNextPress_ ? QStringLiteral("until next press") : QString();
}

QString FloatingOverlayModel::timeText() const
{
    // Both parts are padded: 375 ticks give 75 s and "01:15".
    const int seconds = ticks_ * tickMs / 1000;
    return QStringLiteral("%1:%2")
        .arg(seconds / 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QVariantList FloatingOverlayModel::audioLevels() const
{
    QVariantList levels;
    for (double level : levels_)
        levels.append(level);
    return levels;
}

} // namespace pallex
