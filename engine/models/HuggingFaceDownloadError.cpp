// SPDX-License-Identifier: MIT
#include "engine/models/HuggingFaceDownloadError.h"

#include "engine/models/ModelRegistry.h"

namespace korvane {

// The status code is not used; any status text the caller wants shown must already be in
// `message`.
Error HuggingFaceDownloadError::rateLimited(int statusCode, const std::string &message)
{
    (void)statusCode;
    return { domain, rateLimitedCode, ModelRegistry::serviceName() + " rate limit encountered: " + message };
}

Error HuggingFaceDownloadError::downloadFailed(const std::string &path, const Error &underlying)
{
    // The wrapped error contributes only its description text; its domain and code are lost in the
    // result.
    return { domain, downloadFailedCode, "Failed to download " + path + ": " + underlying.description };
}

Error HuggingFaceDownloadError::modelNotFound(const std::string &path)
{
    return { domain, modelNotFoundCode, "Model file not found: " + path };
}

Error HuggingFaceDownloadError::htmlErrorResponse(const std::string &path, const std::string &snippet)
{
    // The name is read once, so the check and the text agree. The built-in "Hugging Face" is
    // written without its space in this message alone.
    const std::string service = ModelRegistry::serviceName();
    return { domain, htmlErrorResponseCode,
        (service == "Hugging Face" ? std::string("HuggingFace") : service)
            + " returned HTML instead of JSON for " + path + " (rate limit or server issue): " + snippet };
}

Error HuggingFaceDownloadError::invalidResponse()
{
    return { domain, invalidResponseCode,
        "Received an invalid response from " + ModelRegistry::serviceName() + "." };
}

Error HuggingFaceDownloadError::accessDenied(int statusCode, const std::string &path, bool tokenSent)
{
    const std::string status = "HTTP " + std::to_string(statusCode);
    // The message depends on whether a token was sent: a sent token is said to be refused;
    // otherwise the user is told how to provide one.
    if (tokenSent) {
        return { domain, accessDeniedCode,
            ModelRegistry::serviceName() + " refused the access token (" + status + ") for " + path
                + ". Check the token (HF_TOKEN, or the token file given)." };
    }
    return { domain, accessDeniedCode,
        ModelRegistry::serviceName() + " needs an access token for " + path + " (" + status
            + "). Set HF_TOKEN, or give a token file." };
}

bool HuggingFaceDownloadError::isAccessDeniedStatus(long status)
{
    // Only 401 and 403 count here; any other status, 404 among them, is left to other errors.
    return status == 401 || status == 403;
}

Error HuggingFaceDownloadError::httpStatusError(int status)
{
    // The error belongs to domain "HTTP" with the status as its code: 503 gives code 503 and
    // "(HTTP error 503.)".
    return { "HTTP", status,
        "The operation couldn't be completed. (HTTP error " + std::to_string(status) + ".)" };
}

} // namespace korvane
