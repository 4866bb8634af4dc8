// SPDX-License-Identifier: MIT
#include "app/views/SettingsViewModel.h"

#include "app/dictation/AppState.h"
#include "app/shortcut/HotkeyControl.h"
#include "app/support/PreferenceKeys.h"
#include "app/support/PreferenceStore.h"
#include "app/support/Updater.h"
#include "app/vocabulary/ReplacementListModel.h"
#include "app/vocabulary/VocabularyService.h"

#include <algorithm>
#include <utility>

namespace pallex {

// AppState's shortcut-related signals, insertion-method changes, the vocabulary's replacement list
// and the updater are each forwarded to this model's own NOTIFY signals. The preference store may
// be null: release-minutes then reads 0 and ignores writes.
SettingsViewModel::SettingsViewModel(AppState &appState, VocabularyService &vocabulary, Updater &updater,
    HotkeyControl &hotkey, QObject *parent, PreferenceStore *preferences)
    : QObject(parent)
    , appState_(appState)
    , vocabulary_(vocabulary)
    , updater_(updater)
    , hotkey_(hotkey)
    , preferences_(preferences)
    , entries_(new ReplacementListModel(vocabulary, this))
{
    // All seven AppState signals feed shortcutChanged. That signal is the NOTIFY of every
    // shortcut, capture and key-binding property, so QML re-reads all of them when any one of
    // these changes.
    for (auto signal : { &AppState::isCapturingHotkeyChanged, &AppState::hotkeyCodeChanged,
             &AppState::hotkeyModifierRawChanged, &AppState::hotkeyDeviceFlagsChanged,
             &AppState::isModifierOnlyHotkeyChanged, &AppState::hotkeyDisplayStringChanged,
             &AppState::captureMessageChanged })
        connect(&appState, signal, this, &SettingsViewModel::shortcutChanged);
    connect(&appState, &AppState::insertionMethodChanged, this, &SettingsViewModel::insertionMethodChanged);
    connect(&vocabulary, &VocabularyService::customExactReplacementsChanged, this,
        &SettingsViewModel::entriesChanged);
    connect(&updater, &Updater::canCheckForUpdatesChanged, this, &SettingsViewModel::updaterChanged);
    // The store is watched only when one was given. The lambda passes on changes to the
    // release-minutes key alone, so writes to other keys emit nothing here.
    if (preferences_)
        connect(preferences_, &PreferenceStore::valueChanged, this, [this](const QString &key) {
            if (key.toStdString() == PreferenceKeys::releaseModelAfterIdleMinutes)
                emit releaseModelAfterMinutesChanged();
        });
}

// The stored value is clamped to 0..1440 (24 * 60): a stored 5000 reads as 1440 and a stored -3 as
// 0.
int SettingsViewModel::releaseModelAfterMinutes() const
{
    if (!preferences_)
        return 0;
    return static_cast<int>(std::clamp<std::int64_t>(
        preferences_->integer(PreferenceKeys::releaseModelAfterIdleMinutes), 0, 24 * 60));
}

void SettingsViewModel::setReleaseModelAfterMinutes(int minutes)
{
    // Negative minutes are ignored. The check against the clamped reading skips writes that change
    // nothing. A value above 1440 is stored as given but reads back as 1440.
    if (preferences_ && minutes >= 0 && minutes != releaseModelAfterMinutes())
        preferences_->setInteger(PreferenceKeys::releaseModelAfterIdleMinutes, minutes);
}

// Handing over a store is what makes offersKeyboardDevices true. The one emit refreshes all three
// keyboard-device properties in QML.
void SettingsViewModel::offerKeyboardDevices(PreferenceStore &preferences, bool canRead)
{
    keyboardDevicePreferences_ = &preferences;
    canReadKeyboardDevices_ = canRead;
    emit keyboardDevicesChanged();
}

bool SettingsViewModel::readsKeyboardDevices() const
{
    // False until offerKeyboardDevices has supplied a store.
    return keyboardDevicePreferences_
        && keyboardDevicePreferences_->boolean(PreferenceKeys::readKeyboardDevices);
}

void SettingsViewModel::setReadsKeyboardDevices(bool reads)
{
    // keyboardDevicesChanged is emitted here because the constructor only watches the other store,
    // and only for the release-minutes key. The early return keeps it to real changes.
    if (!keyboardDevicePreferences_ || reads == readsKeyboardDevices())
        return;
    keyboardDevicePreferences_->setBool(PreferenceKeys::readKeyboardDevices, reads);
    emit keyboardDevicesChanged();
}

QString SettingsViewModel::hotkeyDisplayString() const
{
    return hotkey_.displayString();
}

bool SettingsViewModel::isCapturingHotkey() const
{
    return appState_.isCapturingHotkey();
}

void SettingsViewModel::setNewExactFrom(const QString &text)
{
    // The same-text guard avoids needless emits. newExactChanged also drives canAdd.
    if (text == newExactFrom_)
        return;
    newExactFrom_ = text;
    emit newExactChanged();
}

void SettingsViewModel::setNewExactTo(const QString &text)
{
    if (text == newExactTo_)
        return;
    newExactTo_ = text;
    emit newExactChanged();
}

bool SettingsViewModel::canAdd() const
{
    // trimmed() strips white space at both ends: "  " counts as empty, while " a " passes.
    return !newExactFrom_.trimmed().isEmpty() && !newExactTo_.trimmed().isEmpty();
}

bool SettingsViewModel::hasEntries() const
{
    return entries_->rowCount() > 0;
}

// Empty parts fall back to defaults: ("", "") gives "v1.0 (1)", and ("2.3", "") gives "v2.3 (1)".
QString SettingsViewModel::versionText(const QString &version, const QString &build)
{
    return QStringLiteral("v%1 (%2)")
        .arg(version.isEmpty() ? QStringLiteral("1.0") : version,
            build.isEmpty() ? QStringLiteral("1") : build);
}

QString SettingsViewModel::versionText() const
{
    return versionText(QStringLiteral(PALLEX_VERSION), QStringLiteral(PALLEX_BUILD_NUMBER));
}

bool SettingsViewModel::canCheckForUpdates() const
{
    return updater_.canCheckForUpdates();
}

bool SettingsViewModel::hasUpdateFeed() const
{
    return updater_.hasFeed();
}

void SettingsViewModel::startCapture()
{
    // Marks the capture as started from this view, so viewHidden stops only a capture it began.
    ownsCapture_ = true;
    hotkey_.startCapture();
}

// std::exchange clears the flag on every call. A capture that already ended on its own therefore
// cannot leave it set for a later hide.
void SettingsViewModel::viewHidden()
{
    // The capture ends with the window that shows it: otherwise the keyboard stays
    // grabbed and the next key anyone types becomes the shortcut.
    if (std::exchange(ownsCapture_, false) && appState_.isCapturingHotkey())
        hotkey_.stopCapture();
}

QString SettingsViewModel::insertionMethod() const
{
    return appState_.insertionMethod();
}

void SettingsViewModel::setInsertionMethod(const QString &method)
{
    appState_.setInsertionMethod(method);
}

QString SettingsViewModel::captureMessage() const
{
    return appState_.captureMessage();
}

QString SettingsViewModel::captureButtonText() const
{
    // Derived from isCapturingHotkey, so it shares the shortcutChanged notification.
    return isCapturingHotkey() ? QStringLiteral("Press any key") : QStringLiteral("Change");
}

void SettingsViewModel::add()
{
    if (!canAdd())
        return;
    // The texts go to the service untrimmed. The single emit afterwards refreshes both fields and
    // canAdd together.
    vocabulary_.setReplacement(newExactFrom_, newExactTo_);
    newExactFrom_.clear();
    newExactTo_.clear();
    emit newExactChanged();
}

void SettingsViewModel::remove(const QString &from)
{
    // hasEntries updates through customExactReplacementsChanged, connected in the constructor, not
    // through anything emitted here.
    vocabulary_.removeReplacement(from, true);
}

void SettingsViewModel::clearAll()
{
    vocabulary_.removeAllReplacements();
}

void SettingsViewModel::checkForUpdates()
{
    updater_.checkForUpdates();
}

} // namespace pallex
