// SPDX-License-Identifier: MIT
#pragma once

#include "engine/support/Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane {

// Errors of AudioConverter.
namespace AudioConverterError {

// Every AudioConverterError carries this domain, which together with the numeric code identifies
// the error.
inline constexpr std::string_view domain = "AudioConverterError";

// Each enumerator's position is its numeric code, starting at 0. Reordering or inserting values
// changes the codes callers see.
enum class Code {
    conversionFailed,
    sampleBufferCopyFailed,
    failedToCreateConverter,
    failedToCreateBuffer,
    sampleBufferFormatMissing,
    failedToCreateSourceFormat,
};

// Builds the Error from this domain, the code cast to int, and the given text.
inline Error make(Code code, std::string description)
{
    return Error { std::string(domain), static_cast<int>(code), std::move(description) };
}

// "Audio conversion failed: {description}", "Unknown error" without an underlying error.
inline Error conversionFailed(const std::optional<Error> &underlying = std::nullopt)
{
    // Only the underlying error's description is kept; its domain and code are dropped.
    return make(Code::conversionFailed,
        "Audio conversion failed: " + (underlying ? underlying->description : std::string("Unknown error")));
}
inline Error sampleBufferCopyFailed(int32_t status)
{
    // The status number is put into the text as decimal.
    return make(Code::sampleBufferCopyFailed,
        "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")");
}
inline Error failedToCreateConverter()
{
    return make(Code::failedToCreateConverter, "Failed to create audio converter");
}
inline Error failedToCreateBuffer()
{
    return make(Code::failedToCreateBuffer, "Failed to create conversion buffer");
}
inline Error sampleBufferFormatMissing()
{
    return make(
        Code::sampleBufferFormatMissing, "Sample buffer is missing a valid audio format description.");
}
inline Error failedToCreateSourceFormat()
{
    return make(Code::failedToCreateSourceFormat,
        "Failed to create a source audio format description for CMSampleBuffer.");
}

} // namespace AudioConverterError

} // namespace korvane
