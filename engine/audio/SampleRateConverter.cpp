// SPDX-License-Identifier: MIT
#include "engine/audio/SampleRateConverter.h"

#include "engine/audio/AudioConverterError.h"

#include <soxr.h>

namespace korvane {

// Owns the soxr handle and deletes it when it is destroyed; the header only declares Handle.
struct SampleRateConverter::Handle {
    soxr_t soxr = nullptr;
    ~Handle()
    {
        if (soxr)
            soxr_delete(soxr);
    }
};

// Defaulted here, where Handle is complete, because the unique_ptr<Handle> members need the
// complete type.
SampleRateConverter::SampleRateConverter(SampleRateConverter &&) noexcept = default;
SampleRateConverter &SampleRateConverter::operator=(SampleRateConverter &&) noexcept = default;
SampleRateConverter::~SampleRateConverter() = default;

Result<SampleRateConverter> SampleRateConverter::make(double inputRate, double outputRate)
{
    // Refuses zero, negative and NaN rates alike.
    if (!(inputRate > 0) || !(outputRate > 0))
        return AudioConverterError::failedToCreateConverter();
    soxr_error_t error = nullptr;
    // Float32 interleaved on both sides, which for one channel is a plain run of floats.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    // The soxr_runtime_spec(1) above asks for a single thread; the argument 1 here is the channel
    // count.
    soxr_t soxr = soxr_create(inputRate, outputRate, 1, &error, &io, &quality, &runtime);
    // Either a null handle or an error string counts as failure, and any handle that was made is
    // deleted.
    if (!soxr || error) {
        if (soxr)
            soxr_delete(soxr);
        return AudioConverterError::failedToCreateConverter();
    }
    SampleRateConverter converter;
    converter.handle_ = std::make_unique<Handle>();
    converter.handle_->soxr = soxr;
    converter.inputRate_ = inputRate;
    converter.outputRate_ = outputRate;
    return converter;
}

Error SampleRateConverter::stalled()
{
    // process() returns this when a step produced nothing and consumed nothing, which would
    // otherwise loop forever.
    return AudioConverterError::conversionFailed(Error { "soxr", 0, "the resampler accepted no input" });
}

Result<void> SampleRateConverter::step(const float *input, std::size_t count, std::size_t *used,
    float *output, std::size_t capacity, std::size_t *produced)
{
    *used = 0;
    *produced = 0;
    // drain() passes a null input with count 0 to signal the end of input. A non-null error string
    // becomes the description of the returned error.
    soxr_error_t error = soxr_process(handle_->soxr, input, count, used, output, capacity, produced);
    if (error)
        return AudioConverterError::conversionFailed(Error { "soxr", 0, error });
    return {};
}

} // namespace korvane
