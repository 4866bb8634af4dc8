// SPDX-License-Identifier: MIT
#include "engine/models/HuggingFaceDownloadError.h"

namespace korvane {

Error HuggingFaceDownloadError::rateLimited(int statusCode, const std::string &message)
{
    (void)statusCode;
    return { domain, rateLimitedCode, "Hugging Face rate limit encountered: " + message };
}

Error HuggingFaceDownloadError::downloadFailed(const std::string &path, const Error &underlying)
{
    return { domain, downloadFailedCode, "Failed to download " + path + ": " + underlying.description };
}

Error HuggingFaceDownloadError::modelNotFound(const std::string &path)
{
    return { domain, modelNotFoundCode, "Model file not found: " + path };
}

Error HuggingFaceDownloadError::htmlErrorResponse(const std::string &path, const std::string &snippet)
{
    return { domain, htmlErrorResponseCode,
        "HuggingFace returned HTML instead of JSON for " + path
            + " (rate limit or server issue): " + snippet };
}

Error HuggingFaceDownloadError::invalidResponse()
{
    return { domain, invalidResponseCode, "Received an invalid response from Hugging Face." };
}

Error HuggingFaceDownloadError::httpStatusError(int status)
{
    return { "HTTP", status,
        "The operation couldn't be completed. (HTTP error " + std::to_string(status) + ".)" };
}

} // namespace korvane
