// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvane {

// Sample encodings a PCM buffer may hold.
enum class AudioCommonFormat { float32, int16 };

// The layout of PCM audio: rate, channels, sample encoding, interleaving.
struct AudioFormat {
    double sampleRate = 16000;
    int channelCount = 1;
    AudioCommonFormat commonFormat = AudioCommonFormat::float32;
    bool isInterleaved = false;

    // float32, one channel, non-interleaved: the engine's format at a given rate.
    static AudioFormat monoFloat(double sampleRate)
    {
        return { sampleRate, 1, AudioCommonFormat::float32, false };
    }

    // Formats match when rate, channel count, encoding and interleaving are all equal.
    bool matches(const AudioFormat &other) const
    {
        return sampleRate == other.sampleRate && channelCount == other.channelCount
            && commonFormat == other.commonFormat && isInterleaved == other.isInterleaved;
    }

    // "2 ch, 44100 Hz, float32, interleaved"
    std::string describe() const;
};

// A block of PCM audio in one AudioFormat. Storage:
//   float32 non-interleaved  channelCount planes of frameCapacity floats
//   float32 interleaved      frameCapacity × channelCount floats
//   int16 (interleaved only) frameCapacity × channelCount int16 values
class AudioPcmBuffer {
public:
    // A buffer of the given capacity, frameLength 0, samples zeroed. Empty when the
    // format cannot be held (no channels, a rate ≤ 0, or non-interleaved int16).
    static std::optional<AudioPcmBuffer> make(const AudioFormat &format, int64_t frameCapacity);

    const AudioFormat &format() const { return format_; }
    int64_t frameCapacity() const { return frameCapacity_; }
    int64_t frameLength() const { return frameLength_; }
    // Clamped to [0, frameCapacity].
    void setFrameLength(int64_t frames);

    // Channel c of a float32 non-interleaved buffer (a contiguous run of frameLength
    // floats), or the single interleaved run of a float32 interleaved buffer when c is 0;
    // nullptr for int16 buffers.
    float *floatChannelData(int channel = 0);
    const float *floatChannelData(int channel = 0) const;
    int16_t *int16Data()
    {
        return format_.commonFormat == AudioCommonFormat::int16 ? int16_.data() : nullptr;
    }
    const int16_t *int16Data() const
    {
        return format_.commonFormat == AudioCommonFormat::int16 ? int16_.data() : nullptr;
    }

    // Sample of one channel at one frame as a float in [-1, 1], whatever the layout.
    float sample(int channel, int64_t frame) const;
    // Appends the frames to `out` as one channel: the mean of the channels at each frame.
    void appendMono(std::vector<float> &out) const;

private:
    AudioPcmBuffer() = default;
    AudioFormat format_;
    int64_t frameCapacity_ = 0;
    int64_t frameLength_ = 0;
    std::vector<float> float_;
    std::vector<int16_t> int16_;
};

} // namespace korvane
