// SPDX-License-Identifier: MIT
// The recorder and the transcription service against the rig's audio server: what the
// virtual microphone hears ends up in the recording, and spoken words come back as
// text from the small trained model.
#include "app/platform/linux/PulseAudioDevices.h"
#include "app/platform/linux/PulseAudioRecorder.h"
#include "app/platform/linux/PulseMicrophonePermission.h"
#include "app/support/PreferenceKeys.h"
#include "app/transcription/FailedRecordings.h"
#include "app/transcription/ParakeetActor.h"
#include "app/transcription/TranscriptionError.h"
#include "app/transcription/TranscriptionService.h"
#include "fakes/FakeSpeechEngineHost.h"
#include "fakes/LogCapture.h"
#include "fakes/MainLoopWait.h"
#include "fakes/PrivateAudioServer.h"
#include "fakes/RigAudio.h"
#include "support/AppStateServices.h"
#include "support/TempDir.h"
#include "support/WordErrors.h"

#include <QProcess>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <sstream>
#include <thread>

using namespace pallex;
using namespace pallex::test;
using namespace std::chrono_literals;

namespace {

// Runs an operation on the main loop to its end.
template <class T> struct Finished {
    std::optional<T> value;
    std::exception_ptr error;
    bool done = false;
};

Task<void> collectStart(Task<void> task, Finished<bool> &out)
{
    try {
        co_await task;
        out.value = true;
    } catch (...) {
        out.error = std::current_exception();
    }
    out.done = true;
}

Task<void> collectStop(Task<QString> task, Finished<QString> &out)
{
    out.value = co_await task;
    out.done = true;
}

Finished<bool> start(TranscriptionService &service)
{
    Finished<bool> out;
    auto task = collectStart(service.startRecording(), out);
    EXPECT_TRUE(waitUntil([&] { return out.done; }, 15s));
    return out;
}

QString stop(TranscriptionService &service)
{
    Finished<QString> out;
    auto task = collectStop(service.stopRecording(), out);
    EXPECT_TRUE(waitUntil([&] { return out.done; }, 60s));
    return out.value.value_or(QStringLiteral("<not finished>"));
}

void run(const std::string &command)
{
    ASSERT_TRUE(runCommand(command)) << command;
}

// A service on the real recorder and permission; the engine is a double whose results
// are all useless, so every recording stays on disk for the test to read.
struct RecorderHarness {
    FakeSpeechEngineHost *host;
    std::unique_ptr<TranscriptionService> service;
    std::vector<std::filesystem::path> kept;

    RecorderHarness()
    {
        auto h = std::make_unique<FakeSpeechEngineHost>();
        host = h.get();
        host->initialized = true;
        service = std::make_unique<TranscriptionService>(
            std::move(h), std::make_unique<PulseMicrophonePermission>(), PulseAudioRecorder::factory());
    }
    ~RecorderHarness()
    {
        for (const auto &file : kept)
            std::filesystem::remove(file);
    }
    // Stops, and yields the recording that was kept (among the failed recordings).
    std::filesystem::path stopAndKeep()
    {
        host->outcomes = { FakeSpeechEngineHost::Outcome::text_(""), FakeSpeechEngineHost::Outcome::text_(""),
            FakeSpeechEngineHost::Outcome::text_("") };
        EXPECT_EQ(stop(*service), QString());
        if (host->files.empty())
            return {};
        kept.push_back(
            FailedRecordings::folder().value_or(std::filesystem::path()) / host->files.back().filename());
        return kept.back();
    }
};

} // namespace

class TranscriptionServiceRigTest : public AudioRigTest { };

TEST_F(TranscriptionServiceRigTest, RecordingHoldsTheSignalFromItsFirstFiftyMilliseconds)
{
    TempDir dir;
    // 50 ms at 700 Hz mark the signal's start; 600 ms at 1 kHz follow.
    const auto signal = dir / "signal.wav";
    run("sox -n -r 44100 -c 1 -b 16 -e signed-integer '" + signal.string()
        + "' synth 0.05 sine 700 vol 0.5 : synth 0.6 sine 1000 vol 0.5");

    RecorderHarness h;
    auto started = start(*h.service);
    ASSERT_TRUE(started.value) << "the recorder did not start";
    auto player = feedMicrophone(signal);
    waitForProcess(*player);
    spinFor(300ms);
    const auto file = h.stopAndKeep();

    const Wav wav = readWav(file);
    EXPECT_EQ(wav.info.samplerate, 44100);
    EXPECT_EQ(wav.info.channels, 1);
    EXPECT_EQ(wav.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    ASSERT_GT(wav.samples.size(), 44100u * 6 / 10);

    // In 10 ms blocks: the 700 Hz marker must be there for (almost) its whole 50 ms,
    // right before the 1 kHz part.
    const std::size_t block = 441;
    int markerBlocks = 0, toneBlocks = 0;
    for (std::size_t at = 0; at + block <= wav.samples.size(); at += block) {
        const double marker = tonePower(wav.samples, at, block, 700);
        const double tone = tonePower(wav.samples, at, block, 1000);
        markerBlocks += marker > 0.01 && marker > 10 * tone;
        toneBlocks += tone > 0.01 && tone > 10 * marker;
    }
    EXPECT_GE(markerBlocks, 4) << "the start of the signal is missing";
    EXPECT_GE(toneBlocks, 58);
    EXPECT_EQ(std::filesystem::status(file.parent_path()).permissions() & std::filesystem::perms::all,
        std::filesystem::perms::owner_all);
}

namespace {

// A microphone that works like a sound card: the audio server receives its audio in
// periods of 20 ms, each when it has been "captured". It is a pipe source of the
// rig's server, made the default source while it exists, that a thread of the test
// fills in real time with silence; mark() hands over one period of a marker signal
// at once (before the next period is due) and returns once the server has taken it
// from the pipe. PulseAudio reads the pipe as soon as there is something in it.
// PipeWire's pulse server reads it only while something records, in blocks of its
// graph's period and in time with its own clock: there the marker is captured up to
// a period (and what waits in the pipe before it) later, and while nothing records a
// period that would pile up in the pipe is dropped, as a sound card drops what nobody
// takes.
class PeriodicMicrophone {
public:
    static constexpr int kPeriodFrames = 882; // 20 ms at 44.1 kHz

    explicit PeriodicMicrophone(const std::filesystem::path &fifo)
    {
        previousDefault_ = commandOutput("pactl get-default-source");
        module_ = commandOutput("pactl load-module module-pipe-source source_name=periodic file='"
            + fifo.string() + "' format=s16le rate=44100 channels=1");
        if (module_.empty())
            return;
        runCommand("pactl set-default-source periodic");
        fd_ = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd_ < 0 || ::fcntl(fd_, F_SETFL, O_NONBLOCK) != 0)
            return;
        writer_ = std::thread([this] {
            const std::vector<short> silence(kPeriodFrames, 0);
            auto due = std::chrono::steady_clock::now();
            std::unique_lock lock(mutex_);
            while (!stopping_) {
                due += std::chrono::milliseconds(20);
                if (wake_.wait_until(lock, due, [this] { return stopping_; }))
                    break;
                if (unread() < 2 * kPeriodBytes)
                    write(silence);
            }
        });
    }
    ~PeriodicMicrophone()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (writer_.joinable())
            writer_.join();
        if (fd_ >= 0)
            ::close(fd_);
        if (!module_.empty()) {
            runCommand("pactl unload-module " + module_);
            runCommand("pactl set-default-source " + previousDefault_);
        }
    }
    bool ready() const { return writer_.joinable(); }
    // One period of the marker, handed to the server now; false when the server has not
    // taken it from the pipe within a second.
    bool mark(const std::vector<short> &marker)
    {
        std::uint64_t markerEnd = 0;
        {
            std::lock_guard lock(mutex_);
            write(marker);
            markerEnd = written_;
        }
        const auto deadline = std::chrono::steady_clock::now() + 1s;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex_);
                if (written_ - unread() >= markerEnd)
                    return true;
            }
            std::this_thread::sleep_for(100us);
        }
        return false;
    }

private:
    static constexpr std::uint64_t kPeriodBytes = kPeriodFrames * sizeof(short);

    // Bytes in the pipe that the server has not read yet.
    std::uint64_t unread() const
    {
        int bytes = 0;
        return ::ioctl(fd_, FIONREAD, &bytes) == 0 ? static_cast<std::uint64_t>(bytes) : 0;
    }
    // Whole or not at all: a period is less than the pipe's atomic write size.
    void write(const std::vector<short> &samples)
    {
        const auto bytes = static_cast<ssize_t>(samples.size() * sizeof(short));
        EXPECT_EQ(::write(fd_, samples.data(), static_cast<std::size_t>(bytes)), bytes);
        written_ += static_cast<std::uint64_t>(bytes);
    }

    std::string module_, previousDefault_;
    int fd_ = -1;
    std::uint64_t written_ = 0; // bytes written into the pipe
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread writer_;
};

} // namespace

TEST_F(TranscriptionServiceRigTest, StopKeepsTheAudioTheServerHadNotDeliveredYet)
{
    // The last period before the stop is captured but still on its way to the recorder
    // when the stop comes: it belongs to the recording.
    TempDir dir;
    PeriodicMicrophone microphone(dir / "microphone");
    ASSERT_TRUE(microphone.ready());
    std::vector<short> marker(PeriodicMicrophone::kPeriodFrames);
    for (std::size_t i = 0; i < marker.size(); ++i)
        marker[i] = static_cast<short>(1000 + i); // no silence, nothing a sound card would make

    RecorderHarness h;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(start(*h.service).value);
        spinFor(500ms);
        ASSERT_TRUE(microphone.mark(marker)) << "round " << round << ": the server does not read the pipe";
        const Wav wav = readWav(h.stopAndKeep());
        ASSERT_GT(wav.samples.size(), marker.size());
        // The whole marker, at the end: at most the next period of silence follows (it
        // may have been due between the marker and the stop), not the 0.3 s the stop
        // waits at most.
        const auto found = std::search(wav.samples.begin(), wav.samples.end(), marker.begin(), marker.end());
        ASSERT_NE(found, wav.samples.end()) << "round " << round << ": the marker is not in the recording";
        EXPECT_LE(wav.samples.end() - (found + static_cast<std::ptrdiff_t>(marker.size())),
            2 * PeriodicMicrophone::kPeriodFrames)
            << "round " << round;
    }
}

TEST_F(TranscriptionServiceRigTest, StopDoesNotWaitLongForASourceThatHoldsItsAudioBack)
{
    // The server's sine generator hands its audio over in long blocks, long after it
    // was "captured": the stop takes what has arrived once its own limit is up, and
    // the file is finalised before the service's flush time-out.
    struct SineSource {
        std::string previous = commandOutput("pactl get-default-source");
        std::string module = commandOutput("pactl load-module module-sine-source source_name=slowsine");
        ~SineSource()
        {
            if (!module.empty())
                runCommand("pactl unload-module " + module);
            runCommand("pactl set-default-source " + previous);
        }
    } sine;
    ASSERT_FALSE(sine.module.empty());
    ASSERT_TRUE(runCommand("pactl set-default-source slowsine"));
    RecorderHarness h;
    LogCapture log;
    ASSERT_TRUE(start(*h.service).value);
    spinFor(500ms);
    const auto file = h.stopAndKeep();
    EXPECT_TRUE(log.logged("[Pallex] Recording stopped (finalized=true)"));
    EXPECT_EQ(readWav(file).info.samplerate, 44100);
}

TEST_F(TranscriptionServiceRigTest, ShortPressStillRecordsTheMinimum)
{
    RecorderHarness h;
    LogCapture log;
    ASSERT_TRUE(start(*h.service).value);
    const auto file = h.stopAndKeep();
    const Wav wav = readWav(file);
    EXPECT_GE(wav.info.frames, static_cast<sf_count_t>(0.35 * 44100 * 0.95));
    EXPECT_TRUE(log.logged("[Pallex] Recording stopped (finalized=true)"));
}

TEST_F(TranscriptionServiceRigTest, FullDiskKeepsThePartialFile)
{
    RecorderHarness h;
    LogCapture log;
    ASSERT_TRUE(start(*h.service).value);
    // From here on no file of this process may grow beyond 20 000 bytes, as on a full
    // disk; the recorder reaches that after about 0.2 s.
    rlimit previous {};
    getrlimit(RLIMIT_FSIZE, &previous);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous;
    limited.rlim_cur = 20000;
    setrlimit(RLIMIT_FSIZE, &limited);
    spinFor(600ms);
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(),
        [](const auto &line) { return line.text.rfind("[Pallex] AVAudioRecorder encode error: ", 0) == 0; }));
    const auto file = h.stopAndKeep();
    EXPECT_TRUE(log.logged("[Pallex] Recording stopped (finalized=false)"));
    const Wav wav = readWav(file);
    EXPECT_EQ(wav.info.samplerate, 44100);
    EXPECT_GT(wav.info.frames, 5000);
    EXPECT_LE(wav.info.frames, 10000);
}

namespace {

// Lower case, letters, digits and apostrophes only: the words as the model writes them.
std::string plainWords(const QString &text)
{
    QString cleaned;
    for (QChar c : text.toLower())
        cleaned += c.isLetterOrNumber() || c == u'\'' ? c : QChar(u' ');
    return cleaned.toStdString();
}

// Word-level edit distance between a reference and a hypothesis.
std::size_t wordErrors(const QString &reference, const QString &hypothesis)
{
    return pallex::test::wordErrors(plainWords(reference), plainWords(hypothesis));
}

} // namespace

TEST_F(TranscriptionServiceRigTest, SpokenSentenceComesBackAsItsTextThroughTheDictationState)
{
    const char *dataHome = std::getenv("XDG_DATA_HOME");
    ASSERT_TRUE(dataHome && *dataHome == '/');
    // The engine's cache in the rig's private data folder holds the small trained model.
    const auto cache = std::filesystem::path(dataHome) / "Korvane" / "Models" / "parakeet-tdt-0.6b-v3";
    std::filesystem::remove_all(cache);
    std::filesystem::create_directories(cache.parent_path());
    std::filesystem::copy(
        std::filesystem::path(PALLEX_TEST_DATA_DIR) / "small-model" / "parakeet-tdt-0.6b-v3", cache,
        std::filesystem::copy_options::recursive);

    TempDir dir;
    // Sentences the model never heard in training, in a voice it never heard, one
    // dictation each. A dictation has silence before and after the words, on which the
    // small model does worse than on bare sentences; these are ones it recognises from
    // a file padded the same way, so that the test measures the chain from the
    // microphone to the text rather than the model.
    const std::vector<QString> sentences = { QStringLiteral("the report is due on august fifteen"),
        QStringLiteral("there is a problem with the number"),
        QStringLiteral("please tell the group about the idea"),
        QStringLiteral("my phone is on the table in the office") };
    std::vector<std::filesystem::path> spoken;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        spoken.push_back(dir / ("spoken" + std::to_string(i) + ".wav"));
        run("espeak-ng -v en-us+m6 -s 172 -w '" + (dir / "raw.wav").string() + "' '"
            + sentences[i].toStdString() + "' && sox '" + (dir / "raw.wav").string()
            + "' -r 44100 -c 1 -b 16 -e signed-integer '" + spoken[i].string() + "'");
    }

    // The dictation state on the real service, as the application builds it; the
    // shortcut's press and release are its startRecording and stopRecording.
    FakeDesktopServices parts;
    parts.store.setString(PreferenceKeys::selectedMicUID, QStringLiteral("system_default"));
    PulseAudioDevices devices;
    auto owned = std::make_unique<TranscriptionService>(
        std::make_unique<PulseMicrophonePermission>(), PulseAudioRecorder::factory());
    TranscriptionService &service = *owned;
    AppState app(parts.services(devices), std::move(owned));

    LogCapture log;
    auto load = service.initialize(false);
    ASSERT_TRUE(waitUntil([&] { return load.isDone(); }, 120s));
    ASSERT_TRUE(service.isModelLoaded()) << "the small model did not load";
    app.setModelLoaded(service.isModelLoaded());
    EXPECT_TRUE(log.logged("[Pallex] Models cached, loading from disk"));
    EXPECT_FALSE(log.printed("[Pallex] Models not found, downloading v3..."));

    std::size_t errors = 0, words = 0;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        auto press = app.startRecording();
        ASSERT_TRUE(waitUntil([&] { return press.isDone(); }, 15s));
        ASSERT_TRUE(app.isRecording());
        const auto file = *service.recordingURL();
        auto speaker = feedMicrophone(spoken[i]);
        waitForProcess(*speaker);
        spinFor(300ms);
        auto release = app.stopRecording();
        ASSERT_TRUE(waitUntil([&] { return release.isDone(); }, 60s));
        const QString text = service.currentTranscript();
        errors += wordErrors(sentences[i], text);
        words += sentences[i].split(u' ').size();
        std::printf("heard: %s\n", text.toUtf8().constData());
        EXPECT_EQ(app.currentTranscript(), text);
        if (!text.isEmpty()) {
            EXPECT_FALSE(std::filesystem::exists(file)) << "a transcribed recording is removed";
        }
    }
    EXPECT_LE(double(errors) / double(words), 0.10) << errors << " errors in " << words << " words";
    EXPECT_EQ(parts.player.played.size(), 2 * sentences.size());
    EXPECT_EQ(parts.player.played.front(), QStringLiteral("Pop"));
    EXPECT_EQ(parts.player.played.back(), QStringLiteral("Blow"));
    std::filesystem::remove_all(cache);
}

TEST_F(TranscriptionServiceRigTest, WithoutAServerStartFailsAndTheNextPressWorksOnceItIsBack)
{
    PrivateAudioServer server;
    ASSERT_TRUE(server.start());
    RecorderHarness h;
    LogCapture log;

    // The server goes away in the middle of a recording: what was captured is kept.
    ASSERT_TRUE(start(*h.service).value);
    spinFor(300ms);
    server.stop();
    ASSERT_TRUE(waitUntil([&] {
        return std::any_of(log.lines.begin(), log.lines.end(), [](const auto &line) {
            return line.text.rfind("[Pallex] AVAudioRecorder encode error: ", 0) == 0;
        });
    }));
    const auto cut = h.stopAndKeep();
    EXPECT_TRUE(log.logged("[Pallex] Recording stopped (finalized=false)"));
    EXPECT_GT(readWav(cut).info.frames, 44100 / 10);

    // No server: three attempts, then the error.
    log.lines.clear();
    auto failed = start(*h.service);
    ASSERT_TRUE(failed.error);
    try {
        std::rethrow_exception(failed.error);
    } catch (const TranscriptionError &error) {
        EXPECT_EQ(error.localizedDescription(), QStringLiteral("Failed to set up audio capture"));
    }
    EXPECT_EQ(log.count(Log::Channel::systemLog, "[Pallex] prepareToRecord failed, retrying..."), 3);
    EXPECT_TRUE(log.logged("[Pallex] ✗ Failed to start recording after 3 attempts"));

    // The server is back: the next press records.
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(start(*h.service).value);
    spinFor(400ms);
    const auto file = h.stopAndKeep();
    EXPECT_GE(readWav(file).info.frames, static_cast<sf_count_t>(0.35 * 44100 * 0.95));
}

namespace {

// The small trained model in the rig's private engine cache, for as long as it lives.
struct SmallModelCache {
    std::filesystem::path cache;
    SmallModelCache()
    {
        const char *dataHome = std::getenv("XDG_DATA_HOME");
        EXPECT_TRUE(dataHome && *dataHome == '/');
        cache = std::filesystem::path(dataHome ? dataHome : "/nonexistent") / "Korvane" / "Models"
            / "parakeet-tdt-0.6b-v3";
        std::filesystem::remove_all(cache);
        std::filesystem::create_directories(cache.parent_path());
        std::filesystem::copy(
            std::filesystem::path(PALLEX_TEST_DATA_DIR) / "small-model" / "parakeet-tdt-0.6b-v3", cache,
            std::filesystem::copy_options::recursive);
    }
    ~SmallModelCache() { std::filesystem::remove_all(cache); }
};

// The words spoken by an espeak-ng voice the model never heard, as the recorder's WAV,
// lasting at least `seconds` (silence after the words).
std::filesystem::path speak(
    const TempDir &dir, const std::string &name, const std::string &words, double seconds = 0)
{
    const auto raw = dir / (name + "-raw.wav");
    const auto wav = dir / (name + ".wav");
    std::string command = "espeak-ng -v en-us+m6 -s 172 -w '" + raw.string() + "' '" + words + "' && sox '"
        + raw.string() + "' -r 44100 -c 1 -b 16 -e signed-integer '" + wav.string() + "'";
    if (seconds > 0)
        command
            += " pad 0 " + std::to_string(seconds) + " trim 0 " + std::to_string(seconds) + " 2>/dev/null";
    EXPECT_TRUE(runCommand(command)) << command;
    return wav;
}

// The dictation state on the real service, as the application builds it, with the
// clipboard's text at each paste keystroke. Press and release are startRecording and
// stopRecording.
struct RealDictation : FakeDesktopServices {
    PulseAudioDevices devices;
    TranscriptionService *service = nullptr;
    std::unique_ptr<AppState> app;
    std::vector<QString> pasted;

    explicit RealDictation(
        std::unique_ptr<TranscriptionService> owned = std::make_unique<TranscriptionService>(
            std::make_unique<PulseMicrophonePermission>(), PulseAudioRecorder::factory()))
    {
        store.setString(PreferenceKeys::selectedMicUID, QStringLiteral("system_default"));
        service = owned.get();
        app = std::make_unique<AppState>(services(devices), std::move(owned));
        keystrokes.onPost = [this] {
            if (keystrokes.events.back().keyDown)
                pasted.push_back(pasteboard.string(Pasteboard::plainTextType).value_or(QString()));
        };
    }
    // Loads the model as the application does at launch.
    bool load()
    {
        auto loading = service->initialize(false);
        EXPECT_TRUE(waitUntil([&] { return loading.isDone(); }, 120s));
        app->setModelLoaded(service->isModelLoaded());
        return service->isModelLoaded();
    }
    // Presses, and yields the new recording's file once the recorder runs.
    std::filesystem::path press()
    {
        auto starting = app->startRecording();
        EXPECT_TRUE(waitUntil([&] { return starting.isDone(); }, 15s));
        EXPECT_TRUE(app->isRecording());
        return service->recordingURL().value_or(std::filesystem::path());
    }
};

} // namespace

TEST_F(TranscriptionServiceRigTest, TwoDictationsCloseTogetherAreBothPastedInOrder)
{
    SmallModelCache model;
    TempDir dir;
    const QString firstWords = QStringLiteral("please tell the group about the idea");
    const QString secondWords = QStringLiteral("my phone is on the table in the office");
    const auto first = speak(dir, "first", firstWords.toStdString());
    const auto second = speak(dir, "second", secondWords.toStdString());
    RealDictation d;
    ASSERT_TRUE(d.load()) << "the small model did not load";
    std::vector<std::filesystem::path> files;

    // The second press comes 0.2 s after the first release, while the first recording
    // is still being stopped.
    files.push_back(d.press());
    auto speaker = feedMicrophone(first);
    waitForProcess(*speaker);
    spinFor(300ms);
    auto release1 = d.app->stopRecording();
    spinFor(200ms);
    files.push_back(d.press());
    speaker = feedMicrophone(second);
    waitForProcess(*speaker);
    spinFor(300ms);
    auto release2 = d.app->stopRecording();
    ASSERT_TRUE(waitUntil([&] { return release1.isDone() && release2.isDone(); }, 120s));
    ASSERT_EQ(d.pasted.size(), 2u);
    std::printf("heard: %s | %s\n", d.pasted[0].toUtf8().constData(), d.pasted[1].toUtf8().constData());
    EXPECT_LE(wordErrors(firstWords, d.pasted[0]), 1u);
    EXPECT_LE(wordErrors(secondWords, d.pasted[1]), 1u);

    // A short tap, and a held dictation pressed within 0.5 s of it.
    d.pasted.clear();
    files.push_back(d.press());
    auto tapRelease = d.app->stopRecording();
    spinFor(300ms);
    files.push_back(d.press());
    speaker = feedMicrophone(first);
    waitForProcess(*speaker);
    spinFor(300ms);
    auto release3 = d.app->stopRecording();
    ASSERT_TRUE(waitUntil([&] { return tapRelease.isDone() && release3.isDone(); }, 120s));
    ASSERT_FALSE(d.pasted.empty());
    EXPECT_LE(wordErrors(firstWords, d.pasted.back()), 1u) << d.pasted.back().toStdString();

    // Each recording had its own file, and none is left behind.
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_FALSE(files[i].empty());
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_NE(files[i], files[j]);
        EXPECT_FALSE(std::filesystem::exists(files[i])) << files[i];
    }
}

TEST_F(TranscriptionServiceRigTest, AShortYesComesBackAsYes)
{
    SmallModelCache model;
    TempDir dir;
    // "yes" in 0.8 s: less than the second the engine needs.
    const auto yes = speak(dir, "yes", "yes", 0.8);

    // The engine host pads it with silence.
    {
        ParakeetActor engine;
        auto loading = engine.initialize(false);
        ASSERT_TRUE(waitUntil([&] { return loading.isDone(); }, 120s));
        LogCapture log;
        Finished<QString> heard;
        auto transcribing = collectStop(engine.transcribe(yes), heard);
        ASSERT_TRUE(waitUntil([&] { return heard.done; }, 60s));
        EXPECT_EQ(QString::fromStdString(plainWords(heard.value.value_or(QString()))).simplified(),
            QStringLiteral("yes"));
        EXPECT_TRUE(log.printed("[Pallex] Short recording (800 ms): padded with silence to one second"));
    }

    // Through a whole dictation.
    RealDictation d;
    ASSERT_TRUE(d.load()) << "the small model did not load";
    d.press();
    auto speaker = feedMicrophone(yes);
    waitForProcess(*speaker);
    auto release = d.app->stopRecording();
    ASSERT_TRUE(waitUntil([&] { return release.isDone(); }, 60s));
    EXPECT_EQ(
        QString::fromStdString(plainWords(d.app->currentTranscript())).simplified(), QStringLiteral("yes"));
}

namespace {

// The real engine for the service's state and loading; the service's own recordings
// are not transcribed (their text is useless), so each one is kept for the test.
class KeepingEngineHost : public SpeechEngineHost {
public:
    ParakeetActor engine;
    Task<bool> modelsExist() override { return engine.modelsExist(); }
    Task<void> initialize(bool forceRedownload) override { return engine.initialize(forceRedownload); }
    Task<void> importCheckpoint(std::filesystem::path checkpoint) override
    {
        return engine.importCheckpoint(std::move(checkpoint));
    }
    Task<bool> isInitialized() override { return engine.isInitialized(); }
    Task<QString> transcribe(std::filesystem::path) override { co_return QString(); }
};

} // namespace

TEST_F(TranscriptionServiceRigTest, APressWhileALongTranscriptionRunsRecordsFromItsFirstFiftyMilliseconds)
{
    SmallModelCache model;
    TempDir dir;
    // 30 s of speech for the engine.
    const auto sentence = speak(dir, "sentence", "there is a problem with the number", 3.0);
    const auto longSpeech = dir / "long.wav";
    run("sox '" + sentence.string() + "' '" + longSpeech.string() + "' repeat 9");
    // 50 ms at 700 Hz mark the start of what the microphone hears; 600 ms at 1 kHz follow.
    const auto signal = dir / "signal.wav";
    run("sox -n -r 44100 -c 1 -b 16 -e signed-integer '" + signal.string()
        + "' synth 0.05 sine 700 vol 0.5 : synth 0.6 sine 1000 vol 0.5");

    auto owned = std::make_unique<KeepingEngineHost>();
    ParakeetActor &engine = owned->engine;
    TranscriptionService service(
        std::move(owned), std::make_unique<PulseMicrophonePermission>(), PulseAudioRecorder::factory());
    auto loading = service.initialize(false);
    ASSERT_TRUE(waitUntil([&] { return loading.isDone(); }, 120s));
    ASSERT_TRUE(service.isModelLoaded()) << "the small model did not load";

    auto longRun = engine.transcribe(longSpeech);
    ASSERT_TRUE(start(service).value) << "the recorder did not start";
    EXPECT_FALSE(longRun.isDone()) << "the recorder started only after the transcription";
    auto player = feedMicrophone(signal);
    waitForProcess(*player);
    spinFor(300ms);
    EXPECT_EQ(stop(service), QString());
    ASSERT_TRUE(waitUntil([&] { return longRun.isDone(); }, 120s));

    const auto kept = FailedRecordings::newest();
    ASSERT_TRUE(kept);
    const Wav wav = readWav(*kept);
    const std::size_t block = 441;
    int markerBlocks = 0;
    for (std::size_t at = 0; at + block <= wav.samples.size(); at += block) {
        const double marker = tonePower(wav.samples, at, block, 700);
        const double tone = tonePower(wav.samples, at, block, 1000);
        markerBlocks += marker > 0.01 && marker > 10 * tone;
    }
    EXPECT_GE(markerBlocks, 4) << "the start of the signal is missing";
    std::filesystem::remove(*kept);
}

TEST_F(TranscriptionServiceRigTest, APressAtTheMomentTheModelReportsLoadedIsRecordedAndTranscribed)
{
    SmallModelCache model;
    TempDir dir;
    const QString words = QStringLiteral("the report is due on august fifteen");
    const auto spoken = speak(dir, "spoken", words.toStdString());
    RealDictation d;
    std::optional<Task<void>> press;
    QObject::connect(d.service, &TranscriptionService::isModelLoadedChanged, d.service, [&] {
        if (d.service->isModelLoaded() && !press)
            press = d.app->startRecording();
    });
    ASSERT_TRUE(d.load()) << "the small model did not load";
    ASSERT_TRUE(press);
    ASSERT_TRUE(waitUntil([&] { return press->isDone(); }, 15s));
    ASSERT_TRUE(d.app->isRecording()) << d.app->error().value_or(QString()).toStdString();
    auto speaker = feedMicrophone(spoken);
    waitForProcess(*speaker);
    spinFor(300ms);
    auto release = d.app->stopRecording();
    ASSERT_TRUE(waitUntil([&] { return release.isDone(); }, 60s));
    ASSERT_EQ(d.pasted.size(), 1u);
    EXPECT_LE(wordErrors(words, d.pasted[0]), 1u) << d.pasted[0].toStdString();
}
