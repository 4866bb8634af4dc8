// SPDX-License-Identifier: MIT
#pragma once

#include "app/history/TranscriptHistoryFilter.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <array>

namespace pallex {

class AppState;
class HotkeyControl;
class ModelLoader;
class SoundEffectsService;
class Updater;

// What the popover shows and does: the status line, the model card, the activity card,
// the searchable history, the footer's controls and the capture overlay. The popover
// view binds to these properties and calls these methods; it holds no logic itself.
class PopoverViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The popover's model is made by the application")
    // --- header ---
    Q_PROPERTY(QString statusText READ statusText NOTIFY stateChanged)
    Q_PROPERTY(bool isStatusActive READ isStatusActive NOTIFY stateChanged)
    Q_PROPERTY(double statusDotOpacity READ statusDotOpacity NOTIFY animationChanged)
    Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY animationChanged)
    Q_PROPERTY(QString wordCountText READ wordCountText NOTIFY stateChanged)
    // --- permissions ---
    Q_PROPERTY(bool hasMicPermission READ hasMicPermission NOTIFY permissionsChanged)
    Q_PROPERTY(bool hasAccessibilityPermission READ hasAccessibilityPermission NOTIFY permissionsChanged)
    // The session has a setup that grants the shortcut its access ("Grant Shortcut Access").
    Q_PROPERTY(bool hasShortcutAccessSetup READ hasShortcutAccessSetup NOTIFY permissionsChanged)
    // --- model card: "hidden", "error", "downloading" or "preparing" ---
    Q_PROPERTY(QString modelCard READ modelCard NOTIFY stateChanged)
    Q_PROPERTY(QString modelErrorText READ modelErrorText NOTIFY stateChanged)
    Q_PROPERTY(QString modelTitle READ modelTitle NOTIFY stateChanged)
    Q_PROPERTY(QString modelSubtitle READ modelSubtitle NOTIFY stateChanged)
    Q_PROPERTY(double modelProgress READ modelProgress NOTIFY stateChanged)
    // Under the error card's buttons: how the last Retry ended, while it still fails.
    Q_PROPERTY(QString modelNote READ modelNote NOTIFY stateChanged)
    // --- activity card ---
    Q_PROPERTY(Activity activity READ activity NOTIFY stateChanged)
    // "Release Right Alt to stop", "Starting microphone...", "Transcribing..."
    Q_PROPERTY(QString activityText READ activityText NOTIFY stateChanged)
    Q_PROPERTY(QVariantList audioLevels READ audioLevels NOTIFY animationChanged)
    // --- search and history ---
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchChanged)
    Q_PROPERTY(pallex::TranscriptHistoryFilter *history READ history CONSTANT)
    Q_PROPERTY(bool hasMore READ hasMore NOTIFY searchChanged)
    Q_PROPERTY(bool isHistoryEmpty READ isHistoryEmpty NOTIFY searchChanged)
    Q_PROPERTY(QString emptySymbol READ emptySymbol NOTIFY searchChanged)
    Q_PROPERTY(QString emptyTitle READ emptyTitle NOTIFY searchChanged)
    Q_PROPERTY(QString emptyHint READ emptyHint NOTIFY searchChanged)
    // The popover's clock: moves every second while the popover is shown, so that the
    // history's relative times that read it are computed again.
    Q_PROPERTY(QDateTime now READ now NOTIFY clockChanged)
    // The newest failed recording, offered for another transcription.
    Q_PROPERTY(bool hasFailedRecording READ hasFailedRecording NOTIFY failedRecordingChanged)
    Q_PROPERTY(bool isRetryingRecording READ isRetryingRecording NOTIFY failedRecordingChanged)
    Q_PROPERTY(QString retryRecordingText READ retryRecordingText NOTIFY failedRecordingChanged)
    // --- footer ---
    Q_PROPERTY(QString hotkeyDisplayString READ hotkeyDisplayString NOTIFY stateChanged)
    Q_PROPERTY(bool isCapturingHotkey READ isCapturingHotkey NOTIFY stateChanged)
    Q_PROPERTY(QString captureMessage READ captureMessage NOTIFY stateChanged)
    Q_PROPERTY(bool soundsEnabled READ soundsEnabled NOTIFY stateChanged)
    // The sound button's help text and symbol.
    Q_PROPERTY(QString soundsToggleText READ soundsToggleText NOTIFY stateChanged)
    Q_PROPERTY(QString soundsSymbol READ soundsSymbol NOTIFY stateChanged)
    Q_PROPERTY(QString micDisplayName READ micDisplayName NOTIFY micChanged)
    // The audio server offers at least one microphone.
    Q_PROPERTY(bool hasMicrophone READ hasMicrophone NOTIFY micChanged)
    // Maps with "uid", "title", "note" (a remark shown after the title, may be empty),
    // "isBuiltIn", "isSelected" and "isDivider".
    Q_PROPERTY(QVariantList micItems READ micItems NOTIFY micChanged)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY updaterChanged)
    Q_PROPERTY(bool hasUpdateFeed READ hasUpdateFeed NOTIFY updaterChanged)
public:
    // What the activity card shows.
    enum class Activity { None, Recording, Starting, Processing };
    Q_ENUM(Activity)

    static constexpr int recordingTickMs = 250;
    static constexpr int historyPageSize = 10;
    static constexpr int clockTickMs = 1000;

    PopoverViewModel(AppState &appState, ModelLoader &models, SoundEffectsService &sounds, Updater &updater,
        HotkeyControl &hotkey, QObject *parent = nullptr);
    ~PopoverViewModel() override;

    QString statusText() const;
    bool isStatusActive() const;
    double statusDotOpacity() const;
    QString elapsedText() const;
    QString wordCountText() const;
    bool hasMicPermission() const { return true; }
    bool hasAccessibilityPermission() const;
    bool hasShortcutAccessSetup() const;
    QString modelCard() const;
    QString modelErrorText() const;
    QString modelTitle() const;
    QString modelSubtitle() const;
    // The model card's progress bar while downloading, 0...1; negative: no bar.
    double modelProgress() const;
    const QString &modelNote() const { return modelNote_; }
    Activity activity() const;
    QString activityText() const;
    QString releaseText() const;
    QVariantList audioLevels() const;
    double recordingDuration() const { return recordingTicks_ * recordingTickMs / 1000.0; }
    bool isRecordingAnimationRunning() const { return animation_.isActive(); }

    const QString &searchText() const { return searchText_; }
    void setSearchText(const QString &text);
    TranscriptHistoryFilter *history() const { return history_; }
    int displayLimit() const { return displayLimit_; }
    bool hasMore() const;
    bool isHistoryEmpty() const;
    QString emptySymbol() const;
    QString emptyTitle() const;
    QString emptyHint() const;
    bool hasFailedRecording() const;
    bool isRetryingRecording() const;
    QString retryRecordingText() const;

    QString hotkeyDisplayString() const;
    bool isCapturingHotkey() const;
    QString captureMessage() const;
    bool soundsEnabled() const;
    QString soundsToggleText() const;
    QString soundsSymbol() const;
    QString micDisplayName() const;
    bool hasMicrophone() const;
    QVariantList micItems() const;
    QString versionText() const;
    bool canCheckForUpdates() const;
    // Updates are checked here only with a release feed; otherwise the package source
    // brings them.
    bool hasUpdateFeed() const;

    const QDateTime &now() const { return now_; }
    bool isClockRunning() const { return clock_.isActive(); }
    // The abbreviated relative time of a date ("2 min ago").
    static QString relativeTime(const QDateTime &date, const QDateTime &now);
    Q_INVOKABLE QString relativeTime(const QDateTime &date) const;

    // --- actions ---
    Q_INVOKABLE void clearSearch() { setSearchText({}); }
    Q_INVOKABLE void loadMore();
    Q_INVOKABLE void copyItem(const QString &text);
    Q_INVOKABLE void deleteItem(const QString &id);
    // Retry: the normal start (loads what is there, downloads only what is missing).
    Q_INVOKABLE void retryModel();
    Q_INVOKABLE void openShortcutAccessSetup();
    // "Import a checkpoint…": asks the shell for a file (checkpointChooserRequested),
    // which hands it to importCheckpoint.
    Q_INVOKABLE void chooseCheckpoint() { emit checkpointChooserRequested(); }
    Q_INVOKABLE void importCheckpoint(const QString &file);
    Q_INVOKABLE void retryFailedRecording();
    Q_INVOKABLE void stopRecording();
    Q_INVOKABLE void startCapture();
    Q_INVOKABLE void stopCapture();
    // Escape: ends a running capture and answers true (the key is used); otherwise false.
    Q_INVOKABLE bool handleEscape();
    Q_INVOKABLE void selectMic(const QString &uid);
    Q_INVOKABLE void toggleMute();
    Q_INVOKABLE void openSettings() { emit settingsRequested(); }
    Q_INVOKABLE void clearHistory();
    Q_INVOKABLE void quit() { emit quitRequested(); }
    Q_INVOKABLE void checkForUpdates();

    // The popover came on screen or left it; leaving it ends a capture started in it.
    void popoverShown();
    void popoverHidden();
    // One step of the recording animation (the timer's tick).
    void recordingTick();

signals:
    void stateChanged();
    void animationChanged();
    void permissionsChanged();
    void searchChanged();
    void micChanged();
    void clockChanged();
    void updaterChanged();
    void failedRecordingChanged();
    void settingsRequested();
    void checkpointChooserRequested();
    void quitRequested();

private:
    void onRecordingChanged();
    void stopAnimation();
    void randomiseLevels();
    void advanceClock();

    AppState &appState_;
    ModelLoader &models_;
    SoundEffectsService &sounds_;
    Updater &updater_;
    HotkeyControl &hotkey_;
    TranscriptHistoryFilter *history_;
    QString searchText_;
    int displayLimit_ = historyPageSize;
    QString modelNote_;
    QTimer animation_;
    QTimer clock_;
    QDateTime now_ = QDateTime::currentDateTimeUtc();
    int recordingTicks_ = 0;
    bool ownsCapture_ = false; // the running capture was started here
    bool recordingPulse_ = false;
    std::array<double, 5> levels_ { 0.3, 0.3, 0.3, 0.3, 0.3 };
};

} // namespace pallex
