// SPDX-License-Identifier: MIT
#pragma once

#include "app/TranscriptHistoryFilter.h"

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QVariantList>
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
    // --- header ---
    Q_PROPERTY(QString statusText READ statusText NOTIFY stateChanged)
    Q_PROPERTY(bool isStatusActive READ isStatusActive NOTIFY stateChanged)
    Q_PROPERTY(double statusDotOpacity READ statusDotOpacity NOTIFY animationChanged)
    Q_PROPERTY(QString elapsedText READ elapsedText NOTIFY animationChanged)
    Q_PROPERTY(QString wordCountText READ wordCountText NOTIFY stateChanged)
    // --- permissions ---
    Q_PROPERTY(bool hasMicPermission READ hasMicPermission NOTIFY permissionsChanged)
    Q_PROPERTY(bool hasAccessibilityPermission READ hasAccessibilityPermission NOTIFY permissionsChanged)
    // --- model card: "hidden", "error", "downloading" or "preparing" ---
    Q_PROPERTY(QString modelCard READ modelCard NOTIFY stateChanged)
    Q_PROPERTY(QString modelErrorText READ modelErrorText NOTIFY stateChanged)
    Q_PROPERTY(QString modelTitle READ modelTitle NOTIFY stateChanged)
    Q_PROPERTY(QString modelSubtitle READ modelSubtitle NOTIFY stateChanged)
    Q_PROPERTY(double modelProgress READ modelProgress NOTIFY stateChanged)
    // --- activity card: "none", "recording", "starting" or "processing" ---
    Q_PROPERTY(QString activity READ activity NOTIFY stateChanged)
    Q_PROPERTY(QString releaseText READ releaseText NOTIFY stateChanged)
    Q_PROPERTY(QVariantList audioLevels READ audioLevels NOTIFY animationChanged)
    // --- search and history ---
    Q_PROPERTY(QString searchText READ searchText WRITE setSearchText NOTIFY searchChanged)
    Q_PROPERTY(TranscriptHistoryFilter *history READ history CONSTANT)
    Q_PROPERTY(bool hasMore READ hasMore NOTIFY searchChanged)
    Q_PROPERTY(bool isHistoryEmpty READ isHistoryEmpty NOTIFY searchChanged)
    Q_PROPERTY(QString emptySymbol READ emptySymbol NOTIFY searchChanged)
    Q_PROPERTY(QString emptyTitle READ emptyTitle NOTIFY searchChanged)
    Q_PROPERTY(QString emptyHint READ emptyHint NOTIFY searchChanged)
    // The newest failed recording, offered for another transcription.
    Q_PROPERTY(bool hasFailedRecording READ hasFailedRecording NOTIFY failedRecordingChanged)
    Q_PROPERTY(bool isRetryingRecording READ isRetryingRecording NOTIFY failedRecordingChanged)
    // --- footer ---
    Q_PROPERTY(QString hotkeyDisplayString READ hotkeyDisplayString NOTIFY stateChanged)
    Q_PROPERTY(bool isCapturingHotkey READ isCapturingHotkey NOTIFY stateChanged)
    Q_PROPERTY(bool soundsEnabled READ soundsEnabled NOTIFY stateChanged)
    Q_PROPERTY(QString micDisplayName READ micDisplayName NOTIFY micChanged)
    // Maps with "uid", "title", "isBuiltIn", "isSelected" and "isDivider".
    Q_PROPERTY(QVariantList micItems READ micItems NOTIFY micChanged)
    Q_PROPERTY(QString versionText READ versionText CONSTANT)
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY updaterChanged)
public:
    static constexpr int recordingTickMs = 250;
    static constexpr int historyPageSize = 10;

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
    QString modelCard() const;
    QString modelErrorText() const;
    QString modelTitle() const;
    QString modelSubtitle() const;
    // The model card's progress bar while downloading, 0...1; negative: no bar.
    double modelProgress() const;
    QString activity() const;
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

    QString hotkeyDisplayString() const;
    bool isCapturingHotkey() const;
    bool soundsEnabled() const;
    QString micDisplayName() const;
    QVariantList micItems() const;
    QString versionText() const;
    bool canCheckForUpdates() const;

    // The abbreviated relative time of a date ("2 min ago").
    static QString relativeTime(const QDateTime &date, const QDateTime &now);
    Q_INVOKABLE QString relativeTime(const QDateTime &date) const;

    // --- actions ---
    Q_INVOKABLE void clearSearch() { setSearchText({}); }
    Q_INVOKABLE void loadMore();
    Q_INVOKABLE void copyItem(const QString &text);
    Q_INVOKABLE void deleteItem(const QString &id);
    Q_INVOKABLE void retryModel();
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

    // The popover came on screen or left it.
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
    void updaterChanged();
    void failedRecordingChanged();
    void settingsRequested();
    void quitRequested();

private:
    void onRecordingChanged();
    void stopAnimation();
    void randomiseLevels();

    AppState &appState_;
    ModelLoader &models_;
    SoundEffectsService &sounds_;
    Updater &updater_;
    HotkeyControl &hotkey_;
    TranscriptHistoryFilter *history_;
    QString searchText_;
    int displayLimit_ = historyPageSize;
    QTimer animation_;
    int recordingTicks_ = 0;
    bool recordingPulse_ = false;
    std::array<double, 5> levels_ { 0.3, 0.3, 0.3, 0.3, 0.3 };
};

} // namespace pallex
