// SPDX-License-Identifier: MIT
#include "engine/audio/AudioConverter.h"

#include "engine/audio/AudioConverterError.h"
#include "engine/audio/AudioFile.h"
#include "engine/audio/SampleRateConverter.h"
#include "engine/support/DoubleText.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace korvane {

namespace {

// Output block of the drain loop that collects the resampler's delayed tail.
constexpr std::size_t drainBlockFrames = 4096;

} // namespace

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : targetFormat_(targetFormat.value_or(AudioFormat::monoFloat(16000)))
    , debug_(debug)
{
}

AudioConverter::AudioConverter(double sampleRate, bool debug)
    : targetFormat_(AudioFormat::monoFloat(sampleRate))
    , debug_(debug)
{
}

// A buffer already in the target format is mono, so channel 0 holds the whole signal and is copied
// as it is. A missing channel pointer or zero frames gives an empty vector. Any other format goes
// through convertBuffer at the target format.
Result<std::vector<float>> AudioConverter::resampleBuffer(const AudioPcmBuffer &buffer) const
{
    if (buffer.format().matches(targetFormat_)) {
        const float *channel0 = buffer.floatChannelData(0);
        if (!channel0 || buffer.frameLength() == 0)
            return std::vector<float> {};
        return std::vector<float>(channel0, channel0 + buffer.frameLength());
    }
    return convertBuffer(buffer, targetFormat_);
}

Result<std::vector<float>> AudioConverter::convertBuffer(
    const AudioPcmBuffer &buffer, const AudioFormat &outputFormat) const
{
    // Three or more channels never reach the resampler. averageChannels reads only the output
    // rate, so the mono-float check below applies to one- and two-channel buffers only.
    if (buffer.format().channelCount >= 3)
        return averageChannels(buffer, outputFormat);
    // The resampler produces float32 mono only.
    if (!outputFormat.matches(AudioFormat::monoFloat(outputFormat.sampleRate)))
        return AudioConverterError::failedToCreateConverter();

    // The ratio is output rate over input rate. For example, 32000 Hz down to 16000 Hz gives 0.5.
    const double ratio = outputFormat.sampleRate / buffer.format().sampleRate;
    const auto inputFrames = buffer.frameLength();
    std::vector<float> mono;
    mono.reserve(static_cast<std::size_t>(inputFrames));
    // appendMono mixes the buffer down to one channel at the input rate, before any rate change.
    buffer.appendMono(mono);

    std::vector<float> result;
    // With equal rates the resampler is skipped and the mixed-down samples are moved into the
    // result.
    if (buffer.format().sampleRate == outputFormat.sampleRate) {
        result = std::move(mono);
    } else {
        auto converter = SampleRateConverter::make(buffer.format().sampleRate, outputFormat.sampleRate);
        if (!converter)
            return converter.error();
        // This is the expected output count, ceil(inputFrames × ratio). For example, 10000 frames
        // at ratio 0.5 reserve 5000 samples. The scratch block is at least drainBlockFrames long,
        // so the drain pass below can reuse it.
        const auto firstCapacity = static_cast<std::size_t>(
            static_cast<uint32_t>(std::ceil(static_cast<double>(inputFrames) * ratio)));
        result.reserve(firstCapacity);
        std::vector<float> output(std::max(firstCapacity, drainBlockFrames));
        // The converter hands over each finished block through this callback. Blocks are appended
        // in the order they arrive, so the result stays continuous across the process and drain
        // passes.
        auto append = [&](const float *samples, std::size_t count) {
            result.insert(result.end(), samples, samples + count);
        };
        // The block size is clamped to at least 1, so an empty or very short input still passes a
        // non-zero output block.
        if (auto r = converter->process(
                mono.data(), mono.size(), output.data(), std::max<std::size_t>(firstCapacity, 1), append);
            !r)
            return r.error();
        // Drain flushes the samples the resampler still holds as delay. Without this pass, the end
        // of the signal would be missing from the result.
        if (auto r = converter->drain(output.data(), drainBlockFrames, append); !r)
            return r.error();
    }
    if (debug_)
        logger_.debug("Audio conversion: " + std::to_string(inputFrames) + " samples → "
            + std::to_string(result.size()) + " samples, ratio: "
            + formatDouble(static_cast<double>(result.size()) / static_cast<double>(inputFrames)));
    return result;
}

// Every channel must be float32, because samples are read one by one through sample(c, i). Any
// other format fails before any work is done.
Result<std::vector<float>> AudioConverter::averageChannels(
    const AudioPcmBuffer &buffer, const AudioFormat &outputFormat) const
{
    if (buffer.format().commonFormat != AudioCommonFormat::float32)
        return AudioConverterError::failedToCreateBuffer();
    const int channels = buffer.format().channelCount;
    const int64_t frames = buffer.frameLength();
    const float scale = 1.0f / static_cast<float>(channels);
    std::vector<float> mono(static_cast<std::size_t>(frames));
    // Each output frame is the plain mean of all channels. For example, three channels at 0.3, 0.6
    // and 0.9 give 0.6.
    for (int64_t i = 0; i < frames; ++i) {
        float sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += buffer.sample(c, i);
        mono[i] = scale * sum;
    }
    const double inputRate = buffer.format().sampleRate;
    const double outputRate = outputFormat.sampleRate;
    if (inputRate == outputRate)
        return mono;

    // Linear interpolation between neighbouring frames; positions past the last frame
    // repeat it.
    const double step = inputRate / outputRate;
    // The output has frames / step samples, truncated. For example, 48000 Hz to 16000 Hz has step
    // 3, so 4800 frames give 1600 samples, and output i reads input position 3i.
    const auto n = static_cast<int64_t>(static_cast<double>(frames) / step);
    std::vector<float> out(static_cast<std::size_t>(std::max<int64_t>(n, 0)), 0.0f);
    for (int64_t i = 0; i < n; ++i) {
        const double p = static_cast<double>(i) * step;
        const auto k = static_cast<int64_t>(p);
        const auto f = static_cast<float>(p - static_cast<double>(k));
        // k < frames − 1 blends frame k with frame k+1 by the fraction f. At k = frames − 1 the
        // last frame is repeated. For example, 8000 Hz to 16000 Hz has step 0.5, so with 100
        // frames output 199 sits at p = 99.5 and takes frame 99.
        if (k < frames - 1)
            out[i] = mono[k] * (1 - f) + mono[k + 1] * f;
        else if (k < frames)
            out[i] = mono[k];
    }
    if (debug_)
        logger_.debug("Manual resampling: " + std::to_string(channels) + " channels → mono, "
            + formatDouble(inputRate) + "Hz → " + formatDouble(outputRate) + "Hz");
    return out;
}

// The result is always mono float32 at the target rate, whatever else targetFormat_ declares. When
// the rates are equal, the input is returned as a copy.
Result<std::vector<float>> AudioConverter::resample(
    const std::vector<float> &samples, double sourceRate) const
{
    if (samples.empty())
        return std::vector<float> {};
    if (sourceRate == targetFormat_.sampleRate)
        return samples;
    auto buffer
        = AudioPcmBuffer::make(AudioFormat::monoFloat(sourceRate), static_cast<int64_t>(samples.size()));
    // A failed buffer with a non-positive source rate is reported as a source-format error. Any
    // other failure is reported as a buffer error.
    if (!buffer)
        return sourceRate > 0 ? AudioConverterError::failedToCreateBuffer()
                              : AudioConverterError::failedToCreateSourceFormat();
    // The frame length is set before the copy, so the buffer reports all samples to convertBuffer.
    buffer->setFrameLength(static_cast<int64_t>(samples.size()));
    std::memcpy(buffer->floatChannelData(0), samples.data(), samples.size() * sizeof(float));
    return convertBuffer(*buffer, AudioFormat::monoFloat(targetFormat_.sampleRate));
}

Result<std::vector<float>> AudioConverter::monoChunk(const AudioPcmBuffer &chunk) const
{
    // A chunk is only mixed down to one channel here; its rate is left unchanged.
    if (chunk.frameLength() == 0)
        return std::vector<float> {};
    std::vector<float> mono;
    mono.reserve(static_cast<std::size_t>(chunk.frameLength()));
    chunk.appendMono(mono);
    return mono;
}

Result<std::vector<float>> AudioConverter::resampleAudioFile(const std::filesystem::path &path) const
{
    auto file = AudioFile::open(path);
    if (!file)
        return file.error();
    const AudioFormat &format = file->processingFormat();
    // One second per read, but never less than 4096 frames.
    const int64_t chunkFrames = std::max<int64_t>(static_cast<int64_t>(format.sampleRate), 4096);

    std::vector<float> collected;
    collected.reserve(static_cast<std::size_t>(std::max<int64_t>(file->length(), 0)));
    // The loop ends when the position reaches the declared length, or earlier when a read returns
    // no frames. The early exit covers files whose declared length exceeds their data.
    while (file->framePosition() < file->length()) {
        const int64_t frames = std::min(file->length() - file->framePosition(), chunkFrames);
        auto chunk = AudioPcmBuffer::make(format, frames);
        if (!chunk)
            return AudioConverterError::failedToCreateBuffer();
        if (auto r = file->read(*chunk); !r)
            return r.error();
        if (chunk->frameLength() == 0)
            break;
        auto mono = monoChunk(*chunk);
        if (!mono)
            return mono.error();
        collected.insert(collected.end(), mono->begin(), mono->end());
    }
    if (collected.empty())
        return std::vector<float> {};
    // The whole collected signal is resampled in one call, so the resampler sees one continuous
    // signal rather than separate chunks.
    if (format.sampleRate != targetFormat_.sampleRate)
        return resample(collected, format.sampleRate);
    return collected;
}

} // namespace korvane
