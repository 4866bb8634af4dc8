// SPDX-License-Identifier: MIT
#pragma once

#include "app/support/NotificationCenter.h"
#include "app/support/Task.h"
#include "app/views/PopoverWindow.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QQuickView>
#include <QTimer>
#include <chrono>
#include <memory>

class QFileDialog;
class QQmlEngine;

namespace pallex {

class AppState;
class Compositor;
class PointerGrab;
class FloatingOverlayController;
class HotkeyControl;
class ModelLoader;
class PopoverViewModel;
class PreferenceStore;
class SettingsViewModel;
class SoundEffectsService;
class TrayItem;
class Updater;
class VocabularyService;
class Workspace;

// Owns what lives as long as the application: the tray item, the popover, the
// recording overlay, the settings window and the observers. Starts them in a fixed
// order at launch, wires the shortcut to the dictation and switches the tray icon
// while recording. Main thread only.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds popoverReopenGuard { 300 };
    static constexpr std::chrono::milliseconds firstLaunchPopoverDelay { 500 };
    static constexpr std::chrono::milliseconds permissionPollInterval { 1000 };

    // What the delegate works with; every reference must outlive it.
    struct Services {
        PreferenceStore &preferences;
        AppState &appState;
        ModelLoader &models;
        SoundEffectsService &sounds;
        VocabularyService &vocabulary;
        Workspace &workspace;
        HotkeyControl &hotkey;
        TrayItem &tray;
        Updater &updater;
        Compositor &compositor;
        PointerGrab &pointerGrab;
    };

    explicit AppDelegate(const Services &services, QObject *parent = nullptr);
    ~AppDelegate() override;

    // The launch sequence: tray item and popover, overlay, observers, sounds, shortcut,
    // model load, the first-launch popover.
    void applicationDidFinishLaunching();
    // Stops the shortcut.
    void applicationWillTerminate();
    // Another start of the application: show the popover.
    void handleReopen();

    void showPopover();
    void togglePopover();
    void popoverDidClose();
    void showSettingsWindow();
    // "Import a checkpoint…": a file dialog for a ".nemo" file; the chosen file is
    // imported and the popover shows how that goes.
    void chooseCheckpoint();
    QFileDialog *checkpointDialog() const;

    Task<void> handleHotkeyDown();
    Task<void> handleHotkeyUp();

    PopoverWindow *popoverWindow() const { return popover_; }
    QQuickView *settingsWindow() const { return settingsWindow_; }
    bool isPopoverShown() const;
    FloatingOverlayController *overlayController() const { return overlayController_; }
    PopoverViewModel *popoverModel() const { return popoverModel_; }
    SettingsViewModel *settingsModel() const { return settingsModel_; }
    QQmlEngine &engine() const { return *engine_; }
    bool isWaitingForPermission() const { return permissionTimer_ != nullptr; }

    // What the tray item says while not recording, and whether something needs the
    // user's attention: the model failed, no microphone, the shortcut is unavailable.
    struct TrayStatus {
        QString description;
        QString attention; // "model", "microphone", "shortcut"; empty when all is well
        QString notificationTitle;
        QString notificationBody;
    };
    TrayStatus trayStatus() const;

private:
    void setupMenuBar();
    void setupOverlay();
    void setupRecordingObserver();
    void setupHotkey();
    void reconfigureHotkey();
    // Applies the preference that releases the model while idle, now and when it
    // changes, and shows a released model that loads again as loading.
    void setupModelRelease();
    // Places the popover below the tray icon (above it when the tray is at the bottom)
    // and shows it.
    void presentPopover();
    void offerUpdate(const QString &version, const QUrl &page);
    // Shows trayStatus() on the tray item; a new need for attention that comes while
    // the popover is closed is also reported as a desktop notification.
    void updateTrayStatus();
    // Without a tray: a notification says where Pallex is, and the errors the popover
    // shows also go out as notifications.
    void tellWhereToFindPallex();

    Services services_;
    std::unique_ptr<QQmlEngine> engine_;
    QPointer<PopoverWindow> popover_;
    PopoverViewModel *popoverModel_ = nullptr;
    FloatingOverlayController *overlayController_ = nullptr;
    QPointer<QQuickView> settingsWindow_;
    QPointer<QFileDialog> checkpointDialog_;
    SettingsViewModel *settingsModel_ = nullptr;
    std::optional<NotificationCenter::Token> recordingObserver_;
    std::optional<NotificationCenter::Token> hotkeyChangedObserver_;
    QDateTime lastPopoverCloseTime_;
    QPointer<QTimer> permissionTimer_;
    bool isHotkeySetUp_ = false;
    bool isFirstLaunchPopoverPending_ = false;
    bool hasTray_ = true;
    QString reportedAttention_;
    bool isModelReloading_ = false;
};

} // namespace pallex
