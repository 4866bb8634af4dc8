// SPDX-License-Identifier: MIT
#include "engine/audio/AudioConverter.h"

#include "engine/audio/AudioConverterError.h"
#include "engine/audio/AudioFile.h"
#include "engine/audio/AudioFixtures.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

using namespace korvane;
using pallex::test::rms;
using pallex::test::sine;
using pallex::test::TempDir;
using pallex::test::writeAudio;

namespace {

// Builds a float32 buffer of `frames` frames with each sample set by value(frame, channel).
// Interleaved buffers keep every channel in channel 0's storage at i * channels + c;
// non-interleaved ones use one array per channel.
AudioPcmBuffer floatBuffer(double rate, int channels, int64_t frames, bool interleaved,
    const std::function<float(int64_t, int)> &value)
{
    auto buffer
        = AudioPcmBuffer::make({ rate, channels, AudioCommonFormat::float32, interleaved }, frames).value();
    buffer.setFrameLength(frames);
    for (int c = 0; c < channels; ++c)
        for (int64_t i = 0; i < frames; ++i) {
            if (interleaved)
                buffer.floatChannelData(0)[i * channels + c] = value(i, c);
            else
                buffer.floatChannelData(c)[i] = value(i, c);
        }
    return buffer;
}

// The lag (in samples, within ±`range`) at which `b` best matches `a`.
int bestLag(const std::vector<float> &a, const std::vector<float> &b, int range)
{
    int best = 0;
    // bestScore starts far below any reachable correlation, so the first lag always sets it. On a
    // tie the earlier, more negative lag stays, because the comparison is strict.
    double bestScore = -1e30;
    for (int lag = -range; lag <= range; ++lag) {
        double score = 0;
        // The first and last 1000 samples are skipped, so b[i + lag] stays inside b for any range
        // up to 1000 when b is as long as a. Here the range is 20.
        for (std::size_t i = 1000; i + 1000 < a.size(); ++i)
            score += a[i] * b[i + lag];
        if (score > bestScore) {
            bestScore = score;
            best = lag;
        }
    }
    return best;
}

} // namespace

TEST(AudioConverterTest, BuffersInTheTargetFormatComeBackAsTheyAre)
{
    const AudioConverter converter;
    // At 16 kHz mono the output equals the input samples exactly.
    auto buffer = floatBuffer(16000, 1, 100, false, [](int64_t i, int) { return i * 0.01f; });
    auto out = converter.resampleBuffer(buffer);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, std::vector<float>(buffer.floatChannelData(0), buffer.floatChannelData(0) + 100));
    // A buffer whose length is set to 0 must still succeed and give an empty vector.
    buffer.setFrameLength(0);
    EXPECT_TRUE(converter.resampleBuffer(buffer)->empty());
}

TEST(AudioConverterTest, ChannelsAreAveragedToMono)
{
    const AudioConverter converter;
    // Two channels at the target rate: averaged, same length.
    for (bool interleaved : { false, true }) {
        auto stereo
            = floatBuffer(16000, 2, 50, interleaved, [](int64_t, int c) { return c == 0 ? 0.2f : 0.4f; });
        auto out = converter.resampleBuffer(stereo);
        ASSERT_TRUE(out.ok());
        ASSERT_EQ(out->size(), 50u);
        // Channel values 0.2 and 0.4 average to 0.3 in every frame for both layouts; frame 17 is
        // one sample of that.
        EXPECT_FLOAT_EQ((*out)[17], 0.3f);
    }
    // Six channels at 48 kHz: averaged, then every third frame (the step is whole).
    auto six = floatBuffer(48000, 6, 4800, false, [](int64_t i, int c) { return static_cast<float>(i + c); });
    auto out6 = converter.resampleBuffer(six);
    ASSERT_TRUE(out6.ok());
    // 4800 frames at 48 kHz are reduced by 3 to 1600. Frame values i + c for c = 0..5 average to i
    // + 2.5, and output i takes frame 3i, so output 999 is 2999.5.
    ASSERT_EQ(out6->size(), 1600u);
    for (std::size_t i : { 0u, 1u, 999u, 1599u })
        EXPECT_FLOAT_EQ((*out6)[i], static_cast<float>(3 * i) + 2.5f);
    // Three channels at 8 kHz, 4 frames: 8 samples interpolated at half-frame steps;
    // positions past the last frame repeat it.
    auto three
        = floatBuffer(8000, 3, 4, false, [](int64_t i, int c) { return static_cast<float>(i * 3 + c); });
    auto out3 = converter.resampleBuffer(three);
    ASSERT_TRUE(out3.ok());
    // Averaging i*3 + c over three channels gives frames 1, 4, 7, 10. Upsampling by 2 puts outputs
    // at positions 0, 0.5, ..., 3.5, and the half positions are the means of their neighbours.
    // Position 3.5 lies past frame 3, so it repeats 10.
    EXPECT_EQ(*out3, (std::vector<float> { 1, 2.5f, 4, 5.5f, 7, 8.5f, 10, 10 }));
}

TEST(AudioConverterTest, ResamplingKeepsPitchLengthAndTail)
{
    const AudioConverter converter;
    // Empty input gives empty output at any rate, and input already at 16 kHz comes back
    // unchanged.
    EXPECT_TRUE(converter.resample({}, 44100)->empty());
    const std::vector<float> same = { 0.1f, 0.2f };
    EXPECT_EQ(*converter.resample(same, 16000), same);

    for (int rate : { 8000, 22050, 44100, 48000 }) {
        // One second of a 440 Hz tone.
        std::vector<float> input(rate);
        for (int i = 0; i < rate; ++i)
            input[i] = sine(440, rate)(i, 0);
        auto out = converter.resample(input, rate);
        ASSERT_TRUE(out.ok()) << rate;
        // One second at any input rate must become exactly 16000 samples.
        ASSERT_EQ(out->size(), 16000u) << rate;
        std::vector<float> expected(16000);
        for (int i = 0; i < 16000; ++i)
            expected[i] = sine(440, 16000)(i, 0);
        EXPECT_EQ(bestLag(expected, *out, 20), 0) << rate; // no delay
        // The first and last 200 samples are left out of the error bound, so effects at the edges
        // are not counted. Inside that range, the largest difference must stay under 1e-3.
        double error = 0;
        for (int i = 200; i < 15800; ++i)
            error = std::max(error, static_cast<double>(std::abs((*out)[i] - expected[i])));
        EXPECT_LT(error, 1e-3) << rate;
        // The resampler's delayed tail was drained: the tone lasts to the end.
        EXPECT_GT(rms(*out, 15900, 16000), 0.3) << rate;
    }
}

TEST(AudioConverterTest, FilesOfCommonFormatsAreConverted)
{
    TempDir dir;
    struct Case {
        const char *name;
        int rate;
        int channels;
        int format;
    };
    for (const Case &c : { Case { "a.wav", 44100, 2, SF_FORMAT_WAV | SF_FORMAT_PCM_16 },
             Case { "b.flac", 16000, 1, SF_FORMAT_FLAC | SF_FORMAT_PCM_16 },
             Case { "c.ogg", 48000, 1, SF_FORMAT_OGG | SF_FORMAT_VORBIS },
             Case { "d.wav", 2000, 1, SF_FORMAT_WAV | SF_FORMAT_FLOAT },
             Case { "e.wav", 48000, 6, SF_FORMAT_WAV | SF_FORMAT_FLOAT } }) {
        // Two seconds of a 300 Hz tone (100 Hz at 2 kHz).
        const double hertz = c.rate == 2000 ? 100 : 300;
        // 2L * c.rate frames is two seconds at each rate.
        ASSERT_TRUE(writeAudio(dir / c.name, c.rate, c.channels, 2L * c.rate, c.format, sine(hertz, c.rate)));
        auto out = AudioConverter().resampleAudioFile(dir / c.name);
        ASSERT_TRUE(out.ok()) << c.name << ": " << out.error().description;
        // Two seconds at 16 kHz is 32000 samples, allowed to be off by one.
        EXPECT_NEAR(static_cast<double>(out->size()), 32000, 1) << c.name;
        // With 1000 samples skipped at each end, the RMS must match a 0.5-amplitude sine (≈ 0.354)
        // within 0.01 for every rate, channel count and encoding. The six-channel file carries the
        // same tone in each channel, so averaging keeps it.
        EXPECT_NEAR(rms(*out, 1000, 31000), 0.5 / std::sqrt(2.0), 0.01) << c.name;
    }
    // A file of no frames gives no samples.
    ASSERT_TRUE(writeAudio(dir / "empty.wav", 44100, 1, 0, SF_FORMAT_WAV | SF_FORMAT_PCM_16, sine(1, 1)));
    auto none = AudioConverter().resampleAudioFile(dir / "empty.wav");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

TEST(AudioConverterTest, FileReadsAreOneSecondChunks)
{
    TempDir dir;
    for (auto [rate, chunk] :
        { std::pair { 44100, 44100 }, std::pair { 8000, 8000 }, std::pair { 2000, 4096 } }) {
        const auto path = dir / (std::to_string(rate) + "hz.wav");
        ASSERT_TRUE(writeAudio(path, rate, 1, 3L * rate, SF_FORMAT_WAV | SF_FORMAT_PCM_16, sine(50, rate)));
        auto file = AudioFile::open(path).value();
        // The buffer holds max(rate, 4096) frames, so one read is limited by the file's chunk
        // size, not the buffer. That chunk is one second at 44.1 and 8 kHz, but 4096 frames at 2
        // kHz, where one second is only 2000.
        auto buffer = AudioPcmBuffer::make(file.processingFormat(), std::max<int64_t>(rate, 4096)).value();
        ASSERT_TRUE(file.read(buffer).ok());
        // min with 3 * rate covers a file shorter than a chunk. Every file here is three seconds
        // long, so 44100, 8000 and 4096 frames are expected.
        EXPECT_EQ(buffer.frameLength(), std::min<int64_t>(chunk, 3L * rate));
        // The read position moves forward by exactly the frames delivered.
        EXPECT_EQ(file.framePosition(), buffer.frameLength());
    }
}

TEST(AudioConverterTest, BadFilesFailWithTheirReasons)
{
    TempDir dir;
    pallex::test::writeFile(dir / "empty.wav", "");
    pallex::test::writeFile(dir / "text.wav", "this is not audio, just some words in a file\n");
    struct Case {
        std::string name;
        std::string description;
    };
    for (const Case &c : { Case { "missing.wav",
                               "Cannot open audio file " + (dir / "missing.wav").string()
                                   + ": System error : No such file or directory." },
             Case { "empty.wav",
                 "Cannot open audio file " + (dir / "empty.wav").string() + ": the file is empty" },
             Case { "text.wav",
                 "Cannot open audio file " + (dir / "text.wav").string() + ": Format not recognised." } }) {
        // Each failure keeps the path and appends the opener's reason. The three cases are a
        // missing file, a zero-byte file, and text that is not a recognised audio format.
        auto out = AudioConverter().resampleAudioFile(dir / c.name);
        ASSERT_FALSE(out.ok()) << c.name;
        EXPECT_EQ(out.error().description, c.description);
    }
}
