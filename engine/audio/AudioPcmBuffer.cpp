// SPDX-License-Identifier: MIT
#include "engine/audio/AudioPcmBuffer.h"

#include <algorithm>
#include <sstream>

namespace korvane {

// The double rate is written with the stream's default formatting, so 44100 prints as "44100" and
// 22050.5 as "22050.5".
std::string AudioFormat::describe() const
{
    std::ostringstream out;
    out << channelCount << " ch, " << sampleRate << " Hz, "
        << (commonFormat == AudioCommonFormat::float32 ? "float32" : "int16") << ", "
        << (isInterleaved ? "interleaved" : "non-interleaved");
    return out.str();
}

std::optional<AudioPcmBuffer> AudioPcmBuffer::make(const AudioFormat &format, int64_t frameCapacity)
{
    // The rate test is written as !(rate > 0) so that a NaN rate is refused too, since every
    // comparison with NaN is false. A capacity of 0 is allowed and gives empty storage.
    if (format.channelCount < 1 || !(format.sampleRate > 0) || frameCapacity < 0)
        return std::nullopt;
    // A one-channel int16 buffer is accepted whatever its interleaving flag, because with one
    // channel the planar and interleaved layouts are the same run of values.
    if (format.commonFormat == AudioCommonFormat::int16 && !format.isInterleaved && format.channelCount > 1)
        return std::nullopt;
    AudioPcmBuffer buffer;
    buffer.format_ = format;
    buffer.frameCapacity_ = frameCapacity;
    // Both factors are cast to size_t before multiplying, so the product is not formed in int;
    // 16384 frames × 2 channels gives 32768 values.
    const auto total
        = static_cast<std::size_t>(frameCapacity) * static_cast<std::size_t>(format.channelCount);
    // Only the vector for the chosen encoding is filled; the other stays empty, and the accessors
    // check the format before touching either one.
    if (format.commonFormat == AudioCommonFormat::float32)
        buffer.float_.assign(total, 0.0f);
    else
        buffer.int16_.assign(total, 0);
    return buffer;
}

void AudioPcmBuffer::setFrameLength(int64_t frames)
{
    // With a capacity of 16384, a request of 20000 becomes 16384 and a request of −5 becomes 0.
    frameLength_ = std::clamp<int64_t>(frames, 0, frameCapacity_);
}

float *AudioPcmBuffer::floatChannelData(int channel)
{
    // Delegates to the const overload so the checks exist once; the const_cast is sound because
    // *this is non-const here.
    return const_cast<float *>(static_cast<const AudioPcmBuffer *>(this)->floatChannelData(channel));
}

const float *AudioPcmBuffer::floatChannelData(int channel) const
{
    if (format_.commonFormat != AudioCommonFormat::float32 || channel < 0 || channel >= format_.channelCount)
        return nullptr;
    // An interleaved buffer has no contiguous run per channel, so only channel 0 gets a pointer,
    // to the start of the whole interleaved run.
    if (format_.isInterleaved)
        return channel == 0 ? float_.data() : nullptr;
    // Planes are spaced by capacity, not by length: with a capacity of 1024, channel 2 starts at
    // float 2048.
    return float_.data() + static_cast<std::size_t>(channel) * static_cast<std::size_t>(frameCapacity_);
}

float AudioPcmBuffer::sample(int channel, int64_t frame) const
{
    const auto channels = static_cast<int64_t>(format_.channelCount);
    // Dividing by 32768 maps −32768 to −1.0 and 32767 to about 0.99997.
    if (format_.commonFormat == AudioCommonFormat::int16)
        return static_cast<float>(int16_[frame * channels + channel]) / 32768.0f;
    if (format_.isInterleaved)
        return float_[frame * channels + channel];
    return float_[channel * frameCapacity_ + frame];
}

void AudioPcmBuffer::appendMono(std::vector<float> &out) const
{
    const int channels = format_.channelCount;
    const float *plane = floatChannelData(0);
    // A mono float32 buffer is copied straight from its plane. For int16 the plane is null, so it
    // takes the loop, which converts each sample.
    if (channels == 1 && plane) {
        out.insert(out.end(), plane, plane + frameLength_);
        return;
    }
    for (int64_t i = 0; i < frameLength_; ++i) {
        float sum = 0;
        for (int c = 0; c < channels; ++c)
            sum += sample(c, i);
        // Stereo samples 0.5 and −0.1 become 0.2.
        out.push_back(sum / static_cast<float>(channels));
    }
}

} // namespace korvane
