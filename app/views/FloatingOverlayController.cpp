// SPDX-License-Identifier: MIT
#include "app/views/FloatingOverlayController.h"

#include "app/views/QmlModule.h"

#include "app/dictation/AppState.h"
#include "app/platform/Workspace.h"
#include "app/support/Log.h"
#include "app/views/FloatingOverlayModel.h"
#include "app/views/WindowCorners.h"

#include <QCursor>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>

#include <utility>

namespace pallex {

FloatingOverlayController::FloatingOverlayController(AppState &appState, Workspace &workspace,
    const Compositor &compositor, QQmlEngine &engine, QObject *parent)
    : QObject(parent)
    , appState_(appState)
    , workspace_(workspace)
    , compositor_(compositor)
    , engine_(engine)
{
    messageTimer_.setSingleShot(true);
    messageTimer_.setInterval(messageDuration);
    connect(&messageTimer_, &QTimer::timeout, this, [this] {
        if (!appState_.isRecording())
            hide();
    });
    // A recording that starts while the overlay is still up (the previous dictation is
    // being transcribed, or a message shows) gets its own time, from zero, and target.
    connect(&appState_, &AppState::isRecordingChanged, this, [this] {
        if (!model_ || !appState_.isRecording())
            return;
        messageTimer_.stop();
        model_->appear(workspace_.frontmostApplicationName());
    });
}

FloatingOverlayController::~FloatingOverlayController()
{
    hide();
}

void FloatingOverlayController::setRecordingLimit(int limitSeconds, bool untilNextPress)
{
    limitSeconds_ = limitSeconds;
    untilNextPress_ = untilNextPress;
    if (model_)
        model_->setRecordingLimit(limitSeconds, untilNextPress);
}

bool FloatingOverlayController::canShowWindow()
{
    // A native Wayland window cannot refuse the keyboard focus (the compositor gives it to
    // each new window) nor choose where it stands: shown there, the overlay would take
    // the text meant for the application underneath. Pallex's windows go through XWayland
    // where it runs, so this holds only where it does not.
    if (QGuiApplication::platformName() != QLatin1String("wayland"))
        return true;
    static bool logged = false;
    if (!std::exchange(logged, true))
        Log::system("[Pallex] Overlay not shown: a native Wayland window would take the keyboard focus from "
                    "the application that gets the text (XWayland is not running)");
    return false;
}

void FloatingOverlayController::show()
{
    if (window_) {
        window_->raise();
        return;
    }
    createWindow();
}

void FloatingOverlayController::showMessage(const QString &message)
{
    if (!window_)
        createWindow();
    else
        window_->raise();
    if (!window_) {
        Log::system("[Pallex] Overlay message not shown: %s", message);
        return;
    }
    model_->setMessage(message);
    messageTimer_.start();
}

void FloatingOverlayController::createWindow()
{
    if (!canShowWindow())
        return;
    // The name is read before the window appears, while the target still has the focus.
    const auto appName = workspace_.frontmostApplicationName();
    model_ = new FloatingOverlayModel(appState_, this);
    model_->setRecordingLimit(limitSeconds_, untilNextPress_);
    window_ = new QQuickView(&engine_, nullptr);
    window_->setFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
        | Qt::WindowDoesNotAcceptFocus | Qt::BypassWindowManagerHint);
    window_->setTitle(QStringLiteral("Pallex Overlay"));
    window_->setResizeMode(QQuickView::SizeViewToRootObject);
    model_->appear(appName);
    window_->setInitialProperties(
        { { QStringLiteral("model"), QVariant::fromValue<QObject *>(model_.data()) } });
    window_->setSource(QmlModule::url(QStringLiteral("FloatingOverlayView.qml")));
    if (window_->status() != QQuickView::Ready) {
        for (const auto &error : window_->errors())
            Log::system("[Pallex] Overlay view failed: %s", error.toString());
    }
    (new WindowCorners(*window_, compositor_))->prepare(); // lives as long as the window

    // Bottom centre of the screen with the pointer, a tenth of its height above the
    // bottom of its free area.
    QScreen *screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (screen) {
        const QRect full = screen->geometry();
        const QRect free = screen->availableGeometry();
        const QSize size = window_->size();
        const int bottom = free.bottom() - free.height() / 10;
        window_->setScreen(screen);
        window_->setPosition(full.center().x() - size.width() / 2, bottom - size.height());
        // The capsule grows with the application's name: it stays centred.
        connect(window_, &QWindow::widthChanged, window_,
            [window = window_.data(), full](int width) { window->setX(full.center().x() - width / 2); });
    }
    window_->show();
}

void FloatingOverlayController::hide()
{
    messageTimer_.stop();
    if (model_)
        model_->disappear();
    delete window_.data();
    delete model_.data();
}

} // namespace pallex
