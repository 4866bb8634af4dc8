// SPDX-License-Identifier: MIT
#include "app/views/PopoverViewModel.h"

#include "app/dictation/AppState.h"
#include "app/dictation/SoundEffectsService.h"
#include "app/history/TranscriptHistoryFilter.h"
#include "app/shortcut/HotkeyControl.h"
#include "app/support/Updater.h"
#include "app/transcription/ModelLoader.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTime>

#include <filesystem>

#include <algorithm>
#include <utility>

namespace pallex {

// The history filter is a child of this object and is deleted with it. Every AppState signal in
// the list below goes to stateChanged, so all the properties that notify on it are read again on
// any one of them.
PopoverViewModel::PopoverViewModel(AppState &appState, ModelLoader &models, SoundEffectsService &sounds,
    Updater &updater, HotkeyControl &hotkey, QObject *parent)
    : QObject(parent)
    , appState_(appState)
    , models_(models)
    , sounds_(sounds)
    , updater_(updater)
    , hotkey_(hotkey)
    , history_(new TranscriptHistoryFilter(*appState.historyModel(), this))
{
    animation_.setInterval(recordingTickMs);
    connect(&animation_, &QTimer::timeout, this, &PopoverViewModel::recordingTick);
    clock_.setInterval(clockTickMs);
    connect(&clock_, &QTimer::timeout, this, &PopoverViewModel::advanceClock);

    for (auto signal : { &AppState::isRecordingChanged, &AppState::isStartingRecordingChanged,
             &AppState::isProcessingChanged, &AppState::isModelLoadedChanged,
             &AppState::isCapturingHotkeyChanged, &AppState::totalWordsTranscribedChanged,
             &AppState::hotkeyCodeChanged, &AppState::hotkeyModifierRawChanged,
             &AppState::hotkeyDeviceFlagsChanged, &AppState::isModifierOnlyHotkeyChanged,
             &AppState::hotkeyDisplayStringChanged, &AppState::captureMessageChanged })
        connect(&appState, signal, this, &PopoverViewModel::stateChanged);
    connect(&appState, &AppState::isRecordingChanged, this, &PopoverViewModel::onRecordingChanged);
    connect(&appState, &AppState::failedRecordingChanged, this, &PopoverViewModel::failedRecordingChanged);
    connect(&appState, &AppState::selectedMicUIDChanged, this, &PopoverViewModel::micChanged);
    connect(&appState, &AppState::selectedMicDisplayNameChanged, this, &PopoverViewModel::micChanged);
    connect(&appState, &AppState::availableInputDevicesChanged, this, &PopoverViewModel::micChanged);
    connect(&models, &ModelLoader::stateChanged, this, &PopoverViewModel::stateChanged);
    connect(&sounds, &SoundEffectsService::isEnabledChanged, this, &PopoverViewModel::stateChanged);
    connect(&updater, &Updater::canCheckForUpdatesChanged, this, &PopoverViewModel::updaterChanged);
    connect(history_, &TranscriptHistoryFilter::countsChanged, this, &PopoverViewModel::searchChanged);
}

PopoverViewModel::~PopoverViewModel() = default;

// --- header ---

QString PopoverViewModel::statusText() const
{
    // The first matching case wins. A recording shows "Recording" even while the model reports an
    // error, and an error outranks a loaded model.
    if (appState_.isRecording())
        return QStringLiteral("Recording");
    if (appState_.isStartingRecording())
        return QStringLiteral("Starting...");
    if (appState_.isProcessing())
        return QStringLiteral("Processing...");
    if (!models_.initializationError().isEmpty())
        return QStringLiteral("Model Error");
    if (appState_.isModelLoaded())
        return QStringLiteral("Ready");
    return QStringLiteral("Loading...");
}

bool PopoverViewModel::isStatusActive() const
{
    // Processing alone does not light the dot; it needs a loaded model.
    return appState_.isRecording() || appState_.isStartingRecording() || appState_.isModelLoaded();
}

double PopoverViewModel::statusDotOpacity() const
{
    // recordingPulse_ is set when a recording starts and cleared by stopAnimation, so the dot
    // stays at 0.3 for the whole recording.
    return appState_.isRecording() && recordingPulse_ ? 0.3 : 1.0;
}

QString PopoverViewModel::elapsedText() const
{
    // Ticks of 250 ms: 300 ticks give 75 s and "1:15". Minutes are not padded, unlike the
    // overlay's time.
    const int seconds = recordingTicks_ * recordingTickMs / 1000;
    return QStringLiteral("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString PopoverViewModel::wordCountText() const
{
    // Hidden while recording, and while no word has been counted yet.
    if (appState_.totalWordsTranscribed() < 1 || appState_.isRecording())
        return {};
    return appState_.formattedWordCount() + QStringLiteral(" words");
}

bool PopoverViewModel::hasAccessibilityPermission() const
{
    // A shortcut that could run but still waits for its setup (a desktop key binding
    // nobody made yet) lacks its access as much as one the session refuses.
    return hotkey_.isTrusted() && !hotkey_.hasAccessSetup();
}

bool PopoverViewModel::hasShortcutAccessSetup() const
{
    return hotkey_.hasAccessSetup();
}

void PopoverViewModel::openShortcutAccessSetup()
{
    hotkey_.openAccessSetup();
}

// --- model card ---

QString PopoverViewModel::modelCard() const
{
    // Once the model is loaded the card hides, whatever error text the loader still holds.
    if (appState_.isModelLoaded())
        return QStringLiteral("hidden");
    if (!models_.initializationError().isEmpty())
        return QStringLiteral("error");
    return models_.isDownloading() ? QStringLiteral("downloading") : QStringLiteral("preparing");
}

QString PopoverViewModel::modelErrorText() const
{
    return models_.initializationErrorDetail();
}

QString PopoverViewModel::modelTitle() const
{
    if (!models_.initializationError().isEmpty())
        return models_.initializationError();
    if (models_.isDownloading()) {
        if (models_.isPreparing())
            return QStringLiteral("Preparing model…");
        // The fraction is truncated and capped at 100: 0.456 shows "45%". A negative fraction
        // gives the text without a percentage.
        const double fraction = models_.downloadFraction();
        if (fraction >= 0.0)
            return QStringLiteral("Downloading model… %1%")
                .arg(static_cast<int>(std::min(fraction, 1.0) * 100));
        return QStringLiteral("Downloading model...");
    }
    if (models_.isPreparing())
        return QStringLiteral("Preparing model…");
    return QStringLiteral("Preparing speech model...");
}

double PopoverViewModel::modelProgress() const
{
    // No bar when nothing downloads or the load failed. Preparing after a download shows a full
    // bar. A negative fraction stays negative after the cap, so it shows no bar either.
    if (!models_.isDownloading() || !models_.initializationError().isEmpty())
        return -1.0;
    if (models_.isPreparing())
        return 1.0;
    return std::min(models_.downloadFraction(), 1.0);
}

QString PopoverViewModel::modelSubtitle() const
{
    return models_.isDownloading() ? QStringLiteral("First launch only • ~2.5 GB")
                                   : QStringLiteral("This can take a bit after an update");
}

// --- activity card ---

PopoverViewModel::Activity PopoverViewModel::activity() const
{
    if (appState_.isRecording())
        return Activity::Recording;
    if (appState_.isStartingRecording())
        return Activity::Starting;
    if (appState_.isProcessing())
        return Activity::Processing;
    return Activity::None;
}

QString PopoverViewModel::activityText() const
{
    // The switch names every Activity value; Processing and None both fall through to
    // "Transcribing...".
    switch (activity()) {
    case Activity::Recording:
        return releaseText();
    case Activity::Starting:
        return QStringLiteral("Starting microphone...");
    case Activity::Processing:
    case Activity::None:
        break;
    }
    return QStringLiteral("Transcribing...");
}

QString PopoverViewModel::releaseText() const
{
    return QStringLiteral("Release %1 to stop").arg(hotkeyDisplayString());
}

QVariantList PopoverViewModel::audioLevels() const
{
    QVariantList levels;
    for (double level : levels_)
        levels.append(level);
    return levels;
}

void PopoverViewModel::onRecordingChanged()
{
    // A new recording restarts its count and pulse, and the animation timer runs only while the
    // popover shows it.
    if (appState_.isRecording()) {
        recordingTicks_ = 0;
        recordingPulse_ = true;
        animation_.start();
        emit animationChanged();
    } else {
        stopAnimation();
    }
}

void PopoverViewModel::stopAnimation()
{
    animation_.stop();
    recordingPulse_ = false;
    // The bars rest at their lowest level, 0.3, until the next recording.
    levels_.fill(0.3);
    emit animationChanged();
}

void PopoverViewModel::recordingTick()
{
    // The timer stops once the popover is hidden or the recording ends. Only the next start of a
    // recording runs it again, so a recording that began with the popover hidden keeps its count
    // at zero.
    if (!appState_.isPopoverVisible() || !appState_.isRecording()) {
        animation_.stop();
        return;
    }
    ++recordingTicks_;
    randomiseLevels();
    emit animationChanged();
}

void PopoverViewModel::randomiseLevels()
{
    // Each bar is drawn in [0.3, 1.0).
    for (double &level : levels_)
        level = 0.3 + 0.7 * QRandomGenerator::global()->generateDouble();
}

void PopoverViewModel::popoverShown()
{
    // The clock is set at once, so the history's times are current before the timer's first tick a
    // second later.
    advanceClock();
    clock_.start();
    appState_.refreshAudioDevices();
    // The permission properties notify only on this signal, so they are read again each time the
    // popover opens.
    emit permissionsChanged();
}

void PopoverViewModel::popoverHidden()
{
    clock_.stop();
    // The bars drop back to 0.3 even while a recording continues; the animation does not restart
    // until a new recording starts.
    stopAnimation();
    // A capture started here ends with the view that shows it: otherwise the keyboard
    // stays grabbed and the next key anyone types becomes the shortcut.
    if (std::exchange(ownsCapture_, false) && appState_.isCapturingHotkey())
        hotkey_.stopCapture();
}

void PopoverViewModel::advanceClock()
{
    now_ = QDateTime::currentDateTimeUtc();
    emit clockChanged();
}

// --- search and history ---

void PopoverViewModel::setSearchText(const QString &text)
{
    if (text == searchText_)
        return;
    searchText_ = text;
    // The filter gets the text first, so hasMore, isHistoryEmpty and the empty-state texts read
    // its new counts when searchChanged reaches the view.
    history_->setSearchText(text);
    emit searchChanged();
}

bool PopoverViewModel::hasMore() const
{
    // With 25 matches and a limit of 10 this is true; after two loadMore calls the limit is 30 and
    // it is false.
    return history_->matchCount() > displayLimit_;
}

bool PopoverViewModel::isHistoryEmpty() const
{
    return history_->matchCount() == 0;
}

QString PopoverViewModel::emptySymbol() const
{
    return searchText_.isEmpty() ? QStringLiteral("waveform") : QStringLiteral("magnifyingglass");
}

QString PopoverViewModel::emptyTitle() const
{
    return searchText_.isEmpty() ? QStringLiteral("No transcripts yet") : QStringLiteral("No results");
}

QString PopoverViewModel::emptyHint() const
{
    return searchText_.isEmpty() ? QStringLiteral("Hold %1 to record").arg(hotkeyDisplayString()) : QString();
}

void PopoverViewModel::loadMore()
{
    // Each call shows historyPageSize more items; the limit only grows.
    displayLimit_ += historyPageSize;
    history_->setLimit(displayLimit_);
}

void PopoverViewModel::copyItem(const QString &text)
{
    // Empty text is not copied.
    if (text.isEmpty())
        return;
    appState_.copyToPasteboard(text);
}

void PopoverViewModel::deleteItem(const QString &id)
{
    appState_.deleteHistoryItem(id);
}

QString PopoverViewModel::relativeTime(const QDateTime &date) const
{
    return relativeTime(date, QDateTime::currentDateTimeUtc());
}

QString PopoverViewModel::relativeTime(const QDateTime &date, const QDateTime &now)
{
    // Positive for a date in the past, negative for one in the future.
    const qint64 seconds = date.secsTo(now);
    const qint64 magnitude = seconds < 0 ? -seconds : seconds;
    struct Unit {
        qint64 seconds;
        const char *one;
        const char *many;
    };
    // From the largest unit down, with a month counted as 30 days and a year as 365.
    static constexpr Unit units[] = {
        { 365 * 86400, "yr", "yr" },
        { 30 * 86400, "mo", "mo" },
        { 7 * 86400, "wk", "wk" },
        { 86400, "day", "days" },
        { 3600, "hr", "hr" },
        { 60, "min", "min" },
        { 1, "sec", "sec" },
    };
    qint64 count = 0;
    const char *name = "sec";
    // The first unit that fits sets the count, truncated. 150 s before now matches the 60 s unit:
    // 2, giving "2 min ago". A date two days ahead gives "in 2 days". At 0 s nothing matches, so
    // the text is "0 sec ago".
    for (const auto &unit : units) {
        if (magnitude >= unit.seconds) {
            count = magnitude / unit.seconds;
            name = count == 1 ? unit.one : unit.many;
            break;
        }
    }
    const QString amount = QStringLiteral("%1 %2").arg(count).arg(QLatin1String(name));
    return seconds < 0 ? QStringLiteral("in ") + amount : amount + QStringLiteral(" ago");
}

// --- model and recording actions ---

void PopoverViewModel::retryModel()
{
    // The coroutine takes its values as parameters, not captures. Parameters are kept in the
    // coroutine's frame, while a lambda's captures would end with the temporary lambda as soon as
    // the call expression returns. The QPointers turn null if the view model or AppState is
    // deleted during the wait, and those steps are then skipped.
    modelNote_.clear();
    (void)[](QPointer<PopoverViewModel> self, QPointer<AppState> state, ModelLoader * models)->Task<void>
    {
        co_await models->initialize(false);
        if (state)
            state->setModelLoaded(models->isModelLoaded());
        // The note is written only when the retry still fails; a success leaves it empty from the
        // clear above.
        if (self && !models->initializationError().isEmpty()) {
            self->modelNote_ = QStringLiteral("Tried again at %1, without success.")
                                   .arg(QTime::currentTime().toString(QStringLiteral("HH:mm")));
            emit self->stateChanged();
        }
    }
    (this, &appState_, &models_);
}

void PopoverViewModel::importCheckpoint(const QString &file)
{
    if (file.isEmpty())
        return;
    // QFile::encodeName gives the name in the file system's local encoding before it becomes a
    // path.
    modelNote_.clear();
    (void)[](QPointer<AppState> state, ModelLoader * models, std::filesystem::path checkpoint)->Task<void>
    {
        co_await models->importCheckpoint(std::move(checkpoint));
        if (state)
            state->setModelLoaded(models->isModelLoaded());
    }
    (&appState_, &models_, std::filesystem::path(QFile::encodeName(file).toStdString()));
}

void PopoverViewModel::stopRecording()
{
    (void)appState_.forceStopRecording();
}

// --- footer ---

QString PopoverViewModel::hotkeyDisplayString() const
{
    return hotkey_.displayString();
}

bool PopoverViewModel::isCapturingHotkey() const
{
    return appState_.isCapturingHotkey();
}

void PopoverViewModel::startCapture()
{
    // This marks the capture as started here, so popoverHidden ends only a capture of its own.
    ownsCapture_ = true;
    hotkey_.startCapture();
}

QString PopoverViewModel::captureMessage() const
{
    return appState_.captureMessage();
}

void PopoverViewModel::stopCapture()
{
    // ownsCapture_ stays set. popoverHidden also checks isCapturingHotkey, so it does not stop a
    // capture that has already ended.
    hotkey_.stopCapture();
}

bool PopoverViewModel::handleEscape()
{
    // False leaves the key to the view when no capture runs.
    if (!appState_.isCapturingHotkey())
        return false;
    stopCapture();
    return true;
}

bool PopoverViewModel::soundsEnabled() const
{
    return sounds_.isEnabled();
}

QString PopoverViewModel::soundsToggleText() const
{
    return soundsEnabled() ? QStringLiteral("Mute sounds") : QStringLiteral("Unmute sounds");
}

QString PopoverViewModel::soundsSymbol() const
{
    return soundsEnabled() ? QStringLiteral("speaker.wave.2") : QStringLiteral("speaker.slash");
}

void PopoverViewModel::toggleMute()
{
    // The isEnabledChanged signal reaches stateChanged, so the toggle's text and symbol follow.
    sounds_.setEnabled(!sounds_.isEnabled());
}

QString PopoverViewModel::micDisplayName() const
{
    if (!hasMicrophone())
        return QStringLiteral("No microphone");
    return appState_.selectedMicDisplayName();
}

bool PopoverViewModel::hasMicrophone() const
{
    return !appState_.availableInputDevices().empty();
}

QVariantList PopoverViewModel::micItems() const
{
    // isSelected compares each uid with the stored choice, so one of the two fixed entries can be
    // the selected one.
    const QString selected = appState_.selectedMicUID();
    auto item = [&](const QString &uid, const QString &title, const QString &note, bool isBuiltIn) {
        return QVariantMap { { QStringLiteral("uid"), uid }, { QStringLiteral("title"), title },
            { QStringLiteral("note"), note }, { QStringLiteral("isBuiltIn"), isBuiltIn },
            { QStringLiteral("isSelected"), uid == selected }, { QStringLiteral("isDivider"), false } };
    };
    const auto &devices = appState_.availableInputDevices();
    const bool hasBuiltIn
        = std::any_of(devices.begin(), devices.end(), [](const auto &device) { return device.isBuiltIn; });
    QVariantList items;
    // Without a built-in microphone the automatic choice records from the default input.
    items.append(item(QStringLiteral("builtin_auto"), QStringLiteral("Built-in Mic (Recommended)"),
        hasBuiltIn ? QString() : QStringLiteral("none found: uses the default"), false));
    items.append(item(QStringLiteral("system_default"), QStringLiteral("System Default"), QString(), false));
    // The divider map carries only isDivider; the view reads no other key from it.
    items.append(QVariantMap { { QStringLiteral("isDivider"), true } });
    // Each device follows, marked "(Built-in)" where it is one.
    for (const auto &device : devices)
        items.append(item(device.uid, device.name,
            device.isBuiltIn ? QStringLiteral("(Built-in)") : QString(), device.isBuiltIn));
    return items;
}

void PopoverViewModel::selectMic(const QString &uid)
{
    appState_.setSelectedMicUID(uid);
}

void PopoverViewModel::clearHistory()
{
    appState_.clearHistory();
}

QString PopoverViewModel::versionText() const
{
    // PALLEX_VERSION must expand to a string literal, which the compiler joins to "v".
    return QStringLiteral("v" PALLEX_VERSION);
}

bool PopoverViewModel::canCheckForUpdates() const
{
    return updater_.canCheckForUpdates();
}

bool PopoverViewModel::hasUpdateFeed() const
{
    return updater_.hasFeed();
}

void PopoverViewModel::checkForUpdates()
{
    updater_.checkForUpdates();
}

bool PopoverViewModel::hasFailedRecording() const
{
    return appState_.hasFailedRecording();
}

bool PopoverViewModel::isRetryingRecording() const
{
    return appState_.isRetryingRecording();
}

QString PopoverViewModel::retryRecordingText() const
{
    // The label follows AppState's retry flag, which failedRecordingChanged reports.
    return isRetryingRecording() ? QStringLiteral("Retrying…") : QStringLiteral("Retry");
}

void PopoverViewModel::retryFailedRecording()
{
    (void)appState_.retryFailedRecording();
}

} // namespace pallex
