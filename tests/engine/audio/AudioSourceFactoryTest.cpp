// SPDX-License-Identifier: MIT
#include "engine/audio/AudioSourceFactory.h"

#include "engine/audio/AudioConverter.h"
#include "engine/audio/AudioFixtures.h"
#include "engine/audio/AudioSourceError.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using namespace korvane;
using pallex::test::rms;
using pallex::test::sine;
using pallex::test::TempDir;
using pallex::test::writeAudio;

namespace {

// Points TMPDIR at a fresh folder for the test's lifetime.
class TemporaryDirectoryOverride {
public:
    // The previous TMPDIR is saved before it is overwritten, so the destructor can put it back.
    // dir_ already exists when the body runs, because members are built first.
    TemporaryDirectoryOverride()
    {
        if (const char *old = std::getenv("TMPDIR"))
            old_ = old;
        setenv("TMPDIR", dir_.path().c_str(), 1);
    }
    // Restores the old value, or removes TMPDIR if there was none. This runs before dir_ itself is
    // destroyed.
    ~TemporaryDirectoryOverride()
    {
        if (old_)
            setenv("TMPDIR", old_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    // The per-user folder under the override is korvane- followed by the numeric user id.
    std::filesystem::path privateFolder() const { return dir_ / ("korvane-" + std::to_string(getuid())); }
    std::size_t filesInPrivateFolder() const
    {
        std::error_code ec;
        std::size_t n = 0;
        // A missing folder sets ec and the loop ends at once, so the count is 0 rather than an
        // error.
        for (auto it = std::filesystem::directory_iterator(privateFolder(), ec); !ec && it != decltype(it)();
             ++it)
            ++n;
        return n;
    }

private:
    TempDir dir_;
    std::optional<std::string> old_;
};

} // namespace

TEST(AudioSourceFactoryTest, CopySamplesClampsTheRangeForBothSources)
{
    TemporaryDirectoryOverride tmp;
    TempDir dir;
    std::vector<float> samples(20);
    for (int i = 0; i < 20; ++i)
        samples[i] = static_cast<float>(i);
    // The same ramp 0..19 is written as a float WAV at the 16 kHz target, so the disk source needs
    // no resampling and must hold exactly the values in `samples`.
    ASSERT_TRUE(writeAudio(dir / "ramp.wav", 16000, 1, 20, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
        [](long i, int) { return static_cast<float>(i); }));
    auto disk = AudioSourceFactory().makeDiskBackedSource(dir / "ramp.wav", 16000);
    ASSERT_TRUE(disk.ok()) << disk.error().description;
    const ArrayAudioSampleSource memory(samples);

    struct Case {
        int64_t offset, count;
        std::vector<float> expected; // destination of 12 floats, -1 where untouched
    };
    auto fill = [](std::initializer_list<float> head) {
        std::vector<float> out(head);
        out.resize(12, -1.0f);
        return out;
    };
    // Offset -5 with count 10 still fills ten cells with 0..9 from the start of the destination.
    // Offset 20, at the end, writes nothing. Offset 15 with count 12 writes only the five samples
    // left. Count 0 writes nothing. Cells not written stay -1, which shows nothing lands past the
    // copied range.
    for (const Case &c : { Case { -5, 10, fill({ 0, 1, 2, 3, 4, 5, 6, 7, 8, 9 }) }, Case { 20, 5, fill({}) },
             Case { 15, 12, fill({ 15, 16, 17, 18, 19 }) }, Case { 3, 0, fill({}) } }) {
        // The in-memory and the disk-backed source must give the same destination contents for
        // every case.
        for (const AudioSampleSource *source : { static_cast<const AudioSampleSource *>(&memory),
                 static_cast<const AudioSampleSource *>(&disk->source) }) {
            std::vector<float> out(12, -1.0f);
            ASSERT_TRUE(source->copySamples(out.data(), c.offset, c.count).ok());
            EXPECT_EQ(out, c.expected) << "offset " << c.offset << " count " << c.count;
        }
    }
}

TEST(AudioSourceFactoryTest, StreamingConversionMatchesTheInMemoryPath)
{
    TemporaryDirectoryOverride tmp;
    TempDir dir;
    // 5 s of stereo 44.1 kHz: 13 blocks of 16384 frames, the last one shorter.
    ASSERT_TRUE(writeAudio(
        dir / "tone.wav", 44100, 2, 5 * 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16, sine(300, 44100)));
    auto made = AudioSourceFactory().makeDiskBackedSource(dir / "tone.wav", 16000);
    ASSERT_TRUE(made.ok()) << made.error().description;
    const auto &source = made->source;
    // Five seconds at the 16 kHz target is 80000 samples.
    EXPECT_EQ(source.sampleCount(), 80000);

    // The private folder and the file name.
    const auto file = source.fileURL();
    EXPECT_EQ(file.parent_path(), tmp.privateFolder());
    // The name ends in an uppercase version-4 UUID: the version digit is 4 and the variant digit
    // is one of 8, 9, A or B.
    EXPECT_TRUE(std::regex_match(file.filename().string(),
        std::regex("korvane-streaming-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-"
                   "[0-9A-F]{12}\\.raw")));
    struct stat info { };
    ASSERT_EQ(stat(tmp.privateFolder().c_str(), &info), 0);
    // Only the owner may read, write or enter the folder.
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    auto expected = AudioConverter().resampleAudioFile(dir / "tone.wav");
    ASSERT_TRUE(expected.ok());
    ASSERT_EQ(expected->size(), 80000u);
    std::vector<float> streamed(80000);
    ASSERT_TRUE(source.copySamples(streamed.data(), 0, 80000).ok());
    float worst = 0;
    // The streamed conversion must stay within 1e-4 of the whole-file conversion at every sample.
    for (std::size_t i = 0; i < streamed.size(); ++i)
        worst = std::max(worst, std::abs(streamed[i] - (*expected)[i]));
    EXPECT_LT(worst, 1e-4f);
}

TEST(AudioSourceFactoryTest, ManyChannelsAreAveraged)
{
    TemporaryDirectoryOverride tmp;
    TempDir dir;
    // Six channels at 48 kHz: the tone plus an offset per channel (c / 10 - 0.25) that
    // averages out.
    const auto tone = sine(300, 48000);
    // The offsets c/10 - 0.25 for c = 0..5 sum to 1.5 - 1.5 = 0, so averaging leaves only the
    // tone.
    ASSERT_TRUE(writeAudio(dir / "six.wav", 48000, 6, 48000, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
        [&](long i, int c) { return static_cast<float>(c) / 10 - 0.25f + tone(i, c); }));
    auto made = AudioSourceFactory().makeDiskBackedSource(dir / "six.wav", 16000);
    ASSERT_TRUE(made.ok()) << made.error().description;
    // One second at 48 kHz becomes 16000 samples at the target rate.
    ASSERT_EQ(made->source.sampleCount(), 16000);
    std::vector<float> streamed(16000);
    ASSERT_TRUE(made->source.copySamples(streamed.data(), 0, 16000).ok());
    auto expected = AudioConverter().resampleAudioFile(dir / "six.wav");
    ASSERT_TRUE(expected.ok()) << expected.error().description;
    ASSERT_EQ(expected->size(), 16000u);
    float worst = 0;
    for (std::size_t i = 0; i < streamed.size(); ++i)
        worst = std::max(worst, std::abs(streamed[i] - (*expected)[i]));
    EXPECT_LT(worst, 1e-4f);
    // The averaged result keeps the RMS of a 0.5-amplitude sine, about 0.354.
    EXPECT_NEAR(rms(streamed, 1000, 15000), 0.5 / std::sqrt(2.0), 0.01);
}

TEST(AudioSourceFactoryTest, TheTemporaryFileIsUnlinkedWhileTheSourceReadsIt)
{
    // A process killed in the middle of a long transcription must leave no file behind:
    // the file has no name from the moment it is open.
    TemporaryDirectoryOverride tmp;
    TempDir dir;
    ASSERT_TRUE(writeAudio(dir / "a.wav", 8000, 1, 8000, SF_FORMAT_WAV | SF_FORMAT_PCM_16, sine(100, 8000)));
    auto made = AudioSourceFactory().makeDiskBackedSource(dir / "a.wav", 16000);
    ASSERT_TRUE(made.ok()) << made.error().description;
    // Right after creation the private folder has no entries and the source's own path does not
    // exist, yet its samples are still readable below.
    EXPECT_EQ(tmp.filesInPrivateFolder(), 0u);
    EXPECT_FALSE(std::filesystem::exists(made->source.fileURL()));

    // The source reached after a move still reads the data, although no path to the file exists.
    auto source = std::move(made->source);
    // A one-second 8 kHz file upsampled to 16 kHz gives 16000 samples.
    ASSERT_EQ(source.sampleCount(), 16000);
    std::vector<float> samples(16000);
    ASSERT_TRUE(source.copySamples(samples.data(), 0, 16000).ok());
    EXPECT_NEAR(rms(samples, 1000, 15000), 0.5 / std::sqrt(2.0), 0.01);
    source.cleanup(); // nothing to remove: nothing happens
    // Reads after cleanup still succeed, because the open file is untouched.
    EXPECT_TRUE(source.copySamples(samples.data(), 0, 16000).ok());
}

TEST(AudioSourceFactoryTest, FailuresAreProcessingErrorsAndLeaveNoFile)
{
    TemporaryDirectoryOverride tmp;
    TempDir dir;
    ASSERT_TRUE(
        writeAudio(dir / "empty.wav", 16000, 1, 0, SF_FORMAT_WAV | SF_FORMAT_FLOAT, sine(100, 16000)));
    // A single NaN at frame 9000 in channel 1 is enough to reject the whole file.
    ASSERT_TRUE(writeAudio(dir / "nan.wav", 16000, 2, 16000, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
        [](long i, int c) { return i == 9000 && c == 1 ? std::nanf("") : 0.25f; }));

    auto missing = AudioSourceFactory().makeDiskBackedSource(dir / "missing.wav", 16000);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(AudioSourceError::domain, AudioSourceError::Code::processingFailed));
    // The converter's open error is wrapped in two prefixes, and the error carries the
    // processingFailed code in AudioSourceError's domain.
    EXPECT_EQ(missing.error().description,
        "Processing failed: Streaming audio source creation failed: Cannot open audio file "
            + (dir / "missing.wav").string() + ": System error : No such file or directory.");

    auto nan = AudioSourceFactory().makeDiskBackedSource(dir / "nan.wav", 16000);
    ASSERT_FALSE(nan.ok());
    EXPECT_EQ(nan.error().description,
        "Processing failed: Audio contains samples that are not finite numbers (NaN or infinity)");
    // Neither the missing file nor the NaN file leaves anything in the private folder.
    EXPECT_EQ(tmp.filesInPrivateFolder(), 0u);

    // No frames: an empty source, not an error.
    auto empty = AudioSourceFactory().makeDiskBackedSource(dir / "empty.wav", 16000);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->source.sampleCount(), 0);
}

TEST(AudioSourceFactoryTest, ThePrivateFolderIsMadePrivateOrRefused)
{
    TemporaryDirectoryOverride tmp;
    // The folder is made ahead of time with wide permissions. The chmod sets 0777 whatever bits
    // the umask removed from mkdir's mode.
    ASSERT_EQ(mkdir(tmp.privateFolder().c_str(), 0777), 0);
    chmod(tmp.privateFolder().c_str(), 0777);
    // Asking for the temporary directory narrows an existing folder to 0700 instead of failing.
    ASSERT_TRUE(AudioSourceFactory::temporaryDirectory().ok());
    struct stat info { };
    ASSERT_EQ(stat(tmp.privateFolder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // A link planted in its place is not followed.
    std::filesystem::remove(tmp.privateFolder());
    TempDir elsewhere;
    std::filesystem::create_directory_symlink(elsewhere.path(), tmp.privateFolder());
    // The symlink points at a real, usable directory, so this call fails only because the link
    // itself is refused.
    EXPECT_FALSE(AudioSourceFactory::temporaryDirectory().ok());
}
