// SPDX-License-Identifier: MIT
#pragma once

#include "engine/support/Error.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace korvane {

// A recording read by ranges: 16 kHz mono float samples, in memory or in a file.
class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;

    virtual int64_t sampleCount() const = 0;

    // Copies min(count, sampleCount − offset) samples starting at `offset` (a negative
    // offset counts as 0) into `destination`; copies nothing when count < 1 or offset is
    // at or past the end. The rest of the destination is left untouched.
    virtual Result<void> copySamples(float *destination, int64_t offset, int64_t count) const = 0;
};

// A sample source over samples held in memory: its own array, or a view of the
// caller's samples (which must then outlive the source).
class ArrayAudioSampleSource final : public AudioSampleSource {
public:
    explicit ArrayAudioSampleSource(std::vector<float> samples)
        : owned_(std::make_shared<const std::vector<float>>(std::move(samples)))
        , samples_(*owned_)
    {
    }
    // A source reading `samples` in place, without a copy.
    static ArrayAudioSampleSource view(std::span<const float> samples)
    {
        return ArrayAudioSampleSource(samples);
    }

    std::span<const float> samples() const { return samples_; }
    int64_t sampleCount() const override { return static_cast<int64_t>(samples_.size()); }
    Result<void> copySamples(float *destination, int64_t offset, int64_t count) const override;

private:
    explicit ArrayAudioSampleSource(std::span<const float> samples)
        : samples_(samples)
    {
    }
    std::shared_ptr<const std::vector<float>> owned_;
    std::span<const float> samples_;
};

} // namespace korvane
