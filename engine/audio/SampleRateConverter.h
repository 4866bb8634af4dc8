// SPDX-License-Identifier: MIT
#pragma once

#include "engine/support/Error.h"

#include <cstddef>
#include <memory>

namespace korvane {

// Streaming band-limited rate conversion of one channel of float samples (libsoxr at its
// very-high quality). Input may arrive in blocks of any size; the output is one
// continuous signal. The converter delays its output by its filter length: drain()
// after the last block hands out that tail. Errors are AudioConverterError values.
class SampleRateConverter {
public:
    static Result<SampleRateConverter> make(double inputRate, double outputRate);

    SampleRateConverter(SampleRateConverter &&) noexcept;
    SampleRateConverter &operator=(SampleRateConverter &&) noexcept;
    ~SampleRateConverter();

    double ratio() const { return outputRate_ / inputRate_; }

    // Consumes all `count` input samples, writing up to `capacity` output samples per
    // internal call to `sink(const float *, std::size_t)`. Output comes out in pieces
    // of at most `capacity` samples.
    template <class Sink>
    Result<void> process(
        const float *input, std::size_t count, float *output, std::size_t capacity, Sink &&sink);

    // Signals the end of input and writes what is still held, in pieces of at most
    // `capacity` samples, until nothing remains.
    template <class Sink> Result<void> drain(float *output, std::size_t capacity, Sink &&sink);

private:
    SampleRateConverter() = default;
    // One soxr_process call: consumes up to `count` input samples (nullptr ends the
    // input), returns the output produced in *produced and input used in *used.
    Result<void> step(const float *input, std::size_t count, std::size_t *used, float *output,
        std::size_t capacity, std::size_t *produced);

    static Error stalled();

    struct Handle;
    std::unique_ptr<Handle> handle_;
    double inputRate_ = 0;
    double outputRate_ = 0;
};

template <class Sink>
Result<void> SampleRateConverter::process(
    const float *input, std::size_t count, float *output, std::size_t capacity, Sink &&sink)
{
    while (count > 0) {
        std::size_t used = 0, produced = 0;
        if (auto r = step(input, count, &used, output, capacity, &produced); !r)
            return r;
        if (produced > 0)
            sink(static_cast<const float *>(output), produced);
        else if (used == 0)
            return stalled();
        input += used;
        count -= used;
    }
    return {};
}

template <class Sink>
Result<void> SampleRateConverter::drain(float *output, std::size_t capacity, Sink &&sink)
{
    for (;;) {
        std::size_t used = 0, produced = 0;
        if (auto r = step(nullptr, 0, &used, output, capacity, &produced); !r)
            return r;
        if (produced == 0)
            return {};
        sink(static_cast<const float *>(output), produced);
    }
}

} // namespace korvane
