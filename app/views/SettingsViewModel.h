// SPDX-License-Identifier: MIT
#pragma once

#include "app/shortcut/HotkeyControl.h"
#include "app/vocabulary/ReplacementListModel.h"

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

namespace pallex {

class AppState;
class HotkeyControl;
class PreferenceStore;
class Updater;
class VocabularyService;

// What the settings window shows and does: the shortcut and its capture, the phrase
// being added, the list of replacements, the version and the update check.
class SettingsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The settings window's model is made by the application")
    Q_PROPERTY(QString hotkeyDisplayString READ hotkeyDisplayString NOTIFY shortcutChanged)
    Q_PROPERTY(bool isCapturingHotkey READ isCapturingHotkey NOTIFY shortcutChanged)
    Q_PROPERTY(QString captureMessage READ captureMessage NOTIFY shortcutChanged)
    // The shortcut button's text: "Change", or "Press any key" while capturing.
    Q_PROPERTY(QString captureButtonText READ captureButtonText NOTIFY shortcutChanged)
    // The lines for the desktop's own key bindings that hand the shortcut to Pallex, for
    // the desktop of this session; all empty where Pallex watches the keyboard itself.
    Q_PROPERTY(QString keyBindingDesktop READ keyBindingDesktop NOTIFY shortcutChanged)
    Q_PROPERTY(QString keyBindingInstructions READ keyBindingInstructions NOTIFY shortcutChanged)
    Q_PROPERTY(QString keyBindingLines READ keyBindingLines NOTIFY shortcutChanged)
    // "paste" or "type": how dictated text reaches windows without a method of their own.
    Q_PROPERTY(
        QString insertionMethod READ insertionMethod WRITE setInsertionMethod NOTIFY insertionMethodChanged)
    // Minutes without dictation after which the speech model is released; 0 keeps it.
    Q_PROPERTY(int releaseModelAfterMinutes READ releaseModelAfterMinutes WRITE setReleaseModelAfterMinutes
            NOTIFY releaseModelAfterMinutesChanged)
    Q_PROPERTY(QString newExactFrom READ newExactFrom WRITE setNewExactFrom NOTIFY newExactChanged)
    Q_PROPERTY(QString newExactTo READ newExactTo WRITE setNewExactTo NOTIFY newExactChanged)
    Q_PROPERTY(bool canAdd READ canAdd NOTIFY newExactChanged)
    Q_PROPERTY(pallex::ReplacementListModel *entries READ entries CONSTANT)
    Q_PROPERTY(bool hasEntries READ hasEntries NOTIFY entriesChanged)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY updaterChanged)
    Q_PROPERTY(bool hasUpdateFeed READ hasUpdateFeed NOTIFY updaterChanged)
    // The reading of the keyboard devices for the shortcut (Wayland sessions): offered,
    // switched on, and whether this user may read them (the `input` group).
    Q_PROPERTY(bool offersKeyboardDevices READ offersKeyboardDevices NOTIFY keyboardDevicesChanged)
    Q_PROPERTY(bool readsKeyboardDevices READ readsKeyboardDevices WRITE setReadsKeyboardDevices NOTIFY
            keyboardDevicesChanged)
    Q_PROPERTY(bool canReadKeyboardDevices READ canReadKeyboardDevices NOTIFY keyboardDevicesChanged)
public:
    SettingsViewModel(AppState &appState, VocabularyService &vocabulary, Updater &updater,
        HotkeyControl &hotkey, QObject *parent = nullptr, PreferenceStore *preferences = nullptr);

    QString hotkeyDisplayString() const;
    bool isCapturingHotkey() const;
    QString captureMessage() const;
    QString captureButtonText() const;
    QString keyBindingDesktop() const { return hotkey_.keyBindings().desktopName; }
    QString keyBindingInstructions() const { return hotkey_.keyBindings().instructions; }
    QString keyBindingLines() const { return hotkey_.keyBindings().lines; }
    QString insertionMethod() const;
    void setInsertionMethod(const QString &method);
    int releaseModelAfterMinutes() const;
    void setReleaseModelAfterMinutes(int minutes);
    const QString &newExactFrom() const { return newExactFrom_; }
    void setNewExactFrom(const QString &text);
    const QString &newExactTo() const { return newExactTo_; }
    void setNewExactTo(const QString &text);
    // Both texts hold more than white space and line breaks.
    bool canAdd() const;
    ReplacementListModel *entries() const { return entries_; }
    bool hasEntries() const;
    // "v" + version + " (" + build + ")".
    static QString versionText(const QString &version, const QString &build);
    QString versionText() const;
    bool canCheckForUpdates() const;
    // Updates are checked here only with a release feed; otherwise the package source
    // brings them.
    bool hasUpdateFeed() const;

    // Offers the keyboard devices' switch, stored in `preferences`.
    void offerKeyboardDevices(PreferenceStore &preferences, bool canRead);
    bool offersKeyboardDevices() const { return keyboardDevicePreferences_ != nullptr; }
    bool readsKeyboardDevices() const;
    void setReadsKeyboardDevices(bool reads);
    bool canReadKeyboardDevices() const { return canReadKeyboardDevices_; }

    Q_INVOKABLE void startCapture();
    // The window was hidden or minimised: a capture started in it ends.
    void viewHidden();
    // Adds the rule as typed (the service normalises it) and clears both fields; does
    // nothing while canAdd() is false.
    Q_INVOKABLE void add();
    Q_INVOKABLE void remove(const QString &from);
    Q_INVOKABLE void clearAll();
    Q_INVOKABLE void checkForUpdates();

signals:
    void shortcutChanged();
    void insertionMethodChanged();
    void releaseModelAfterMinutesChanged();
    void newExactChanged();
    void entriesChanged();
    void updaterChanged();
    void keyboardDevicesChanged();

private:
    AppState &appState_;
    VocabularyService &vocabulary_;
    Updater &updater_;
    HotkeyControl &hotkey_;
    PreferenceStore *preferences_ = nullptr;
    ReplacementListModel *entries_;
    QString newExactFrom_;
    QString newExactTo_;
    bool ownsCapture_ = false; // the running capture was started here
    PreferenceStore *keyboardDevicePreferences_ = nullptr;
    bool canReadKeyboardDevices_ = false;
};

} // namespace pallex
