// SPDX-License-Identifier: MIT
#include "app/shell/AppDelegate.h"

#include "app/dictation/AppState.h"
#include "app/platform/TrayItem.h"
#include "app/platform/linux/ShortcutRoutes.h"
#include "app/shortcut/HotkeyControl.h"
#include "app/shortcut/Shortcut.h"
#include "app/support/Log.h"
#include "app/support/PreferenceKeys.h"
#include "app/support/PreferenceStore.h"
#include "app/support/Updater.h"
#include "app/transcription/ModelLoader.h"
#include "app/views/FloatingOverlayController.h"
#include "app/views/PopoverViewModel.h"
#include "app/views/PopoverWindow.h"
#include "app/views/QmlModule.h"
#include "app/views/SettingsViewModel.h"
#include "app/views/SymbolImageProvider.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QFont>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QScreen>
#include <QStandardPaths>

#include <algorithm>

namespace pallex {

namespace {
// Used both to size the popover and to place it in presentPopover, so the two stay in step.
constexpr QSize popoverSize(380, 460);
// Used as the minimum, the maximum and the initial size, so the settings window cannot be resized.
constexpr QSize settingsSize(860, 720);

// The views name two monospaced families of their own; they are shown with a free
// monospaced font from the system.
void substituteFonts()
{
    // Qt tries the substitutes in this order and uses the first family the system has.
    const QStringList monospaced { QStringLiteral("JetBrains Mono"), QStringLiteral("DejaVu Sans Mono"),
        QStringLiteral("monospace") };
    for (const char *family : { "RMMonoVF-Regular", "RM-Mono" })
        QFont::insertSubstitutions(QString::fromLatin1(family), monospaced);
}

void reportViewErrors(QQuickView &view, const char *what)
{
    // Called right after setSource, so any load or parse errors of the QML are logged once.
    for (const auto &error : view.errors())
        Log::system("[Pallex] %s view failed: %s", what, error.toString());
}
} // namespace

// The engine exists before any view is made, because every view is built on it. A close time at
// the epoch keeps the reopen guard from swallowing the first click.
AppDelegate::AppDelegate(const Services &services, QObject *parent)
    : QObject(parent)
    , services_(services)
    , engine_(std::make_unique<QQmlEngine>())
    , lastPopoverCloseTime_(QDateTime::fromMSecsSinceEpoch(0))
{
    substituteFonts();
    QmlModule::prepare(*engine_);
    engine_->addImageProvider(QStringLiteral("symbol"), new SymbolImageProvider);
    // These callbacks capture `this`. The destructor clears them so the hotkey service cannot call
    // into a destroyed delegate.
    services_.hotkey.showSettings = [this] { showSettingsWindow(); };
    services_.hotkey.onAccessChanged = [this] {
        updateTrayStatus();
        if (popoverModel_)
            emit popoverModel_->permissionsChanged();
    };
    // The views, the tray and the log read the shortcut's text from the hotkey control.
    services_.hotkey.onDisplayChanged = [this] {
        emit services_.appState.hotkeyDisplayStringChanged();
        Log::system("[Pallex] The shortcut is now %s", services_.hotkey.displayString());
    };
    connect(&services_.updater, &Updater::updateAvailable, this, &AppDelegate::offerUpdate);
    // Both results of a check are shown as application-modal message boxes with no parent window.
    connect(&services_.updater, &Updater::upToDate, this, [] {
        QMessageBox::information(nullptr, QStringLiteral("Pallex"), QStringLiteral("Pallex is up to date."));
    });
    connect(&services_.updater, &Updater::checkFailed, this, [](const QString &reason) {
        QMessageBox::warning(
            nullptr, QStringLiteral("Pallex"), QStringLiteral("Could not check for updates: %1").arg(reason));
    });
}

AppDelegate::~AppDelegate()
{
    // Cleared first, so nothing reaches this object while it is being torn down.
    services_.hotkey.showSettings = nullptr;
    services_.hotkey.onAccessChanged = nullptr;
    services_.hotkey.onDisplayChanged = nullptr;
    auto &center = NotificationCenter::defaultCenter();
    if (recordingObserver_)
        center.removeObserver(*recordingObserver_);
    if (hotkeyChangedObserver_)
        center.removeObserver(*hotkeyChangedObserver_);
    // The pointers are guarded, so a dialog already deleted on close gives null, and deleting null
    // does nothing. The views go before engine_, which is destroyed with the members after this
    // body.
    delete checkpointDialog_.data();
    delete settingsWindow_.data();
    delete popover_.data();
}

void AppDelegate::applicationDidFinishLaunching()
{
    Log::debug("[Pallex] ===== APPLICATION DID FINISH LAUNCHING =====");
    // The first launch opens the popover by itself: it tells what a notification would.
    isFirstLaunchPopoverPending_ = !services_.preferences.boolean(PreferenceKeys::hasLaunchedBefore);
    // The order matters. setupMenuBar creates popoverModel_, which onAccessChanged uses.
    // setupOverlay creates overlayController_, which setupRecordingObserver both calls and
    // connects to.
    setupMenuBar();
    Log::debug("[Pallex] Menu bar setup complete");
    setupOverlay();
    Log::debug("[Pallex] Overlay setup complete");
    setupRecordingObserver();
    Log::debug("[Pallex] Recording observer setup complete");
    (void)services_.sounds; // the shared sound service already exists by now
    Log::debug("[Pallex] Sound service initialized");
    setupHotkey();
    Log::debug("[Pallex] Hotkey setup initiated");
    hotkeyChangedObserver_ = NotificationCenter::defaultCenter().addObserver(
        Notifications::hotkeyChanged, this, [this](const Notification &) { reconfigureHotkey(); });

    (void)[](QPointer<AppState> state, ModelLoader * models)->Task<void>
    {
        // The coroutine runs detached, its task discarded. appState is held through a QPointer, so
        // a state destroyed during the load is not touched.
        co_await models->initialize(false);
        if (models->isModelLoaded())
            Log::system("[Pallex] Speech model loaded");
        if (state)
            state->setModelLoaded(models->isModelLoaded());
    }
    (&services_.appState, &services_.models);

    if (isFirstLaunchPopoverPending_) {
        // Written before the delayed popover shows, so quitting during the delay still counts as a
        // launch.
        services_.preferences.setBool(PreferenceKeys::hasLaunchedBefore, true);
        // The pending flag is cleared only when the popover actually opens. Until then,
        // updateTrayStatus sends no notification.
        QTimer::singleShot(firstLaunchPopoverDelay, this, [this] {
            isFirstLaunchPopoverPending_ = false;
            showPopover();
        });
    }

    // Each of these changes can alter what trayStatus reports.
    for (auto signal : { &AppState::isModelLoadedChanged, &AppState::availableInputDevicesChanged,
             &AppState::hotkeyDisplayStringChanged })
        connect(&services_.appState, signal, this, &AppDelegate::updateTrayStatus);
    connect(&services_.models, &ModelLoader::stateChanged, this, &AppDelegate::updateTrayStatus);
    // Applies the idle-release preference before the first status is computed.
    setupModelRelease();
    updateTrayStatus();
    // Without a tray there is no icon to find, so a notification explains how to open Pallex.
    if (!hasTray_)
        tellWhereToFindPallex();
    Log::system(
        "[Pallex] Pallex %s started; the shortcut is %s", PALLEX_VERSION, services_.hotkey.displayString());
}

void AppDelegate::tellWhereToFindPallex()
{
    services_.tray.showNotification(QStringLiteral("Pallex is running"),
        QStringLiteral(
            "This desktop has no system tray, so Pallex has no icon. Pallex runs in the background: "
            "start Pallex again from the application menu to open it."));
    // What the popover would show goes out as a notification while the window is closed.
    connect(&services_.appState, &AppState::errorChanged, this, [this] {
        const auto &error = services_.appState.error();
        if (error && !error->isEmpty() && !isPopoverShown())
            services_.tray.showNotification(QStringLiteral("Pallex"), *error);
    });
}

void AppDelegate::applicationWillTerminate()
{
    // Stops the shortcut before the application quits.
    services_.hotkey.stop();
}

// --- tray item and popover ---

void AppDelegate::setupMenuBar()
{
    auto &tray = services_.tray;
    // Starts the icon in its idle state.
    tray.setRecording(false);
    connect(&tray, &TrayItem::activated, this, &AppDelegate::togglePopover);
    connect(&tray, &TrayItem::openRequested, this, &AppDelegate::showPopover);
    connect(&tray, &TrayItem::settingsRequested, this, &AppDelegate::showSettingsWindow);
    connect(&tray, &TrayItem::quitRequested, qApp, &QCoreApplication::quit);
    tray.show();
    // Read after show(), which is when the tray item can tell whether a tray exists.
    hasTray_ = tray.isAvailable();
    if (!hasTray_)
        Log::system("[Pallex] No system tray found; start pallex again to open the popover");

    // The delegate is the parent of the model, so Qt deletes it with the delegate.
    popoverModel_ = new PopoverViewModel(
        services_.appState, services_.models, services_.sounds, services_.updater, services_.hotkey, this);
    connect(popoverModel_, &PopoverViewModel::settingsRequested, this, &AppDelegate::showSettingsWindow);
    connect(
        popoverModel_, &PopoverViewModel::checkpointChooserRequested, this, &AppDelegate::chooseCheckpoint);
    connect(popoverModel_, &PopoverViewModel::quitRequested, qApp, &QCoreApplication::quit);

    // Has no QObject parent, so the destructor deletes it.
    popover_ = new PopoverWindow(engine_.get(), services_.compositor, services_.pointerGrab);
    popover_->setTitle(QStringLiteral("Pallex"));
    popover_->setResizeMode(QQuickView::SizeRootObjectToView);
    popover_->resize(popoverSize);
    // Set before setSource, so the root object already has its model when it is created.
    popover_->setInitialProperties(
        { { QStringLiteral("model"), QVariant::fromValue<QObject *>(popoverModel_) } });
    popover_->setSource(QmlModule::url(QStringLiteral("MainPopoverView.qml")));
    reportViewErrors(*popover_, "Popover");
    // The popover closes when the user turns to something else. Without a tray it is
    // opened by starting Pallex again, as an ordinary window.
    popover_->setOrdinaryWindow(!hasTray_);
    // A dismissal by lost focus runs the same bookkeeping as a close from the tray.
    connect(popover_, &PopoverWindow::dismissed, this, &AppDelegate::popoverDidClose);
}

bool AppDelegate::isPopoverShown() const
{
    return popover_ && popover_->isVisible();
}

void AppDelegate::presentPopover()
{
    // Picks the screen under the tray icon, else the primary screen. With no screen at all, the
    // popover is presented where it already is.
    const QRect icon = services_.tray.geometry();
    QScreen *screen = icon.isValid() ? QGuiApplication::screenAt(icon.center()) : nullptr;
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen) {
        popover_->present(nullptr, popover_->position());
        return;
    }
    const QRect free = screen->availableGeometry();
    QPoint origin;
    if (!hasTray_) {
        // Without a tray, the popover is centred in the available area.
        origin = free.center() - QPoint(popoverSize.width() / 2, popoverSize.height() / 2);
    } else if (icon.isValid()) {
        // Below the icon; above it when the tray sits at the bottom of the screen.
        const bool trayAtBottom = icon.center().y() > screen->geometry().center().y();
        // Example: an icon centred at (1800, 12) on a 1920-wide screen gives x = 1800 − 190 =
        // 1610. The clamp below then cuts x to 1919 − 380 = 1539.
        origin = QPoint(icon.center().x() - popoverSize.width() / 2,
            trayAtBottom ? icon.top() - popoverSize.height() - 4 : icon.bottom() + 4);
    } else {
        // A tray whose icon reports no geometry puts the popover 8 px inside the top-right corner.
        origin = QPoint(free.right() - popoverSize.width() - 8, free.top() + 8);
    }
    // std::max keeps the upper bound at or above the lower one when the area is smaller than the
    // popover. std::clamp needs that order.
    origin.setX(
        std::clamp(origin.x(), free.left(), std::max(free.left(), free.right() - popoverSize.width())));
    origin.setY(
        std::clamp(origin.y(), free.top(), std::max(free.top(), free.bottom() - popoverSize.height())));
    popover_->present(screen, origin);
}

void AppDelegate::showPopover()
{
    // Showing an already visible popover does nothing, so state and model are not notified twice.
    if (!popover_ || popover_->isVisible())
        return;
    presentPopover();
    services_.appState.setPopoverVisible(true);
    popoverModel_->popoverShown();
}

void AppDelegate::handleReopen()
{
    // An open window may be behind others (an ordinary window, without a tray).
    if (isPopoverShown()) {
        // The popover is an ordinary window when there is no tray, so it is raised and activated
        // instead of shown again.
        popover_->raise();
        popover_->requestActivate();
        return;
    }
    showPopover();
}

void AppDelegate::togglePopover()
{
    if (!popover_)
        return;
    if (popover_->isVisible()) {
        // Hides first, then runs popoverDidClose to record the close time and update the state.
        popover_->hide();
        popoverDidClose();
        return;
    }
    // A tray click that takes the focus away dismisses the popover, which records the close time,
    // and then arrives here as activation. Within the guard it is ignored, so the popover does not
    // reopen at once.
    if (lastPopoverCloseTime_.msecsTo(QDateTime::currentDateTimeUtc()) < popoverReopenGuard.count())
        return; // the click that closed it by taking the focus away
    showPopover();
}

void AppDelegate::popoverDidClose()
{
    // Safe to call more than once. A repeat hides nothing and returns early, because the state
    // already says the popover is hidden.
    if (popover_ && popover_->isVisible())
        popover_->hide();
    if (!services_.appState.isPopoverVisible())
        return;
    services_.appState.setPopoverVisible(false);
    // The close time is recorded only on a real transition from visible to hidden.
    lastPopoverCloseTime_ = QDateTime::currentDateTimeUtc();
    popoverModel_->popoverHidden();
}

// --- checkpoint import ---

void AppDelegate::chooseCheckpoint()
{
    // The popover closes when focus leaves it; it comes back with the import's progress.
    if (isPopoverShown())
        popoverDidClose();
    // The dialog deletes itself on close and the guarded pointer becomes null, so the next call
    // builds a new one. An open dialog is just brought forward.
    if (!checkpointDialog_) {
        checkpointDialog_ = new QFileDialog(nullptr, QStringLiteral("Import a Checkpoint"),
            QStandardPaths::writableLocation(QStandardPaths::DownloadLocation),
            QStringLiteral("NeMo checkpoints (*.nemo);;All files (*)"));
        checkpointDialog_->setAttribute(Qt::WA_DeleteOnClose);
        checkpointDialog_->setFileMode(QFileDialog::ExistingFile);
        checkpointDialog_->setAcceptMode(QFileDialog::AcceptOpen);
        connect(checkpointDialog_, &QFileDialog::fileSelected, this, [this](const QString &file) {
            // The import starts first, then the popover reopens to show its progress.
            popoverModel_->importCheckpoint(file);
            showPopover();
        });
    }
    checkpointDialog_->show();
    checkpointDialog_->raise();
    checkpointDialog_->activateWindow();
}

QFileDialog *AppDelegate::checkpointDialog() const
{
    return checkpointDialog_;
}

// --- settings window ---

void AppDelegate::showSettingsWindow()
{
    // Opening settings closes the popover, keeping its visibility state and close time consistent.
    if (isPopoverShown())
        popoverDidClose();
    // Built once and kept. Later calls only show and raise it. The delegate is the parent of the
    // model.
    if (!settingsWindow_) {
        settingsModel_ = new SettingsViewModel(services_.appState, services_.vocabulary, services_.updater,
            services_.hotkey, this, &services_.preferences);
        // A Wayland session may need the keyboard devices for a modifier held alone.
        if (qEnvironmentVariableIsSet("WAYLAND_DISPLAY"))
            settingsModel_->offerKeyboardDevices(
                services_.preferences, ShortcutRoutes::canReadKeyboardDevices());
        settingsWindow_ = new QQuickView(engine_.get(), nullptr);
        settingsWindow_->setTitle(QStringLiteral("Pallex Settings"));
        settingsWindow_->setColor(QColor(42, 42, 42));
        settingsWindow_->setResizeMode(QQuickView::SizeRootObjectToView);
        settingsWindow_->setMinimumSize(settingsSize);
        settingsWindow_->setMaximumSize(settingsSize);
        settingsWindow_->resize(settingsSize);
        settingsWindow_->setInitialProperties(
            { { QStringLiteral("model"), QVariant::fromValue<QObject *>(settingsModel_) } });
        settingsWindow_->setSource(QmlModule::url(QStringLiteral("SettingsView.qml")));
        reportViewErrors(*settingsWindow_, "Settings");
        if (QScreen *screen = QGuiApplication::primaryScreen())
            settingsWindow_->setPosition(screen->availableGeometry().center() - QPoint(430, 360));
        connect(settingsWindow_, &QWindow::visibilityChanged, this, [this](QWindow::Visibility visibility) {
            // Minimizing counts as hiding for the model, just as closing does.
            if (visibility == QWindow::Hidden || visibility == QWindow::Minimized)
                settingsModel_->viewHidden();
        });
    }
    settingsWindow_->show();
    settingsWindow_->raise();
    settingsWindow_->requestActivate();
}

// --- overlay and recording ---

void AppDelegate::setupOverlay()
{
    // Parented to the delegate, so Qt deletes it with the delegate.
    overlayController_ = new FloatingOverlayController(
        services_.appState, services_.workspace, services_.compositor, *engine_, this);
}

void AppDelegate::setupRecordingObserver()
{
    // The overlay and the tray icon follow the recording that runs, whoever ends it
    // (the shortcut or the popover's Stop).
    recordingObserver_ = NotificationCenter::defaultCenter().addObserver(
        Notifications::recordingStateChanged, this, [this](const Notification &note) {
            // Notifications without a Bool under the key are ignored.
            const QVariant value = note.userInfo.value(Notifications::isRecordingKey);
            if (value.typeId() != QMetaType::Bool)
                return;
            if (value.toBool()) {
                // The limit and the toggled mode are set before the overlay is shown, so it
                // appears with them.
                overlayController_->setRecordingLimit(
                    static_cast<int>(services_.hotkey.recordingLimit().count()),
                    services_.hotkey.isDictationToggled());
                overlayController_->show();
                services_.tray.setRecording(true);
            } else {
                overlayController_->hide();
                services_.tray.setRecording(false);
            }
        });
    // A refused recording shows its message in the overlay.
    connect(&services_.appState, &AppState::recordingRefused, overlayController_,
        &FloatingOverlayController::showMessage);
}

Task<void> AppDelegate::handleHotkeyDown()
{
    QPointer<AppDelegate> self(this);
    auto &state = services_.appState;
    // A second press while one recording runs or is starting does nothing.
    if (state.isRecording() || state.isStartingRecording())
        co_return;
    co_await state.startRecording();
    // The delegate may be destroyed during the await, and the start may not lead to a recording.
    // In either case nothing is posted.
    if (!self || !state.isRecording())
        co_return;
    NotificationCenter::defaultCenter().post(
        Notifications::recordingStateChanged, { { Notifications::isRecordingKey, true } });
}

Task<void> AppDelegate::handleHotkeyUp()
{
    QPointer<AppDelegate> self(this);
    auto &state = services_.appState;
    // A release with no recording running or starting is ignored.
    if (!state.isRecording() && !state.isStartingRecording())
        co_return;
    co_await state.stopRecording();
    // A dictation pressed while this one was processed keeps its overlay and icon.
    if (!self || state.isRecording())
        co_return;
    NotificationCenter::defaultCenter().post(
        Notifications::recordingStateChanged, { { Notifications::isRecordingKey, false } });
}

// --- shortcut ---

void AppDelegate::setupHotkey()
{
    Log::debug("[Pallex] Setting up global hotkey...");
    // When access is granted, the shortcut is configured before start, so the service watches the
    // chosen keys from the outset.
    const bool trusted = services_.hotkey.isTrusted();
    Log::debug("[Pallex] Accessibility trusted: %s", trusted);
    if (trusted) {
        Log::debug("[Pallex] Accessibility granted, configuring hotkey manager...");
        reconfigureHotkey();
        QPointer<AppDelegate> self(this);
        // The callbacks hold a QPointer, so a press after the delegate is gone does nothing. Their
        // tasks run detached.
        services_.hotkey.start(
            [self] {
                if (self)
                    (void)self->handleHotkeyDown();
            },
            [self] {
                if (self)
                    (void)self->handleHotkeyUp();
            });
        // Set before updateTrayStatus, because trayStatus depends on it.
        isHotkeySetUp_ = true;
        updateTrayStatus();
        return;
    }
    // Nothing to wait for where no setup can grant the access (no X11 display, or a
    // Wayland session without a shortcut backend): the shortcut stays off.
    if (!services_.hotkey.hasAccessSetup()) {
        Log::system("[Pallex] The global shortcut is not available in this session");
        return;
    }
    Log::system("[Pallex] Accessibility permission not granted - hotkey will work once granted");
    // Only one poll timer exists at a time.
    if (permissionTimer_)
        return;
    permissionTimer_ = new QTimer(this);
    permissionTimer_->setInterval(permissionPollInterval);
    connect(permissionTimer_, &QTimer::timeout, this, [this] {
        const bool trusted = services_.hotkey.isTrusted();
        // Keeps polling while access is missing but can still be granted.
        if (!trusted && services_.hotkey.hasAccessSetup())
            return;
        // The timer is deleted later, because this slot runs inside its own timeout.
        permissionTimer_->deleteLater();
        permissionTimer_ = nullptr;
        if (!trusted) {
            Log::system("[Pallex] The global shortcut is not available in this session");
            return;
        }
        Log::print("[Pallex] Accessibility permission granted!");
        // Queued, so setupHotkey runs after this slot returns. It then finds the timer null, sees
        // access granted and takes the first branch.
        QMetaObject::invokeMethod(this, &AppDelegate::setupHotkey, Qt::QueuedConnection);
    });
    permissionTimer_->start();
}

void AppDelegate::reconfigureHotkey()
{
    // Passes the shortcut's fields to the hotkey control as they are.
    const Shortcut shortcut = services_.appState.effectiveHotkey();
    services_.hotkey.configure(
        shortcut.keyCode, shortcut.modifiers, shortcut.isModifierOnly, shortcut.deviceFlags);
    // Before setup completes, setupHotkey refreshes the tray itself.
    if (isHotkeySetUp_)
        updateTrayStatus();
}

// --- releasing the model while idle ---

void AppDelegate::setupModelRelease()
{
    auto apply = [this] {
        // A negative preference is treated as 0 minutes.
        const auto minutes = std::max<std::int64_t>(
            0, services_.preferences.integer(PreferenceKeys::releaseModelAfterIdleMinutes));
        services_.models.setReleaseModelAfter(std::chrono::minutes(minutes));
    };
    apply();
    connect(&services_.preferences, &PreferenceStore::valueChanged, this, [apply](const QString &key) {
        // The key is built from the string view's data and size, so it needs no terminating null.
        if (key
            == QString::fromUtf8(PreferenceKeys::releaseModelAfterIdleMinutes.data(),
                static_cast<qsizetype>(PreferenceKeys::releaseModelAfterIdleMinutes.size())))
            apply();
    });
    // A model released while idle that loads again for a dictation is loading, as at
    // start: the overlay says so while the text waits for it.
    connect(&services_.models, &ModelLoader::stateChanged, this, [this] {
        auto &models = services_.models;
        // Acts only when the reloading flag flips. The state reports the model as not loaded for
        // the whole reload.
        if (models.isReloadingModel() != isModelReloading_) {
            isModelReloading_ = models.isReloadingModel();
            services_.appState.setModelLoaded(!isModelReloading_ && models.isModelLoaded());
        }
    });
}

// --- tray status ---

AppDelegate::TrayStatus AppDelegate::trayStatus() const
{
    const auto &state = services_.appState;
    const auto &models = services_.models;
    const QString shortcut = services_.hotkey.displayString();
    // The checks run in priority order and the first match wins: model error, no microphone, no
    // access, a key binding needed, shortcut not taken, loading, ready.
    if (!state.isModelLoaded() && !models.initializationError().isEmpty())
        return { QStringLiteral("Needs attention: the speech model could not be loaded"),
            QStringLiteral("model"), QStringLiteral("Pallex cannot transcribe"),
            QStringLiteral("The speech model could not be loaded: %1 Open Pallex to retry.")
                .arg(models.initializationError()) };
    if (state.availableInputDevices().empty())
        return { QStringLiteral("Needs attention: no microphone is available"), QStringLiteral("microphone"),
            QStringLiteral("No microphone available"),
            QStringLiteral("Pallex cannot record until a microphone is connected and the sound server "
                           "(PulseAudio or PipeWire) runs.") };
    if (!services_.hotkey.isTrusted())
        return { QStringLiteral("Needs attention: the shortcut does not work in this session"),
            QStringLiteral("shortcut"), QStringLiteral("Shortcut unavailable"),
            QStringLiteral("This session does not let Pallex watch the shortcut %1.").arg(shortcut) };
    // Still having an access setup while running means the desktop hands over the shortcut only
    // through a key binding of the user's own.
    if (isHotkeySetUp_ && services_.hotkey.isRunning() && services_.hotkey.hasAccessSetup())
        return { QStringLiteral("Needs attention: the shortcut needs a key binding of your desktop"),
            QStringLiteral("shortcut"), QStringLiteral("Set up the shortcut"),
            QStringLiteral("On this desktop a key binding of your own hands the shortcut to Pallex. Open "
                           "Pallex's settings for the lines to add.") };
    if (isHotkeySetUp_ && !services_.hotkey.isRunning())
        return { QStringLiteral("Needs attention: the shortcut %1 is not available").arg(shortcut),
            QStringLiteral("shortcut"), QStringLiteral("Shortcut unavailable"),
            QStringLiteral("The shortcut %1 could not be taken; another application may use it. Open "
                           "Pallex to choose another one.")
                .arg(shortcut) };
    if (!state.isModelLoaded()) {
        // A negative fraction counts as unknown and gets the text without a percentage. Example:
        // 0.437 gives 43%, and anything above 1.0 shows 100%.
        if (models.isDownloading() && !models.isPreparing() && models.downloadFraction() >= 0.0)
            return { QStringLiteral("Downloading the speech model… %1%")
                         .arg(static_cast<int>(std::min(models.downloadFraction(), 1.0) * 100)),
                {}, {}, {} };
        return { models.isDownloading() && !models.isPreparing()
                ? QStringLiteral("Downloading the speech model…")
                : QStringLiteral("Loading the speech model…"),
            {}, {}, {} };
    }
    // Ready states carry an empty attention, so no icon warning and no notification.
    return { QStringLiteral("Ready: hold %1 to dictate").arg(shortcut), {}, {}, {} };
}

void AppDelegate::updateTrayStatus()
{
    const TrayStatus status = trayStatus();
    services_.tray.setStatus(status.description, !status.attention.isEmpty());
    // Notifies only when the attention kind changes. The two shortcut problems share "shortcut",
    // so a switch between them sends no new notification. A changing download percentage updates
    // only the tray text.
    if (status.attention == reportedAttention_)
        return;
    reportedAttention_ = status.attention;
    // The popover shows the same: no notification while it is, or is about to be, open.
    if (!status.attention.isEmpty() && !services_.appState.isPopoverVisible()
        && !isFirstLaunchPopoverPending_) {
        Log::system("[Pallex] %s: %s", status.notificationTitle, status.notificationBody);
        services_.tray.showNotification(status.notificationTitle, status.notificationBody);
    }
}

// --- updates ---

void AppDelegate::offerUpdate(const QString &version, const QUrl &page)
{
    // The box is modal and blocks in exec(). The page opens only if the user picks the open
    // button.
    QMessageBox box(QMessageBox::Information, QStringLiteral("Pallex"),
        QStringLiteral("Pallex %1 is available (you have %2).")
            .arg(version, services_.updater.currentVersion()));
    QPushButton *open = box.addButton(QStringLiteral("Open Release Page"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
    box.exec();
    if (box.clickedButton() == open)
        QDesktopServices::openUrl(page);
}

} // namespace pallex
