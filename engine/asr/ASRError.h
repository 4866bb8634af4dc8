// SPDX-License-Identifier: MIT
#pragma once

#include "engine/audio/SampleChecks.h"
#include "engine/support/Error.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace korvane {

// Errors of the transcription pipeline (AsrManager, the decoder, the chunk processor).
namespace ASRError {

inline constexpr std::string_view domain = "ASRError";

enum class Code {
    processingFailed,
    unsupportedPlatform,
    streamingConversionFailed,
    fileAccessFailed,
    notInitialized,
    invalidAudioData,
    modelLoadFailed,
    modelCompilationFailed,
    nonFiniteAudioData,
};

inline Error make(Code code, std::string description)
{
    return Error { std::string(domain), static_cast<int>(code), std::move(description) };
}

// "ASR processing failed: {message}"
inline Error processingFailed(const std::string &message)
{
    return make(Code::processingFailed, "ASR processing failed: " + message);
}
// The message itself.
inline Error unsupportedPlatform(const std::string &message)
{
    return make(Code::unsupportedPlatform, message);
}
// "Streaming audio conversion failed: {error description}"
inline Error streamingConversionFailed(const Error &error)
{
    return make(Code::streamingConversionFailed, "Streaming audio conversion failed: " + error.description);
}
// "Failed to access audio file at {path}: {error description}"
inline Error fileAccessFailed(const std::filesystem::path &file, const Error &error)
{
    return make(
        Code::fileAccessFailed, "Failed to access audio file at " + file.string() + ": " + error.description);
}
inline Error notInitialized()
{
    return make(Code::notInitialized, "AsrManager not initialized. Call initialize() first.");
}
inline Error invalidAudioData()
{
    return make(
        Code::invalidAudioData, "Invalid audio data provided. Must be at least 1 second of 16kHz audio.");
}
// "Audio contains samples that are not finite numbers (NaN or infinity)"
inline Error nonFiniteAudioData()
{
    return make(Code::nonFiniteAudioData, std::string(nonFiniteSamplesMessage));
}
inline Error modelLoadFailed()
{
    return make(Code::modelLoadFailed, "Failed to load the Parakeet models into the Korvane runtime.");
}
inline Error modelCompilationFailed()
{
    return make(
        Code::modelCompilationFailed, "Korvane could not prepare the models after recovery attempts.");
}

} // namespace ASRError

// The error a cancelled transcription ends with (its stop token was triggered).
namespace CancellationError {
inline constexpr std::string_view domain = "CancellationError";
inline Error make()
{
    return Error { std::string(domain), 0, "The operation was cancelled." };
}
} // namespace CancellationError

} // namespace korvane
