// SPDX-License-Identifier: MIT
#pragma once

#include "engine/support/Error.h"

#include <string>

namespace korvane {

// Errors of talking to the model hosting service. Domain "HubDownloadError",
// code = the case's index.
struct HubDownloadError {
    static constexpr const char *domain = "HubDownloadError";
    enum Code {
        rateLimitedCode,
        downloadFailedCode,
        modelNotFoundCode,
        htmlErrorResponseCode,
        invalidResponseCode,
        accessDeniedCode
    };

    // {service} is ModelRegistry::serviceName(): "Hugging Face" at the built-in address.

    // "{service} rate limit encountered: {message}"
    static Error rateLimited(int statusCode, const std::string &message);
    // "Failed to download {path}: {underlying's description}"
    static Error downloadFailed(const std::string &path, const Error &underlying);
    // "Model file not found: {path}"
    static Error modelNotFound(const std::string &path);
    // "{service} returned HTML instead of JSON for {path} (rate limit or server issue): {snippet}"
    // ("HuggingFace" at the built-in address)
    static Error htmlErrorResponse(const std::string &path, const std::string &snippet);
    // "Received an invalid response from {service}."
    static Error invalidResponse();
    // HTTP 401 or 403. With a token: "{service} refused the access token (HTTP {status})
    // for {path}. Check the token (HF_TOKEN, or the token file given)."; without one:
    // "{service} needs an access token for {path} (HTTP {status}). Set HF_TOKEN, or give
    // a token file."
    static Error accessDenied(int statusCode, const std::string &path, bool tokenSent);
    // Whether a status is 401 or 403.
    static bool isAccessDeniedStatus(long status);

    // The underlying error of an HTTP status outside 200–299: domain "HTTP", code = the
    // status.
    static Error httpStatusError(int status);
};

} // namespace korvane
