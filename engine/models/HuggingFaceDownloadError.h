// SPDX-License-Identifier: MIT
#pragma once

#include "engine/support/Error.h"

#include <string>

namespace korvane {

// Errors of talking to the model hosting service. Domain "HuggingFaceDownloadError",
// code = the case's index.
struct HuggingFaceDownloadError {
    static constexpr const char *domain = "HuggingFaceDownloadError";
    enum Code {
        rateLimitedCode,
        downloadFailedCode,
        modelNotFoundCode,
        htmlErrorResponseCode,
        invalidResponseCode
    };

    // "Hugging Face rate limit encountered: {message}"
    static Error rateLimited(int statusCode, const std::string &message);
    // "Failed to download {path}: {underlying's description}"
    static Error downloadFailed(const std::string &path, const Error &underlying);
    // "Model file not found: {path}"
    static Error modelNotFound(const std::string &path);
    // "HuggingFace returned HTML instead of JSON for {path} (rate limit or server issue): {snippet}"
    static Error htmlErrorResponse(const std::string &path, const std::string &snippet);
    // "Received an invalid response from Hugging Face."
    static Error invalidResponse();

    // The underlying error of an HTTP status outside 200–299: domain "HTTP", code = the
    // status.
    static Error httpStatusError(int status);
};

} // namespace korvane
