// SPDX-License-Identifier: MIT
#pragma once

#include "engine/support/Error.h"

#include <string>
#include <string_view>

namespace korvane {

// Errors of making a disk-backed sample source.
namespace AudioSourceError {
inline constexpr std::string_view domain = "AudioSourceError";
enum class Code { processingFailed };
// "Processing failed: {message}"
inline Error processingFailed(const std::string &message)
{
    return Error { std::string(domain), static_cast<int>(Code::processingFailed),
        "Processing failed: " + message };
}
} // namespace AudioSourceError

} // namespace korvane
