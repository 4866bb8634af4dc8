// SPDX-License-Identifier: MIT
#include "app/transcription/TranscriptionService.h"
#include "app/support/TemporaryDirectory.h"
#include "app/transcription/FailedRecordings.h"
#include "app/transcription/ParakeetActor.h"
#include "app/transcription/TranscriptionError.h"
#include "engine/models/CheckpointDownload.h"
#include "engine/models/HubDownloadError.h"
#include "engine/models/ModelCache.h"
#include "fakes/FakeAudioRecorder.h"
#include "fakes/FakeMicrophonePermission.h"
#include "fakes/FakeSpeechEngineHost.h"
#include "fakes/LogCapture.h"
#include "fakes/MainLoopWait.h"
#include "support/TempDir.h"

#include <QElapsedTimer>

#include <gtest/gtest.h>

#include <regex>

using namespace pallex;
using namespace pallex::test;
using namespace std::chrono_literals;

namespace {

// Short name for the system channel; countMatching and log.count filter on it, so lines sent to
// any other channel never count.
constexpr auto sys = Log::Channel::systemLog;

// Runs an operation on the main loop to its end; the error it threw, if any.
template <class T> struct Outcome {
    // Set only when the awaited task returned a value; it stays empty when the task threw.
    std::optional<T> value;
    // Holds the exception when the task threw; kindOf and descriptionOf rethrow it to read the
    // TranscriptionError inside.
    std::exception_ptr error;
    // Written last by collect, after value or error, so a caller that polls it and sees true can
    // read either.
    bool done = false;
};

// Awaits the task and writes its result or exception into outcome, which must outlive the
// coroutine. Callers keep the returned Task in a local (collector, firstStop, loading) while they
// poll outcome.done, and that lets a test start an operation and act while it is still running.
template <class T> Task<void> collect(Task<T> task, Outcome<T> &outcome)
{
    // Catches every exception type, not only TranscriptionError, so a failing task ends in
    // outcome.error instead of leaving the coroutine.
    try {
        // The compile-time branch is needed because a void task gives nothing to assign; for
        // Outcome<void> the value is never written.
        if constexpr (std::is_void_v<T>)
            co_await task;
        else
            outcome.value = co_await task;
    } catch (...) {
        outcome.error = std::current_exception();
    }
    // Reached on both paths, so a task that threw still ends the wait in run or waitUntil.
    outcome.done = true;
}

// std::optional<void> is not a valid type, so the void outcome keeps an optional<bool> placeholder
// that collect leaves empty.
template <> struct Outcome<void> {
    std::optional<bool> value;
    std::exception_ptr error;
    bool done = false;
};

// Starts the task through collect and spins the main loop with waitUntil until done or until the
// limit (5 s by default) passes. If the limit passes, the EXPECT marks the test failed but the
// outcome is still returned with done false, so later assertions report on an empty value and
// error.
template <class T> Outcome<T> run(Task<T> task, std::chrono::milliseconds limit = 5s)
{
    Outcome<T> outcome;
    // Held in a local so the coroutine stays alive until run returns.
    auto collector = collect(std::move(task), outcome);
    EXPECT_TRUE(waitUntil([&] { return outcome.done; }, limit)) << "the operation did not end";
    return outcome;
}

// Rethrows the stored exception to read its kind. Callers first check that error is set; an
// exception of another type is not caught here and propagates out of the helper.
TranscriptionError::Kind kindOf(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const TranscriptionError &e) {
        return e.kind();
    }
}

// Same pattern as kindOf, for the user-facing message, for example "Transcription failed: No audio
// server".
QString descriptionOf(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const TranscriptionError &e) {
        return e.localizedDescription();
    }
}

// Points $XDG_STATE_HOME at a private folder while it lives, so that kept recordings
// stay out of the user's own.
struct PrivateStateHome {
    // Declared as a member so the folder exists for the whole life of the object; it is destroyed
    // only after the destructor body has restored the variable.
    TempDir dir;
    // Empty when the variable was unset at construction, so the destructor removes it instead of
    // setting an empty value.
    std::optional<std::string> previous;
    PrivateStateHome()
    {
        if (const char *value = std::getenv("XDG_STATE_HOME"))
            previous = value;
        // The final argument 1 overwrites any value already present.
        setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
    }
    ~PrivateStateHome()
    {
        if (previous)
            setenv("XDG_STATE_HOME", previous->c_str(), 1);
        else
            unsetenv("XDG_STATE_HOME");
    }
};

// Builds a TranscriptionService from fakes and keeps raw pointers to the host and permission so
// tests can script them after ownership has moved into the service. stateHome is declared first,
// so the private state folder is in place before the service is built and is restored only after
// the service is destroyed, because members are destroyed in reverse order.
struct ServiceHarness {
    PrivateStateHome stateHome;
    // Non-owning; it points into the service and is valid only while service lives.
    FakeSpeechEngineHost *host;
    FakeMicrophonePermission *permission;
    FakeAudioRecorderFactory recorders;
    std::unique_ptr<TranscriptionService> service;

    ServiceHarness()
    {
        // The pointers are taken before the unique_ptrs are moved into the service, because after
        // the move these locals are empty.
        auto h = std::make_unique<FakeSpeechEngineHost>();
        auto p = std::make_unique<FakeMicrophonePermission>();
        host = h.get();
        permission = p.get();
        // By default the engine counts as loaded; tests that exercise loading set this back to
        // false before acting.
        host->initialized = true;
        service = std::make_unique<TranscriptionService>(std::move(h), std::move(p), recorders.function());
    }
    // Removes each file a fake recorder created. std::filesystem::remove returns false for a path
    // that is already gone, so files the service deleted cause no error.
    ~ServiceHarness()
    {
        for (const auto &file : recorders.files)
            std::filesystem::remove(file);
    }
};

// Counts system-channel lines whose whole text matches the pattern. regex_match needs the full
// line to match, which is why patterns such as ".*Recording was short.*" carry ".*" at both ends.
// Each match adds the bool true, that is 1.
int countMatching(const LogCapture &log, const std::string &pattern)
{
    const std::regex re(pattern);
    int n = 0;
    for (const auto &line : log.lines)
        n += line.channel == sys && std::regex_match(line.text, re);
    return n;
}

} // namespace

// Status 1 and 2 are refused even though the fake would grant a request, and they log the "silent"
// line. Status 0 leads to a request that the fake refuses, and the "denied by user" line is
// logged.
TEST(TranscriptionServiceTest, RefusedPermissionFailsBeforeAnyFileExists)
{
    struct Case {
        int status;
        bool grants;
        const char *line;
    };
    for (const Case &c :
        { Case { 1, true, "[Pallex] ✗ Microphone permission DENIED - recording will be silent!" },
            Case { 2, true, "[Pallex] ✗ Microphone permission DENIED - recording will be silent!" },
            Case { 0, false, "[Pallex] ✗ Microphone permission denied by user" } }) {
        // A fresh harness and log capture for each case, so counts and fake state never carry over
        // between cases.
        ServiceHarness h;
        LogCapture log;
        h.permission->status = c.status;
        h.permission->grants = c.grants;
        auto outcome = run(h.service->startRecording());
        ASSERT_TRUE(outcome.error) << c.status;
        EXPECT_EQ(kindOf(outcome.error), TranscriptionError::Kind::microphonePermissionDenied);
        EXPECT_TRUE(log.logged(c.line)) << c.status;
        EXPECT_TRUE(log.logged("[Pallex] Microphone permission status: " + std::to_string(c.status)));
        // No recorder was created and no recording location was set: the refusal comes before any
        // file exists.
        EXPECT_EQ(h.recorders.calls, 0);
        EXPECT_FALSE(h.service->recordingURL());
    }
}

// Status 0 makes the service ask once; the request succeeds, and then the unloaded engine stops
// the start with modelsNotLoaded.
TEST(TranscriptionServiceTest, GrantedRequestAndUnloadedModels)
{
    ServiceHarness h;
    LogCapture log;
    h.permission->status = 0;
    h.host->initialized = false;
    auto outcome = run(h.service->startRecording());
    EXPECT_EQ(h.permission->requests, 1);
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(kindOf(outcome.error), TranscriptionError::Kind::modelsNotLoaded);
    EXPECT_TRUE(log.logged("[Pallex] Model loaded check: false"));
    EXPECT_TRUE(log.logged("[Pallex] ERROR: Models not loaded!"));
    EXPECT_EQ(h.recorders.calls, 0);
    EXPECT_FALSE(h.service->recordingURL());
}

TEST(TranscriptionServiceTest, StartRetriesThreeTimesThenNamesTheLastCreationError)
{
    using Script = FakeRecorderScript;
    {
        ServiceHarness h;
        LogCapture log;
        // Every prepare fails, so each of the three attempts logs a retry line and the start ends
        // with audioSetupFailed.
        h.recorders.defaultScript.prepares = false;
        auto outcome = run(h.service->startRecording());
        ASSERT_TRUE(outcome.error);
        EXPECT_EQ(kindOf(outcome.error), TranscriptionError::Kind::audioSetupFailed);
        for (int attempt = 1; attempt <= 3; ++attempt)
            EXPECT_TRUE(
                log.logged("[Pallex] Preparing to record (attempt " + std::to_string(attempt) + ")..."));
        EXPECT_EQ(log.count(sys, "[Pallex] prepareToRecord failed, retrying..."), 3);
        EXPECT_TRUE(log.logged("[Pallex] ✗ Failed to start recording after 3 attempts"));
        ASSERT_TRUE(h.service->recordingURL());
        const auto name = h.service->recordingURL()->filename().string();
        // The name carries a 36-character UUID in uppercase hex with hyphens.
        EXPECT_TRUE(std::regex_match(name, std::regex("pallex_recording_[0-9A-F-]{36}\\.wav"))) << name;
        // The failed start still leaves the location set, in the user temporary directory, but the
        // loop below shows its file was removed.
        EXPECT_EQ(h.service->recordingURL()->parent_path(), userTemporaryDirectory());
        // What the failed attempts wrote is gone.
        EXPECT_FALSE(std::filesystem::exists(*h.service->recordingURL()));
    }
    {
        ServiceHarness h;
        LogCapture log;
        Script refuses;
        refuses.records = false;
        Script stopsAtOnce;
        stopsAtOnce.keepsRecording = false;
        Script cannotCreate;
        cannotCreate.creationError = "No audio server";
        // One script per attempt, in order: attempt 1 gets false from record(), attempt 2 stops at
        // once, and attempt 3 cannot create the recorder. The log lines below show the same order.
        h.recorders.scripts = { refuses, stopsAtOnce, cannotCreate };
        auto outcome = run(h.service->startRecording());
        ASSERT_TRUE(outcome.error);
        // The last attempt's creation error decides the result: transcriptionFailed, carrying its
        // message, rather than audioSetupFailed.
        EXPECT_EQ(kindOf(outcome.error), TranscriptionError::Kind::transcriptionFailed);
        EXPECT_EQ(descriptionOf(outcome.error), "Transcription failed: No audio server");
        EXPECT_TRUE(log.logged("[Pallex] record() returned false, retrying..."));
        EXPECT_TRUE(log.logged("[Pallex] Recording stopped unexpectedly, retrying..."));
        EXPECT_TRUE(log.logged("[Pallex] AVAudioRecorder error on attempt 3: No audio server"));
    }
}

TEST(TranscriptionServiceTest, ShortPressIsHeldToTheMinimumCapture)
{
    ServiceHarness h;
    h.host->outcomes = { FakeSpeechEngineHost::Outcome::text_("hi") };
    LogCapture log;
    // The start ends before the timer starts, so the elapsed time below measures the stop alone.
    ASSERT_FALSE(run(h.service->startRecording()).error);
    QElapsedTimer sinceStart;
    sinceStart.start();
    auto outcome = run(h.service->stopRecording());
    EXPECT_GE(sinceStart.elapsed(), 300); // verified start was at least 50 ms before
    EXPECT_EQ(outcome.value, QStringLiteral("hi"));
    // Exactly one hold message is logged for the short press.
    EXPECT_EQ(
        countMatching(
            log, "\\[Pallex\\] Recording was short \\(\\d+ms\\), holding for \\d+ms to capture enough audio"),
        1);
    EXPECT_TRUE(log.logged("[Pallex] Recording stopped (finalized=true)"));
    EXPECT_TRUE(log.logged("[Pallex] Recording file size: 1000 bytes"));

    // A long enough recording is not held.
    h.host->outcomes = { FakeSpeechEngineHost::Outcome::text_("hi") };
    ASSERT_FALSE(run(h.service->startRecording()).error);
    // 400 ms is longer than the minimum capture, so this stop is not held.
    spinFor(400ms);
    // Cleared so that only lines from the second stop are counted.
    log.lines.clear();
    run(h.service->stopRecording());
    EXPECT_EQ(countMatching(log, ".*Recording was short.*"), 0);
}

TEST(TranscriptionServiceTest, FlushWaitEndsWithTheFirstOfFinishErrorAndTimeout)
{
    using Finish = FakeRecorderScript::Finish;
    // never: the recorder never reports that it has finished, so the stop waits out a timeout.
    // encodeError: the recorder reports an error instead. In both cases the flush counts as not
    // finalized.
    for (Finish finish : { Finish::never, Finish::encodeError }) {
        ServiceHarness h;
        h.recorders.defaultScript.finish = finish;
        h.host->outcomes = { FakeSpeechEngineHost::Outcome::text_("text") };
        LogCapture log;
        ASSERT_FALSE(run(h.service->startRecording()).error);
        // Long enough to skip the short-press hold, so the elapsed time below comes from the flush
        // wait alone.
        spinFor(400ms);
        QElapsedTimer stopping;
        stopping.start();
        auto outcome = run(h.service->stopRecording());
        EXPECT_TRUE(log.logged("[Pallex] Recording stopped (finalized=false)"));
        if (finish == Finish::never)
            EXPECT_GE(stopping.elapsed(), 340);
        else
            EXPECT_TRUE(log.logged("[Pallex] AVAudioRecorder encode error: disk full"));
        // A false flush does not prevent the transcription.
        EXPECT_EQ(outcome.value, QStringLiteral("text"));
        // Exactly one transcription call, with no retry.
        EXPECT_EQ(h.host->files.size(), 1u);
    }
}

// A stop with no recorder and no location returns an empty string rather than an error, and the
// engine is never called.
TEST(TranscriptionServiceTest, StopWithoutRecordingOrLocation)
{
    ServiceHarness h;
    LogCapture log;
    auto outcome = run(h.service->stopRecording());
    EXPECT_EQ(outcome.value, QString());
    EXPECT_TRUE(log.logged("[Pallex] No active AVAudioRecorder when stop was requested"));
    EXPECT_TRUE(log.logged("[Pallex] No recording to transcribe"));
    EXPECT_TRUE(h.host->files.empty());
}

TEST(TranscriptionServiceTest, TranscriptionRetriesAndUselessResults)
{
    using O = FakeSpeechEngineHost::Outcome;
    // outcomes are scripted engine results, used in order. calls is the expected number of engine
    // calls. The three line counts are for error, useless and retry messages. kept says whether
    // the audio is moved to the failed-recordings folder.
    struct Case {
        std::vector<O> outcomes;
        QString result;
        std::size_t calls;
        int errorLines;
        int uselessLines;
        int retryLines;
        bool kept;
    };
    // Worked case 1: three "  ..\n" results are each useless, so 3 calls, 3 useless lines and 2
    // retry lines, since a retry is logged only between attempts. The result is empty and the file
    // is kept. Case 3: "...." is not useless, so the first attempt wins.
    const std::vector<Case> cases = {
        { { O::text_("  ..\n"), O::text_("  ..\n"), O::text_("  ..\n") }, "", 3, 0, 3, 2, true },
        { { O::text_(" Hello.") }, " Hello.", 1, 0, 0, 0, false },
        { { O::text_("....") }, "....", 1, 0, 0, 0, false },
        { { O::text_(""), O::text_("word") }, "word", 2, 0, 1, 1, false },
        { { O::error("boom"), O::error("boom"), O::text_("word") }, "word", 3, 2, 0, 2, false },
        { { O::error("boom"), O::error("boom"), O::error("boom") }, "", 3, 3, 0, 2, true },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(i);
        ServiceHarness h;
        h.host->outcomes.assign(c.outcomes.begin(), c.outcomes.end());
        ASSERT_FALSE(run(h.service->startRecording()).error);
        // 360 ms clears the minimum capture, so the stop does not hold.
        spinFor(360ms);
        // Copied before the stop, because the service clears its recording location once
        // transcription is complete.
        const auto file = *h.service->recordingURL();
        // Created after the start, so only lines from the stop are counted.
        LogCapture log;
        auto outcome = run(h.service->stopRecording());
        EXPECT_EQ(outcome.value, c.result);
        EXPECT_EQ(h.service->currentTranscript(), c.result);
        EXPECT_EQ(h.host->files.size(), c.calls);
        EXPECT_EQ(countMatching(log, "\\[Pallex\\] Transcription error on attempt \\d: boom"), c.errorLines);
        EXPECT_EQ(
            countMatching(log, "\\[Pallex\\] Transcription attempt \\d returned empty/useless \\('.*'\\)"),
            c.uselessLines);
        EXPECT_EQ(log.count(sys, "[Pallex] Retrying transcription..."), c.retryLines);
        // A failed recording is kept where the user finds it.
        const auto keptAt = *FailedRecordings::folder() / file.filename();
        // The original is gone in every case: it is either deleted or moved.
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_EQ(std::filesystem::exists(keptAt), c.kept);
        EXPECT_EQ(
            log.logged("[Pallex] ⚠️ WARNING: Transcription failed after 3 attempts! Audio file kept at: "
                + keptAt.string()),
            c.kept);
        EXPECT_TRUE(log.logged("[Pallex] Transcription complete"));
        EXPECT_FALSE(h.service->recordingURL());
    }
    // The text itself reaches the log only when asked for.
    for (bool shows : { false, true }) {
        ServiceHarness h;
        h.host->outcomes = { O::text_(" Hello.") };
        ASSERT_FALSE(run(h.service->startRecording()).error);
        LogCapture log;
        Log::setShowsTranscripts(shows);
        run(h.service->stopRecording());
        Log::setShowsTranscripts(false);
        // length=7 counts the leading space of " Hello.".
        EXPECT_EQ(log.logged("[Pallex] Transcription succeeded on attempt 1 (length=7): ' Hello.'"), shows);
        EXPECT_EQ(log.logged("[Pallex] Transcription succeeded on attempt 1 (length=7)"), !shows);
    }
}

// Checks that a stop still running does not touch a recording started during it: each press gets
// its own file and recorder, and each stop transcribes only its own file.
TEST(TranscriptionServiceTest, APressDuringTheStopOfTheLastRecordingGetsItsOwnFileAndRecorder)
{
    ServiceHarness h;
    using O = FakeSpeechEngineHost::Outcome;
    h.host->outcomes = { O::text_("first"), O::text_("second") };
    ASSERT_FALSE(run(h.service->startRecording()).error);
    const auto firstFile = *h.service->recordingURL();
    auto *firstRecorder = h.recorders.last;

    // The first stop holds for the minimum capture; the next press comes meanwhile.
    Outcome<QString> first;
    // Not awaited: the first stop begins its minimum-capture hold, and the second start runs while
    // it waits.
    auto firstStop = collect(h.service->stopRecording(), first);
    ASSERT_FALSE(run(h.service->startRecording()).error);
    const auto secondFile = *h.service->recordingURL();
    auto *secondRecorder = h.recorders.last;
    ASSERT_NE(firstFile, secondFile);
    ASSERT_TRUE(waitUntil([&] { return first.done; }));
    EXPECT_EQ(first.value, QStringLiteral("first"));
    ASSERT_EQ(h.host->files.size(), 1u);
    EXPECT_EQ(h.host->files[0], firstFile);
    // The first stop acted on its own recorder only, so the second recorder has no stop call.
    EXPECT_EQ(secondRecorder->stopCalls, 0) << "the first stop stopped the second recording";
    // Once the first stop has finished, the service still points at the second recording.
    EXPECT_EQ(h.service->recordingURL(), secondFile);

    // Lets the second recording pass the minimum capture before it is stopped.
    spinFor(400ms);
    EXPECT_EQ(run(h.service->stopRecording()).value, QStringLiteral("second"));
    ASSERT_EQ(h.host->files.size(), 2u);
    EXPECT_EQ(h.host->files[1], secondFile);
    EXPECT_FALSE(std::filesystem::exists(firstFile));
    EXPECT_FALSE(std::filesystem::exists(secondFile));
    (void)firstRecorder;
}

// A press while the model is still loading is accepted and records. A load that fails afterwards
// sets an unavailable reason that refuses the next press.
TEST(TranscriptionServiceTest, RecordsWhileTheModelLoadsAndRefusesAfterAFailedLoad)
{
    ServiceHarness h;
    h.host->initialized = false;
    // The fake's initialize waits until the test resumes the matching entry in pendingInitialize.
    h.host->holdInitialize = true;
    h.permission->status = 0; // no pre-warm
    LogCapture log;
    Outcome<void> load;
    // Kept pending in the background; while it is pending, no unavailable reason is reported.
    auto loading = collect(h.service->initialize(false), load);
    EXPECT_FALSE(h.service->modelUnavailableReason());
    ASSERT_FALSE(run(h.service->startRecording()).error) << "a press while the model loads records";
    EXPECT_TRUE(log.logged("[Pallex] Model loaded check: false"));
    // The loaded check logs false, but the not-loaded error path is not taken.
    EXPECT_FALSE(log.logged("[Pallex] ERROR: Models not loaded!"));
    spinFor(400ms);
    h.host->outcomes = { FakeSpeechEngineHost::Outcome::text_("loaded later") };
    Outcome<QString> stopped;
    auto stopping = collect(h.service->stopRecording(), stopped);

    // Failing the held load with an exception lets both the load and the waiting stop finish.
    h.host->pendingInitialize[0].resume(std::make_exception_ptr(std::runtime_error("offline")));
    ASSERT_TRUE(waitUntil([&] { return load.done && stopped.done; }));
    EXPECT_EQ(stopped.value, QStringLiteral("loaded later"));
    // After the failed load, a reason is set, and the next press is refused with modelsNotLoaded.
    EXPECT_EQ(h.service->modelUnavailableReason(), TranscriptionService::initializationErrorText);
    auto refused = run(h.service->startRecording());
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(kindOf(refused.error), TranscriptionError::Kind::modelsNotLoaded);
}

TEST(TranscriptionServiceTest, FailedRecordingsKeepTheNewestTwentyAndTheNewestCanBeRetried)
{
    PrivateStateHome stateHome;
    TempDir recordings;
    // Starting an hour back and adding i seconds gives each file a strictly later write time, so
    // age order matches index order.
    const auto start = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
    std::vector<std::filesystem::path> kept;
    // 23 files, named 100 to 122, each kept in turn; keep moves the file, so the source is gone
    // afterwards.
    for (int i = 0; i < 23; ++i) {
        const auto file = recordings / ("pallex_recording_" + std::to_string(100 + i) + ".wav");
        writeFile(file, "RIFF");
        std::filesystem::last_write_time(file, start + std::chrono::seconds(i));
        kept.push_back(FailedRecordings::keep(file));
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    const auto folder = *FailedRecordings::folder();
    EXPECT_EQ(folder, stateHome.dir.path() / "pallex" / "failed-recordings");
    // Only the owner may read, write or enter the folder.
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_all);
    std::size_t count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator(folder))
        ++count;
    // 23 kept minus 20 retained means the three oldest, kept[0] to kept[2], were removed; kept[3]
    // is the oldest left.
    EXPECT_EQ(count, 20u);
    EXPECT_FALSE(std::filesystem::exists(kept[2]));
    EXPECT_TRUE(std::filesystem::exists(kept[3]));
    EXPECT_EQ(FailedRecordings::newest(), kept.back());
    // Keeping a recording that is already there leaves it in place.
    EXPECT_EQ(FailedRecordings::keep(kept.back()), kept.back());

    // Retry: the newest is transcribed again and goes once it has given text.
    auto host = std::make_unique<FakeSpeechEngineHost>();
    auto *engine = host.get();
    engine->initialized = true;
    FakeAudioRecorderFactory recorders;
    // A second service, built without the harness, that reads the same folder through this test's
    // private state home.
    TranscriptionService service(
        std::move(host), std::make_unique<FakeMicrophonePermission>(), recorders.function());
    EXPECT_EQ(service.newestFailedRecording(), kept.back());
    engine->outcomes = { FakeSpeechEngineHost::Outcome::text_("again") };
    EXPECT_EQ(run(service.retryFailedRecording()).value, QStringLiteral("again"));
    EXPECT_FALSE(std::filesystem::exists(kept.back()));
    // After a successful retry the newest file is removed, so the second newest takes its place.
    EXPECT_EQ(service.newestFailedRecording(), kept[kept.size() - 2]);
}

TEST(TranscriptionServiceTest, UselessRule)
{
    // Every sample treated as useless is empty or only whitespace, or one to three dots with
    // surrounding whitespace.
    for (const char *text : { "", " ", ".", "..", "...", "  ..\n", "\t...\n" })
        EXPECT_TRUE(TranscriptionService::isUseless(QString::fromUtf8(text))) << text;
    // Four dots, dots separated by spaces, or any letter are not useless.
    for (const char *text : { "....", "a", " . .", ". a" })
        EXPECT_FALSE(TranscriptionService::isUseless(QString::fromUtf8(text))) << text;
}

// Walks the load states: a forced load that fails, a retry that succeeds, and a cached load that
// is not forced.
TEST(TranscriptionServiceTest, ModelLoadStatesAndRetry)
{
    ServiceHarness h;
    h.host->initialized = false;
    // The fake cache reports the models as present, yet the forced load still announces a
    // download.
    h.host->present = true;
    h.host->holdInitialize = true;
    h.permission->status = 0; // keeps the pre-warm from recording
    LogCapture log;

    // A forced load announces a download even with a full cache; it fails.
    Outcome<void> forced;
    auto first = collect(h.service->initialize(true), forced);
    EXPECT_TRUE(log.logged("[Pallex] Models not cached, will download"));
    EXPECT_TRUE(h.service->isDownloading());
    // The held initialize is the only pending load.
    ASSERT_EQ(h.host->pendingInitialize.size(), 1u);
    h.host->pendingInitialize[0].resume(std::make_exception_ptr(std::runtime_error("network down")));
    ASSERT_TRUE(waitUntil([&] { return forced.done; }));
    EXPECT_TRUE(log.logged("[Pallex] Failed to initialize: network down"));
    EXPECT_FALSE(h.service->isDownloading());
    EXPECT_FALSE(h.service->isModelLoaded());
    EXPECT_EQ(h.service->initializationError(), TranscriptionService::initializationErrorText);
    EXPECT_EQ(
        h.service->initializationErrorValue().toString(), TranscriptionService::initializationErrorText);
    EXPECT_EQ(h.service->initializationErrorDetail(), "network down");

    // Retry clears the message at its start, runs the normal start (no forced
    // download) and ends loaded.
    h.service->retry();
    EXPECT_FALSE(h.service->initializationError());
    EXPECT_TRUE(h.service->initializationErrorValue().isNull());
    ASSERT_EQ(h.host->pendingInitialize.size(), 2u);
    // initializeCalls records the force flag of each call: first forced, then normal.
    EXPECT_EQ(h.host->initializeCalls, (std::vector<bool> { true, false }));
    // Resuming with nullptr completes the held load without an error.
    h.host->pendingInitialize[1].resume(nullptr);
    ASSERT_TRUE(waitUntil([&] { return h.service->isModelLoaded(); }));
    EXPECT_FALSE(h.service->isDownloading());
    EXPECT_TRUE(log.logged("[Pallex] Models loaded successfully! isModelLoaded=true"));
    // After a successful load the service attempts a pre-warm, which is skipped because of status
    // 0, so no recorder is created.
    ASSERT_TRUE(waitUntil([&] {
        return log.logged("[Pallex] Skipping audio pre-warm - mic permission not yet granted (status: 0)");
    }));
    EXPECT_EQ(h.recorders.calls, 0);

    // A cached, not forced load does not announce a download.
    log.lines.clear();
    // Not held any more, so run can wait for this load to finish.
    h.host->holdInitialize = false;
    run(h.service->initialize(false));
    EXPECT_TRUE(log.logged("[Pallex] Models cached, loading from disk"));
    EXPECT_FALSE(log.logged("[Pallex] Models not cached, will download"));
}

TEST(TranscriptionServiceTest, ReleasesTheModelAfterIdleAndAPressRecordsAtOnceWhileItLoadsAgain)
{
    ServiceHarness h;
    h.host->initialized = false;
    h.host->serialLoads = true;
    h.permission->status = 0; // keeps the pre-warm from recording
    LogCapture log;
    ASSERT_FALSE(run(h.service->initialize(false)).error);
    ASSERT_TRUE(h.service->isModelLoaded());

    // Kept by default.
    EXPECT_EQ(h.service->releaseModelAfter(), 0ms);
    spinFor(200ms);
    EXPECT_EQ(h.host->releaseCalls, 0);

    // Released once idle for the time set; it still counts as loaded, and a press is
    // not refused.
    h.service->setReleaseModelAfter(100ms);
    ASSERT_TRUE(waitUntil([&] { return h.host->releaseCalls == 1; }));
    // The log shows whole seconds, so 100 ms appears as "0 s".
    EXPECT_TRUE(log.logged("[Pallex] Releasing the speech model after 0 s without dictation"));
    EXPECT_TRUE(h.service->isModelReleased());
    // A released model still counts as loaded, and no unavailable reason is given, so presses are
    // not refused.
    EXPECT_TRUE(h.service->isModelLoaded());
    EXPECT_FALSE(h.service->modelUnavailableReason());
    spinFor(250ms);
    EXPECT_EQ(h.host->releaseCalls, 1) << "released once";

    // A press records at once while the model loads again; the text waits for the load.
    h.host->holdInitialize = true;
    // The 1 s limit checks that the start returns without waiting for the held reload.
    ASSERT_FALSE(run(h.service->startRecording(), 1s).error) << "the press records without waiting";
    // The reload is a second normal, not forced, initialize call.
    EXPECT_EQ(h.host->initializeCalls, (std::vector<bool> { false, false }));
    EXPECT_TRUE(h.service->isReloadingModel());
    EXPECT_TRUE(log.logged("[Pallex] Loading the released speech model again"));
    // No release happens while a recording is running, even past the idle time.
    spinFor(400ms); // the recording itself: no release meanwhile
    EXPECT_EQ(h.host->releaseCalls, 1);
    h.host->outcomes = { FakeSpeechEngineHost::Outcome::text_("after the reload") };
    Outcome<QString> stopped;
    auto stopping = collect(h.service->stopRecording(), stopped);
    spinFor(500ms);
    // After 500 ms the stop is still pending because the reload it needs is still held.
    EXPECT_FALSE(stopped.done) << "the text waits for the model";
    ASSERT_EQ(h.host->pendingInitialize.size(), 1u);
    h.host->pendingInitialize[0].resume(nullptr);
    ASSERT_TRUE(waitUntil([&] { return stopped.done; }));
    EXPECT_EQ(stopped.value, QStringLiteral("after the reload"));
    EXPECT_FALSE(h.service->isReloadingModel());
    EXPECT_FALSE(h.service->isModelReleased());

    // Idle again after the dictation: released again; switched off, it stays.
    ASSERT_TRUE(waitUntil([&] { return h.host->releaseCalls == 2; }));
    h.host->holdInitialize = false;
    h.host->outcomes = { FakeSpeechEngineHost::Outcome::text_("again") };
    ASSERT_FALSE(run(h.service->startRecording()).error);
    spinFor(400ms);
    EXPECT_EQ(run(h.service->stopRecording()).value, QStringLiteral("again"));
    // Setting 0 ms turns release off: 300 ms later there is no third release, and the engine stays
    // initialized.
    h.service->setReleaseModelAfter(0ms);
    spinFor(300ms);
    EXPECT_EQ(h.host->releaseCalls, 2);
    EXPECT_TRUE(h.host->initialized);
}

// After a release, the press records at once, and the reload is held and then failed.
TEST(TranscriptionServiceTest, AFailedReloadOfTheReleasedModelSaysSoAndRefusesTheNextPress)
{
    ServiceHarness h;
    h.permission->status = 0;
    ASSERT_FALSE(run(h.service->initialize(false)).error);
    h.service->setReleaseModelAfter(50ms);
    ASSERT_TRUE(waitUntil([&] { return h.host->releaseCalls == 1; }));
    h.host->holdInitialize = true;
    ASSERT_FALSE(run(h.service->startRecording()).error);
    ASSERT_EQ(h.host->pendingInitialize.size(), 1u);
    h.host->pendingInitialize[0].resume(
        std::make_exception_ptr(std::runtime_error("the model folder is gone")));
    // Waits for the reload to end; the failure leaves the model not loaded, with a reason and its
    // detail.
    ASSERT_TRUE(waitUntil([&] { return !h.service->isReloadingModel(); }));
    EXPECT_FALSE(h.service->isModelLoaded());
    EXPECT_EQ(h.service->modelUnavailableReason(), TranscriptionService::initializationErrorText);
    EXPECT_EQ(h.service->initializationErrorDetail(), "the model folder is gone");
    spinFor(400ms);
    // The stop's transcription fails; its result does not matter, only that the next press is
    // refused.
    h.host->outcomes = { FakeSpeechEngineHost::Outcome::error("models not loaded") };
    (void)run(h.service->stopRecording());
    auto refused = run(h.service->startRecording());
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(kindOf(refused.error), TranscriptionError::Kind::modelsNotLoaded);
}

TEST(TranscriptionServiceTest, FailedLoadSaysWhatFailedAndItsCause)
{
    const korvane::Error offline { "HttpClient", 6,
        "Couldn't resolve host name: Could not resolve host: hub" };
    // error is what the engine throws; message and detail are what the service is expected to
    // show. An empty detail means the detail equals the error's own description.
    const struct {
        korvane::Error error;
        QString message;
        QString detail;
    } cases[] = {
        { korvane::ModelCache::noModelError(korvane::Repo::parakeet, "/m/parakeet-tdt-0.6b-v3", offline),
            TranscriptionService::noConnectionText, QString::fromStdString(offline.description) },
        { korvane::HubDownloadError::rateLimited(429, "Rate limited while listing files"),
            TranscriptionService::serviceRefusedText,
            "Hugging Face rate limit encountered: Rate limited while listing files" },
        { korvane::CheckpointDownload::Error::insufficientSpace("/m", 5'000'000'000, 1'000'000'000),
            TranscriptionService::insufficientSpaceText, {} },
        { korvane::CheckpointDownload::Error::verificationFailed("has 3 bytes, the service lists 4"),
            TranscriptionService::damagedDownloadText, {} },
        { { "AsrModelsError", 2, "Failed to load ASR models: bad vocabulary" },
            TranscriptionService::initializationErrorText, "Failed to load ASR models: bad vocabulary" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error.description);
        ServiceHarness h;
        h.host->initialized = false;
        h.host->holdInitialize = true;
        h.permission->status = 0;
        Outcome<void> done;
        auto load = collect(h.service->initialize(false), done);
        ASSERT_EQ(h.host->pendingInitialize.size(), 1u);
        // Each korvane::Error is wrapped in EngineError, the exception type the held load is
        // failed with.
        h.host->pendingInitialize[0].resume(std::make_exception_ptr(EngineError(c.error)));
        ASSERT_TRUE(waitUntil([&] { return done.done; }));
        EXPECT_EQ(h.service->initializationError(), c.message);
        EXPECT_EQ(h.service->initializationErrorDetail(),
            c.detail.isEmpty() ? QString::fromStdString(c.error.description) : c.detail);
    }
}

TEST(TranscriptionServiceTest, ImportLoadsTheCheckpointOrSaysItCouldNot)
{
    ServiceHarness h;
    h.host->initialized = false;
    h.permission->status = 0;
    // Makes the fake's import fail with this message, which becomes the error detail.
    h.host->initializeError = "Cannot read x.nemo: not a tar archive";
    std::vector<std::pair<bool, bool>> seen; // (downloading, preparing) while it runs
    // Records the (downloading, preparing) pair at each progress signal while the import runs.
    QObject::connect(h.service.get(), &TranscriptionService::downloadProgressChanged,
        [&] { seen.emplace_back(h.service->isDownloading(), h.service->isPreparing()); });
    run(h.service->importCheckpoint("/home/u/x.nemo"));
    EXPECT_EQ(h.host->imported, (std::vector<std::filesystem::path> { "/home/u/x.nemo" }));
    EXPECT_EQ(h.service->initializationError(), TranscriptionService::importFailedText);
    EXPECT_EQ(h.service->initializationErrorDetail(), "Cannot read x.nemo: not a tar archive");
    EXPECT_FALSE(h.service->isModelLoaded());
    EXPECT_FALSE(h.service->isDownloading());
    // At least one signal saw both flags true.
    EXPECT_NE(std::find(seen.begin(), seen.end(), std::make_pair(true, true)), seen.end())
        << "the card shows the import as the preparation of a download";

    // With the message cleared, the next import succeeds and clears the previous error.
    h.host->initializeError.clear();
    run(h.service->importCheckpoint("/home/u/y.nemo"));
    EXPECT_FALSE(h.service->initializationError());
    EXPECT_TRUE(h.service->isModelLoaded());
}

TEST(TranscriptionServiceTest, PrewarmRecordsBrieflyAndRemovesItsFile)
{
    ServiceHarness h;
    LogCapture log;
    run(h.service->prewarmAudioSystem());
    EXPECT_TRUE(log.logged("[Pallex] Pre-warming audio system..."));
    EXPECT_TRUE(log.logged("[Pallex] Audio system pre-warmed successfully"));
    ASSERT_EQ(h.recorders.files.size(), 1u);
    // rfind with start position 0 matching at 0 is a starts-with check on the file name.
    EXPECT_EQ(h.recorders.files[0].filename().string().rfind("pallex_prewarm_", 0), 0u);
    // The pre-warm recorded into a file and removed it again.
    EXPECT_FALSE(std::filesystem::exists(h.recorders.files[0]));
}
