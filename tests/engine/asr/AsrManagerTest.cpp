// SPDX-License-Identifier: MIT
#include "engine/asr/AsrManager.h"

#include "engine/asr/ASRError.h"
#include "engine/audio/AudioFixtures.h"
#include "engine/fakes/ScriptedModels.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <unistd.h>

using namespace korvane;
using namespace pallex::test;

namespace {

// A manager over the echo networks: a frame whose first sample is a positive value v
// transcribes as the word "w{v}".
struct EchoPipeline {
    // The fakes are shared with the manager, so a test can read what each network recorded and can
    // script failures.
    std::shared_ptr<EchoPreprocessor> preprocessor = std::make_shared<EchoPreprocessor>();
    std::shared_ptr<EchoEncoder> encoder = std::make_shared<EchoEncoder>();
    std::shared_ptr<ScriptedDecoder> decoder = std::make_shared<ScriptedDecoder>();
    std::shared_ptr<EchoJoint> joint = std::make_shared<EchoJoint>();
    AsrManager manager;

    explicit EchoPipeline(ASRConfig config = testConfig())
        : manager(config)
    {
        AsrModels models;
        models.preprocessor = preprocessor;
        models.encoder = encoder;
        models.decoder = decoder;
        models.joint = joint;
        // Ids 1 to 199 map to "▁w<id>", so a token id v reads as the word "wv".
        for (int id = 1; id < 200; ++id)
            models.vocabulary[id] = "\u2581w" + std::to_string(id);
        models.version = AsrModelVersion::v3;
        manager.loadModels(models);
    }

    static ASRConfig testConfig()
    {
        ASRConfig config;
        config.encoderHiddenSize = 8;
        return config;
    }
};

// Audio of `samples` samples with the token id (g / 10 + 1) in the first sample of
// every tenth encoder frame g, silence elsewhere.
std::vector<float> sparseTokens(int64_t samples)
{
    // An encoder frame is 1280 samples, which is 0.08 s at 16 kHz. For 300000 samples the tokens
    // sit at frames 0, 10, …, 230, which makes 24 tokens with ids 1 to 24.
    std::vector<float> audio(static_cast<std::size_t>(samples), 0.0f);
    for (int64_t g = 0; g * 1280 < samples; g += 10)
        audio[static_cast<std::size_t>(g * 1280)] = static_cast<float>(g / 10 + 1);
    return audio;
}

std::string expectedText(int tokens)
{
    // expectedText(3) is "w1 w2 w3".
    std::string text;
    for (int id = 1; id <= tokens; ++id)
        text += (id > 1 ? " w" : "w") + std::to_string(id);
    return text;
}

// Points TMPDIR at a fresh folder for the test's lifetime; reports what is left in the
// engine's private folder.
class PrivateTemporaryFolder {
public:
    PrivateTemporaryFolder() { setenv("TMPDIR", dir_.path().c_str(), 1); }
    ~PrivateTemporaryFolder() { unsetenv("TMPDIR"); }
    std::size_t leftovers() const
    {
        std::error_code ec;
        std::size_t n = 0;
        // The engine's folder is "korvane-" plus the user id under TMPDIR. If it does not exist,
        // the iterator sets ec and the count stays 0.
        const auto folder = dir_ / ("korvane-" + std::to_string(getuid()));
        for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != decltype(it)(); ++it)
            ++n;
        return n;
    }
    bool folderExists() const
    {
        return std::filesystem::exists(dir_ / ("korvane-" + std::to_string(getuid())));
    }

private:
    TempDir dir_;
};

} // namespace

TEST(AsrManagerTest, RefusesWithoutModelsAndShortAudio)
{
    AsrManager bare;
    EXPECT_FALSE(bare.isAvailable());
    // Without loaded models, even two seconds of audio are refused.
    auto result = bare.transcribe(std::vector<float>(32000));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().description, "AsrManager not initialized. Call initialize() first.");

    EchoPipeline p;
    EXPECT_TRUE(p.manager.isAvailable());
    // 15999 samples fall one short of a second at 16 kHz; exactly 16000 are accepted.
    auto tooShort = p.manager.transcribe(std::vector<float>(15999));
    ASSERT_FALSE(tooShort.ok());
    EXPECT_EQ(tooShort.error().description,
        "Invalid audio data provided. Must be at least 1 second of 16kHz audio.");
    EXPECT_TRUE(p.manager.transcribe(std::vector<float>(16000)).ok());

    // cleanup makes the manager unavailable again.
    p.manager.cleanup();
    EXPECT_FALSE(p.manager.isAvailable());
}

TEST(AsrManagerTest, OneWindowIsRoundedToWholeFramesThenPadded)
{
    EchoPipeline p;
    std::vector<float> audio(20000, 0.0f);
    audio[0] = 3;
    // 20000 samples are 15.625 frames, rounded up to 16 frames, so the length given is 16 × 1280 =
    // 20480. The signal is padded with zeros to the full 240000-sample window.
    audio[1280 * 15] = 4; // frame 15, the last one carrying audio (16 frames)
    auto result = p.manager.transcribe(audio);
    ASSERT_TRUE(result.ok()) << result.error().description;
    EXPECT_EQ(p.preprocessor->lengths, std::vector<int> { 20480 });
    ASSERT_EQ(p.preprocessor->lastSignal.size(), 240000u);
    EXPECT_EQ(p.preprocessor->lastSignal[1280 * 15], 4.0f);
    EXPECT_TRUE(std::all_of(p.preprocessor->lastSignal.begin() + 20000, p.preprocessor->lastSignal.end(),
        [](float v) { return v == 0; }));
    // The words come from frames 0 and 15, so the second starts at 15 × 0.08 = 1.2 s.
    EXPECT_EQ(result->text, "w3 w4");
    EXPECT_DOUBLE_EQ(result->duration, 1.25);
    ASSERT_EQ(result->tokenTimings->size(), 2u);
    EXPECT_DOUBLE_EQ((*result->tokenTimings)[1].startTime, 15 * 0.08);
    EXPECT_FLOAT_EQ(result->confidence, 0.75f);

    // Afterwards the state is re-initialised: nothing carried, the decoder run with token 0.
    EXPECT_FALSE(p.manager.decoderState(AudioSource::system).lastToken.has_value());
    EXPECT_FALSE(p.manager.decoderState(AudioSource::system).predictorOutput.has_value());
    EXPECT_EQ(p.decoder->targets.back(), 0);

    // A full window gets no padding.
    p.preprocessor->lengths.clear();
    // A full window is passed with its own length, 240000.
    ASSERT_TRUE(p.manager.transcribe(std::vector<float>(240000)).ok());
    EXPECT_EQ(p.preprocessor->lengths, std::vector<int> { 240000 });
}

TEST(AsrManagerTest, LongRecordingIsChunkedMergedAndReportsProgress)
{
    EchoPipeline p;
    auto stream = p.manager.transcriptionProgressStream();
    // 300000 samples: two chunks overlapping by 25 frames; tokens at every tenth frame.
    auto result = p.manager.transcribe(sparseTokens(300000));
    ASSERT_TRUE(result.ok()) << result.error().description;
    // The first chunk is 186 frames (238080 samples). The second starts at frame 160, which is 25
    // frames before the first chunk ends plus one context frame, so it covers 300000 − 204800 =
    // 95200 samples.
    EXPECT_EQ(p.preprocessor->lengths, (std::vector<int> { 238080, 95200 }));
    EXPECT_EQ(result->text, expectedText(24));
    EXPECT_DOUBLE_EQ(result->duration, 300000.0 / 16000);
    // The second chunk's tokens come out one frame late (its context frame).
    const auto &timings = *result->tokenTimings;
    // Token 19 at frame 180 is still from the first chunk. Token 20, at frame 190 in the audio, is
    // reported at frame 191.
    EXPECT_DOUBLE_EQ(timings[18].startTime, 180 * 0.08);
    EXPECT_DOUBLE_EQ(timings[19].startTime, 191 * 0.08);

    std::vector<double> values;
    while (auto v = stream->poll())
        values.push_back(*v);
    // Progress is reported at the start, after the first chunk as a share of the samples, and at
    // the end.
    EXPECT_EQ(values, (std::vector<double> { 0.0, 238080.0 / 300000, 1.0 }));
    EXPECT_TRUE(stream->isFinished());
    EXPECT_FALSE(stream->error().has_value());

    // 240001 samples already take two windows.
    p.preprocessor->lengths.clear();
    // One sample more than a window already needs a second window.
    ASSERT_TRUE(p.manager.transcribe(sparseTokens(240001)).ok());
    EXPECT_EQ(p.preprocessor->lengths.size(), 2u);
}

TEST(AsrManagerTest, FailuresAndCancellationEndTheProgressStream)
{
    EchoPipeline p;
    // The joint fails on its third call; the error reaches both the result and the progress
    // stream.
    p.joint->failAtCall = 3;
    auto stream = p.manager.transcriptionProgressStream();
    auto failed = p.manager.transcribe(sparseTokens(300000));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().description, "ASR processing failed: Duration bin index out of range: 9");
    EXPECT_TRUE(stream->isFinished());
    ASSERT_TRUE(stream->error().has_value());
    EXPECT_EQ(stream->error()->description, failed.error().description);

    // The manager stays usable.
    p.joint->failAtCall = -1;
    EXPECT_TRUE(p.manager.transcribe(sparseTokens(20000)).ok());

    std::stop_source stop;
    p.joint->calls = 0;
    // Stop is requested from inside the fifth joint call, so the run ends with a cancellation
    // error, not a result.
    p.joint->onCall = [&](int call) {
        if (call == 5)
            stop.request_stop();
    };
    auto cancelled = p.manager.transcribe(sparseTokens(300000), AudioSource::system, stop.get_token());
    ASSERT_FALSE(cancelled.ok());
    EXPECT_EQ(cancelled.error().domain, CancellationError::domain);
}

TEST(AsrManagerTest, EncoderInputsAreMatchedByName)
{
    EchoPipeline p;
    // An input the front end does not produce is taken from the front end's own inputs.
    p.encoder->declared.inputs.push_back({ "audio_length", { 1 }, ElementType::int32 });
    EXPECT_TRUE(p.manager.transcribe(std::vector<float>(16000)).ok());

    // An input found in neither list fails, and the message names the available and fallback
    // inputs.
    p.encoder->declared.inputs.push_back({ "speaker", { 1 }, ElementType::int32 });
    auto missing = p.manager.transcribe(std::vector<float>(16000));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().description,
        "ASR processing failed: Missing required encoder input: speaker. Available inputs: features, "
        "features_length, fallback inputs: audio_length, audio_signal");
}

TEST(AsrManagerTest, CtcOnlyVersionsRefuseTokenAndDurationDecoding)
{
    EchoPipeline p;
    AsrModels models;
    models.preprocessor = p.preprocessor;
    models.encoder = p.encoder;
    models.decoder = p.decoder;
    models.joint = p.joint;
    // Swapping in the ctcJa version makes the same networks refuse token-and-duration decoding.
    models.version = AsrModelVersion::ctcJa;
    p.manager.loadModels(models);
    EXPECT_EQ(p.manager.transcribe(std::vector<float>(16000)).error().description,
        "ASR processing failed: CTC-only model .ctcJa does not support TDT decoding. Use CtcJaManager "
        "instead.");
}

TEST(AsrManagerTest, FilesBeyondTheThresholdAreTranscribedFromDisk)
{
    PrivateTemporaryFolder tmp;
    TempDir dir;
    EchoPipeline p;
    const auto write = [&](const std::string &name, int64_t samples) {
        const auto audio = sparseTokens(samples);
        ASSERT_TRUE(writeAudio(dir / name, 16000, 1, samples, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
            [&](long i, int) { return audio[static_cast<std::size_t>(i)]; }));
    };
    // 29 s is 464000 samples, up to frame 362, so tokens land at frames 0 to 360, which is 37
    // tokens. 31 s reaches frame 387, which is 39 tokens.
    write("29s.wav", 29 * 16000);
    write("31s.wav", 31 * 16000);

    // 29 s: converted in memory, no temporary file at all.
    auto shortResult = p.manager.transcribe(dir / "29s.wav");
    ASSERT_TRUE(shortResult.ok()) << shortResult.error().description;
    // The short file never creates the engine's temporary folder.
    EXPECT_FALSE(tmp.folderExists());
    EXPECT_EQ(shortResult->text, expectedText(37)); // frames 0..360 → 37 tokens

    // 31 s: through a temporary file, which is gone afterwards.
    auto longResult = p.manager.transcribe(dir / "31s.wav");
    ASSERT_TRUE(longResult.ok()) << longResult.error().description;
    // The long file creates the folder but leaves nothing in it.
    EXPECT_TRUE(tmp.folderExists());
    EXPECT_EQ(tmp.leftovers(), 0u);
    EXPECT_EQ(longResult->text, expectedText(39)); // frames 0..380 → 39 tokens
    // The lengths were not cleared, so they hold three chunks from each of the two files.
    EXPECT_EQ(p.preprocessor->lengths.size(), 3u + 3u);

    // Failure and cancellation remove it too.
    p.joint->calls = 0;
    // The counter is reset first, so the failure comes on the 200th call of this run.
    p.joint->failAtCall = 200;
    EXPECT_FALSE(p.manager.transcribe(dir / "31s.wav").ok());
    EXPECT_EQ(tmp.leftovers(), 0u);
    p.joint->failAtCall = -1;
    std::stop_source stop;
    // Stop is requested before the call starts, and the temporary file is still removed.
    stop.request_stop();
    auto cancelled = p.manager.transcribe(dir / "31s.wav", AudioSource::system, stop.get_token());
    EXPECT_EQ(cancelled.error().domain, CancellationError::domain);
    EXPECT_EQ(tmp.leftovers(), 0u);

    // Too short for a transcription after the conversion: refused, file removed.
    ASSERT_TRUE(
        writeAudio(dir / "short.wav", 16000, 1, 8000, SF_FORMAT_WAV | SF_FORMAT_FLOAT, sine(100, 16000)));
    auto tooShort = p.manager.transcribeDiskBacked(dir / "short.wav");
    ASSERT_FALSE(tooShort.ok());
    EXPECT_TRUE(tooShort.error().is(ASRError::domain, ASRError::Code::invalidAudioData));
    EXPECT_EQ(tmp.leftovers(), 0u);
}

TEST(AsrManagerTest, ManyChannelsAreAveragedOnBothPaths)
{
    PrivateTemporaryFolder tmp;
    TempDir dir;
    EchoPipeline p;
    // Every channel carries the tokens plus an offset per channel, (c - 2.5) / 2, that
    // averages out, so only the mean gives the tokens back.
    for (auto [samples, tokens] : { std::pair { 20 * 16000L, 25 }, std::pair { 31 * 16000L, 39 } }) {
        const auto audio = sparseTokens(samples);
        const auto name = std::to_string(samples) + ".wav";
        ASSERT_TRUE(
            writeAudio(dir / name, 16000, 6, samples, SF_FORMAT_WAV | SF_FORMAT_FLOAT, [&](long i, int c) {
                return audio[static_cast<std::size_t>(i)] + (static_cast<float>(c) - 2.5f) / 2;
            }));
        auto result = p.manager.transcribe(dir / name);
        ASSERT_TRUE(result.ok()) << samples << ": " << result.error().description;
        EXPECT_EQ(result->text, expectedText(tokens)) << samples;
    }
}

TEST(AsrManagerTest, SamplesThatAreNotFiniteAreRefused)
{
    PrivateTemporaryFolder tmp;
    TempDir dir;
    EchoPipeline p;
    // NaN and both infinities are refused wherever they appear in the samples.
    for (float bad : { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
             -std::numeric_limits<float>::infinity() }) {
        std::vector<float> samples(32000, 0.0f);
        samples[20000] = bad;
        auto result = p.manager.transcribe(samples);
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(result.error().is(ASRError::domain, ASRError::Code::nonFiniteAudioData));
        EXPECT_EQ(result.error().description,
            "Audio contains samples that are not finite numbers (NaN or infinity)");
    }
    // A float file, short and long: the same words either way.
    for (int64_t samples : { 2 * 16000L, 31 * 16000L }) {
        const auto name = std::to_string(samples) + ".wav";
        ASSERT_TRUE(writeAudio(dir / name, 16000, 1, samples, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
            [](long i, int) { return i == 3000 ? std::nanf("") : 0.0f; }));
        auto result = p.manager.transcribe(dir / name);
        ASSERT_FALSE(result.ok()) << samples;
        EXPECT_NE(result.error().description.find("Audio contains samples that are not finite numbers"),
            std::string::npos)
            << result.error().description;
    }
    // The refused disk-path file leaves no temporary file behind.
    EXPECT_EQ(tmp.leftovers(), 0u);
}

TEST(AsrManagerTest, BuffersAreConvertedAndStatesResetPerSource)
{
    EchoPipeline p;
    // 1.5 s of 48 kHz stereo: converted to 24000 samples of 16 kHz mono.
    auto buffer = AudioPcmBuffer::make({ 48000, 2, AudioCommonFormat::float32, false }, 72000).value();
    buffer.setFrameLength(72000);
    auto result = p.manager.transcribe(buffer);
    ASSERT_TRUE(result.ok()) << result.error().description;
    EXPECT_DOUBLE_EQ(result->duration, 1.5);

    // Resetting runs the decoder once for each source, microphone first, with token 0.
    p.decoder->targets.clear();
    // Without a source argument, the decoder runs once for each source with target 0.
    ASSERT_TRUE(p.manager.resetDecoderState().ok());
    EXPECT_EQ(p.decoder->targets, (std::vector<int> { 0, 0 }));
    for (AudioSource source : { AudioSource::microphone, AudioSource::system }) {
        const auto &state = p.manager.decoderState(source);
        EXPECT_FALSE(state.lastToken.has_value());
        EXPECT_EQ(state.hiddenState.get(0), 1.0); // one run on a zeroed state
    }

    p.manager.cleanup();
    // After cleanup even a reset of one source reports that the manager is not initialised.
    EXPECT_EQ(p.manager.resetDecoderState(AudioSource::system).error().description,
        "AsrManager not initialized. Call initialize() first.");
}
