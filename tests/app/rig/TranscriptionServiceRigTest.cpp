// SPDX-License-Identifier: MIT
// The recorder and the transcription service against the rig's audio server: what the
// virtual microphone hears ends up in the recording, and spoken words come back as
// text from the small trained model.
#include "app/AppState.h"
#include "app/SoundEffectsService.h"
#include "app/TranscriptionError.h"
#include "app/TranscriptionService.h"
#include "app/VocabularyService.h"
#include "app/platform/linux/PulseAudioDevices.h"
#include "app/platform/linux/PulseAudioRecorder.h"
#include "app/platform/linux/PulseMicrophonePermission.h"
#include "app/support/PreferenceKeys.h"
#include "app/support/PreferenceStore.h"
#include "fakes/FakeKeystrokePoster.h"
#include "fakes/FakePasteboard.h"
#include "fakes/FakeSoundPlayer.h"
#include "fakes/FakeSpeechEngineHost.h"
#include "fakes/FakeWorkspace.h"
#include "fakes/LogCapture.h"
#include "fakes/MainLoopWait.h"
#include "fakes/PrivateAudioServer.h"
#include "support/TempDir.h"
#include "support/WordErrors.h"

#include <QProcess>

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <sstream>

using namespace pallex;
using namespace pallex::test;
using namespace std::chrono_literals;

namespace {

bool underRig()
{
    return std::getenv("PALLEX_RIG_MIC_SINK") && std::getenv("PULSE_SERVER");
}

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

// Plays a file into the virtual microphone; the process runs until the sound ends.
std::unique_ptr<QProcess> feedMicrophone(const std::filesystem::path &wav)
{
    auto process = std::make_unique<QProcess>();
    process->start(QStringLiteral("paplay"),
        { QStringLiteral("--device=") + QString::fromLocal8Bit(std::getenv("PALLEX_RIG_MIC_SINK")),
            QString::fromStdString(wav.string()) });
    EXPECT_TRUE(process->waitForStarted());
    return process;
}

void waitFor(QProcess &process)
{
    EXPECT_TRUE(waitUntil([&] { return process.state() == QProcess::NotRunning; }, 30s));
    EXPECT_EQ(process.exitCode(), 0);
}

void run(const std::string &command)
{
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

struct Wav {
    SF_INFO info {};
    std::vector<short> samples;
};

Wav readWav(const std::filesystem::path &file)
{
    Wav wav;
    SNDFILE *sound = sf_open(file.c_str(), SFM_READ, &wav.info);
    if (!sound)
        return wav;
    wav.samples.resize(static_cast<std::size_t>(wav.info.frames * wav.info.channels));
    sf_readf_short(sound, wav.samples.data(), wav.info.frames);
    sf_close(sound);
    return wav;
}

double tonePower(const std::vector<short> &samples, std::size_t begin, std::size_t count, double frequency)
{
    const double w = 2.0 * std::numbers::pi * frequency / 44100.0;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = begin; i < begin + count && i < samples.size(); ++i) {
        const double s0 = samples[i] / 32768.0 + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / double(count * count);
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
        for (const auto &file : host->files)
            std::filesystem::remove(file);
    }
    // Stops, and yields the recording that was kept.
    std::filesystem::path stopAndKeep()
    {
        host->outcomes = { FakeSpeechEngineHost::Outcome::text_(""), FakeSpeechEngineHost::Outcome::text_(""),
            FakeSpeechEngineHost::Outcome::text_("") };
        EXPECT_EQ(stop(*service), QString());
        return host->files.empty() ? std::filesystem::path() : host->files.back();
    }
};

} // namespace

TEST(TranscriptionServiceRigTest, RecordingHoldsTheSignalFromItsFirstFiftyMilliseconds)
{
    ASSERT_TRUE(underRig()) << "run under scripts/rig.sh";
    TempDir dir;
    // 50 ms at 700 Hz mark the signal's start; 600 ms at 1 kHz follow.
    const auto signal = dir / "signal.wav";
    run("sox -n -r 44100 -c 1 -b 16 -e signed-integer '" + signal.string()
        + "' synth 0.05 sine 700 vol 0.5 : synth 0.6 sine 1000 vol 0.5");

    RecorderHarness h;
    auto started = start(*h.service);
    ASSERT_TRUE(started.value) << "the recorder did not start";
    auto player = feedMicrophone(signal);
    waitFor(*player);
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

TEST(TranscriptionServiceRigTest, ShortPressStillRecordsTheMinimum)
{
    ASSERT_TRUE(underRig()) << "run under scripts/rig.sh";
    RecorderHarness h;
    LogCapture log;
    ASSERT_TRUE(start(*h.service).value);
    const auto file = h.stopAndKeep();
    const Wav wav = readWav(file);
    EXPECT_GE(wav.info.frames, static_cast<sf_count_t>(0.35 * 44100 * 0.95));
    EXPECT_TRUE(log.logged("[Pallex] Recording stopped (finalized=YES)"));
}

TEST(TranscriptionServiceRigTest, FullDiskKeepsThePartialFile)
{
    ASSERT_TRUE(underRig()) << "run under scripts/rig.sh";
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
    EXPECT_TRUE(log.logged("[Pallex] Recording stopped (finalized=NO)"));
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

TEST(TranscriptionServiceRigTest, SpokenSentenceComesBackAsItsTextThroughTheDictationState)
{
    ASSERT_TRUE(underRig()) << "run under scripts/rig.sh";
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
    TempDir home;
    PreferenceStore store(home / "preferences.json");
    store.setString(PreferenceKeys::selectedMicUID, QStringLiteral("system_default"));
    PulseAudioDevices devices;
    FakePasteboard pasteboard;
    FakeKeystrokePoster keystrokes;
    FakeWorkspace workspace;
    FakeSoundPlayer player;
    SoundEffectsService sounds(store, &player);
    VocabularyService vocabulary(store);
    auto owned = std::make_unique<TranscriptionService>();
    TranscriptionService &service = *owned;
    AppState app(AppState::Services { store, devices, pasteboard, keystrokes, workspace, sounds, vocabulary },
        std::move(owned));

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
        waitFor(*speaker);
        spinFor(300ms);
        auto release = app.stopRecording();
        ASSERT_TRUE(waitUntil([&] { return release.isDone(); }, 60s));
        const QString text = service.currentTranscript();
        errors += wordErrors(sentences[i], text);
        words += sentences[i].split(u' ').size();
        std::printf("heard: %s\n", text.toUtf8().constData());
        EXPECT_EQ(app.currentTranscript(), text);
        if (!text.isEmpty())
            EXPECT_FALSE(std::filesystem::exists(file)) << "a transcribed recording is removed";
    }
    EXPECT_LE(double(errors) / double(words), 0.10) << errors << " errors in " << words << " words";
    EXPECT_EQ(player.played.size(), 2 * sentences.size());
    EXPECT_EQ(player.played.front(), QStringLiteral("Pop"));
    EXPECT_EQ(player.played.back(), QStringLiteral("Blow"));
    std::filesystem::remove_all(cache);
}

TEST(TranscriptionServiceRigTest, WithoutAServerStartFailsAndTheNextPressWorksOnceItIsBack)
{
    ASSERT_TRUE(underRig()) << "run under scripts/rig.sh";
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
    EXPECT_TRUE(log.logged("[Pallex] Recording stopped (finalized=NO)"));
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
