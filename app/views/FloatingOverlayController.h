// SPDX-License-Identifier: MIT
#pragma once

#include "app/views/FloatingOverlayModel.h"

#include <QObject>
#include <QPointer>
#include <QQuickView>
#include <QTimer>

#include <chrono>

class QQmlEngine;

namespace pallex {

class AppState;
class Compositor;
class Workspace;

// The small capsule that floats at the bottom centre of the screen while recording.
// Its window stays above other windows and never takes the keyboard focus: the text
// goes to the application that has it. Where its window would take the focus (a native
// Wayland window) it is not shown, and its messages are only logged.
class FloatingOverlayController : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds messageDuration { 2500 };

    FloatingOverlayController(AppState &appState, Workspace &workspace, const Compositor &compositor,
        QQmlEngine &engine, QObject *parent = nullptr);
    ~FloatingOverlayController() override;

    // Creates the window and fades it in; when it is already up, only raises it.
    void show();
    // Removes the window at once (no fade); the next show() builds a fresh one.
    void hide();
    // Shows a short message instead of the recording's state for messageDuration (why
    // a press does not record), then hides unless a recording has started meanwhile.
    void showMessage(const QString &message);

    // How the recordings that start from now on end (FloatingOverlayModel::setRecordingLimit).
    void setRecordingLimit(int limitSeconds, bool untilNextPress);

    QQuickView *window() const { return window_; }
    FloatingOverlayModel *model() const { return model_; }

private:
    static bool canShowWindow();
    void createWindow();

    AppState &appState_;
    Workspace &workspace_;
    const Compositor &compositor_;
    QQmlEngine &engine_;
    QPointer<QQuickView> window_;
    QPointer<FloatingOverlayModel> model_;
    QTimer messageTimer_;
    int limitSeconds_ = 0;
    bool untilNextPress_ = false;
};

} // namespace pallex
