// SPDX-License-Identifier: MIT
#include "engine/audio/AudioSourceFactory.h"

#include "engine/audio/AudioFile.h"
#include "engine/audio/AudioSourceError.h"
#include "engine/audio/SampleChecks.h"
#include "engine/audio/SampleRateConverter.h"
#include "engine/support/DoubleText.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace korvane {

namespace {

// Input frames read per block of the streaming pass.
constexpr int64_t inputBlockFrames = 16384;

// A random (version 4) UUID in canonical upper-case form.
std::string makeUuid()
{
    std::random_device device;
    unsigned char bytes[16];
    // Four draws of 32 bits fill the 16 bytes, four bytes from each.
    for (int i = 0; i < 16; i += 4) {
        const auto word = device();
        std::memcpy(bytes + i, &word, 4);
    }
    // Puts the version 4 in the high nibble of byte 6; the next line sets the variant bits to 10
    // in byte 8.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            out.push_back('-');
        out.push_back(hex[bytes[i] >> 4]);
        out.push_back(hex[bytes[i] & 0x0F]);
    }
    return out;
}

// Writes all of `bytes` to `fd`.
bool writeAll(int fd, const void *data, std::size_t bytes)
{
    const auto *p = static_cast<const char *>(data);
    while (bytes > 0) {
        const ssize_t n = ::write(fd, p, bytes);
        // A write interrupted by a signal is retried.
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 counts as failure so the loop cannot spin. errno is left as the failing
        // write set it.
        if (n <= 0)
            return false;
        // After a partial write, the rest is written from where it stopped.
        p += n;
        bytes -= static_cast<std::size_t>(n);
    }
    return true;
}

// Owns the descriptor of the temporary file until the source takes it over.
struct PendingFile {
    int fd = -1;

    ~PendingFile()
    {
        // Closes the descriptor only while it is still owned. The factory sets fd to −1 when the
        // source takes it over, so every earlier return closes it here.
        if (fd >= 0)
            ::close(fd);
    }
};

// The streaming pass: blocks of 16384 input frames, averaged to mono, through the
// resampler (when there is one), output appended to `fd` as it comes. Both buffers are
// reused for the whole pass. Returns the samples written.
Result<int64_t> streamToFile(
    AudioFile &input, const AudioFormat &outputFormat, SampleRateConverter *resampler, int fd)
{
    const AudioFormat &inputFormat = input.processingFormat();
    // This single buffer, in the input's own format, is reused for every block.
    auto inputBuffer = AudioPcmBuffer::make(inputFormat, inputBlockFrames);
    if (!inputBuffer)
        return AudioSourceError::processingFailed(
            "Failed to allocate input buffer (" + std::to_string(inputBlockFrames) + " frames)");
    // This is the output per input block at the rate ratio: 44100 → 16000 gives ceil(5944.3) =
    // 5945, and 192000 → 8000 gives 683, raised to 1024. It only sets the size of each piece,
    // since process() splits larger output into several sink calls.
    auto outputFrames = static_cast<int64_t>(
        std::ceil(outputFormat.sampleRate * static_cast<double>(inputBlockFrames) / inputFormat.sampleRate));
    outputFrames = std::max<int64_t>(outputFrames, 1024);
    std::vector<float> mono;
    std::vector<float> output;
    mono.reserve(static_cast<std::size_t>(inputBlockFrames));
    output.resize(static_cast<std::size_t>(outputFrames));

    int64_t written = 0;
    bool writeFailed = false;
    // A failed write sets the flag. Later output is then dropped, so the resampler can still
    // finish its call. The failure is reported after the block by checkWrite.
    auto sink = [&](const float *samples, std::size_t count) {
        if (writeFailed)
            return;
        if (!writeAll(fd, samples, count * sizeof(float))) {
            writeFailed = true;
            return;
        }
        written += static_cast<int64_t>(count);
    };
    auto checkWrite = [&]() -> Result<void> {
        if (writeFailed)
            return AudioSourceError::processingFailed(
                std::string("Failed to write temporary audio: ") + std::strerror(errno));
        return {};
    };

    // Reads until the position reaches the stated length.
    while (input.framePosition() < input.length()) {
        if (auto r = input.read(*inputBuffer); !r)
            return AudioSourceError::processingFailed("Failed while reading audio: " + r.error().description);
        // A zero-frame read ends the loop even if the stated length has not been reached, so a
        // length larger than what can be decoded cannot loop forever.
        if (inputBuffer->frameLength() == 0)
            break;
        // Cleared each time so mono holds only the current block.
        mono.clear();
        inputBuffer->appendMono(mono);
        // Checked block by block: the pass stops at the first block with a NaN or infinity, after
        // earlier blocks were already written.
        if (!allFinite(mono))
            return AudioSourceError::processingFailed(std::string(nonFiniteSamplesMessage));
        if (resampler) {
            if (auto r = resampler->process(mono.data(), mono.size(), output.data(), output.size(), sink); !r)
                return AudioSourceError::processingFailed(
                    "Audio conversion failed: " + r.error().description);
        } else {
            // Without a resampler the mono block is already at the target rate and is written as
            // is.
            sink(mono.data(), mono.size());
        }
        if (auto r = checkWrite(); !r)
            return r.error();
    }
    // The resampler's delayed tail.
    if (resampler) {
        // Drained after the last block and before the final write check, so a failed write of the
        // tail is reported too.
        if (auto r = resampler->drain(output.data(), output.size(), sink); !r)
            return AudioSourceError::processingFailed("Audio conversion failed: " + r.error().description);
    }
    if (auto r = checkWrite(); !r)
        return r.error();
    // A count of floats, not bytes.
    return written;
}

} // namespace

Result<std::filesystem::path> AudioSourceFactory::temporaryDirectory()
{
    // An empty TMPDIR is treated like an unset one.
    const char *base = std::getenv("TMPDIR");
    std::filesystem::path root = base && *base ? base : "/tmp";
    const uid_t uid = getuid();
    std::filesystem::path folder = root / ("korvane-" + std::to_string(uid));
    // EEXIST is accepted because the folder may remain from an earlier run; its type, owner and
    // mode are checked below in either case.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return AudioSourceError::processingFailed(
            "Failed to create temporary folder " + folder.string() + ": " + std::strerror(errno));
    struct stat info { };
    // lstat does not follow links, so a symlink at this path fails S_ISDIR. The folder must also
    // belong to the real uid.
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != uid)
        return AudioSourceError::processingFailed(
            "Temporary folder " + folder.string() + " is not a private folder of this user");
    // Any other permission bits, for example 0755 or 0500, are reset to 0700; if the chmod fails,
    // that is an error.
    if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0)
        return AudioSourceError::processingFailed(
            "Cannot make temporary folder " + folder.string() + " private");
    return folder;
}

Result<AudioSourceFactory::DiskBackedSource> AudioSourceFactory::makeDiskBackedSource(
    const std::filesystem::path &file, int targetSampleRate) const
{
    // The load duration covers opening, conversion and the final fstat and adopt.
    const auto start = std::chrono::steady_clock::now();
    // Errors already in the AudioSourceError domain pass through unlogged. Others, such as
    // AudioFile or POSIX errors, are logged and rewrapped, for example "Processing failed:
    // Streaming audio source creation failed: Cannot open audio file …".
    auto fail = [&](const Error &error) -> Error {
        if (error.domain == AudioSourceError::domain)
            return error;
        const std::string message = "Streaming audio source creation failed: " + error.description;
        logger_.error(message);
        return AudioSourceError::processingFailed(message);
    };

    auto input = AudioFile::open(file);
    if (!input)
        return fail(input.error());
    const AudioFormat inputFormat = input->processingFormat();
    const AudioFormat outputFormat = AudioFormat::monoFloat(targetSampleRate);

    auto folder = temporaryDirectory();
    if (!folder)
        return fail(folder.error());
    // The file is unlinked as soon as it is open: the descriptor keeps its data for as long
    // as the source lives, and a killed process leaves nothing behind.
    const std::filesystem::path path = *folder / ("korvane-streaming-" + makeUuid() + ".raw");
    PendingFile pending;
    // O_EXCL makes the open fail rather than reuse an existing file of that name. Mode 0600 limits
    // access to the owner, and O_CLOEXEC keeps the descriptor out of child processes.
    pending.fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (pending.fd < 0)
        return fail(AudioSourceError::processingFailed(
            "Failed to create temporary audio buffer at " + path.string()));
    ::unlink(path.c_str());

    // Mono reduction averages all channels, whatever their number.
    std::optional<SampleRateConverter> resampler;
    // An exact comparison of doubles: a 16000 Hz file with a 16000 Hz target skips the resampler
    // and is only averaged to mono.
    const bool needsResampling = inputFormat.sampleRate != outputFormat.sampleRate;
    if (needsResampling) {
        auto made = SampleRateConverter::make(inputFormat.sampleRate, outputFormat.sampleRate);
        if (made)
            resampler.emplace(std::move(*made));
    }
    // A converter that cannot be made, for example for a rate that is not above 0, is reported
    // with the input format in the message.
    if (needsResampling && !resampler)
        return fail(AudioSourceError::processingFailed(
            "Unsupported audio format " + inputFormat.describe() + "; failed to create converter"));

    logger_.debug("Streaming conversion " + formatDouble(inputFormat.sampleRate) + "Hz×"
        + std::to_string(inputFormat.channelCount) + "ch → " + formatDouble(outputFormat.sampleRate) + "Hz×"
        + std::to_string(outputFormat.channelCount) + "ch");

    auto converted = streamToFile(*input, outputFormat, resampler ? &*resampler : nullptr, pending.fd);
    if (!converted) {
        // streamToFile returns AudioSourceError values, which fail() passes through without
        // logging, so the error is logged here.
        logger_.error("Streaming conversion failed before file mapping: " + converted.error().description);
        return fail(converted.error());
    }

    struct stat info { };
    // The size is used only for the debug log; adopt() reads it again itself.
    if (::fstat(pending.fd, &info) != 0)
        return fail(Error { "POSIXError", errno, std::strerror(errno) });
    logger_.debug("Streaming audio temp file size=" + std::to_string(info.st_size) + " bytes");
    logger_.debug("Streaming audio total samples=" + std::to_string(*converted));

    // std::exchange hands the descriptor to adopt() and leaves pending at −1. From then on,
    // adopt() closes it on failure, or the source closes it later.
    auto source = DiskBackedAudioSampleSource::adopt(std::exchange(pending.fd, -1), path);
    if (!source)
        return fail(
            Error { "POSIXError", errno, "Cannot read " + path.string() + ": " + std::strerror(errno) });
    // The source's count is the file size divided by 4, and that count is kept; a difference from
    // the count of written samples is only logged.
    if (source->sampleCount() != *converted)
        logger_.warning("Mapped sample count mismatch (reported=" + std::to_string(source->sampleCount())
            + ", tracked=" + std::to_string(*converted) + "); continuing");
    const double loadDuration
        = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return DiskBackedSource { std::move(*source), loadDuration };
}

} // namespace korvane
