// SPDX-License-Identifier: MIT
#include "engine/models/HubDownloadError.h"

#include "engine/models/ModelRegistry.h"

namespace korvane {

// The status code is not used; the caller puts any status text into `message` itself, as fetchFile
// passes "HTTP 429".
Error HubDownloadError::rateLimited(int statusCode, const std::string &message)
{
    (void)statusCode;
    return { domain, rateLimitedCode, ModelRegistry::serviceName() + " rate limit encountered: " + message };
}

Error HubDownloadError::downloadFailed(const std::string &path, const Error &underlying)
{
    // Only the underlying error's description is kept. Its domain and code are dropped, so a
    // caller that needs the HTTP status must read it before wrapping.
    return { domain, downloadFailedCode, "Failed to download " + path + ": " + underlying.description };
}

Error HubDownloadError::modelNotFound(const std::string &path)
{
    return { domain, modelNotFoundCode, "Model file not found: " + path };
}

Error HubDownloadError::htmlErrorResponse(const std::string &path, const std::string &snippet)
{
    // The name is read once, so the comparison and the message use the same value. "Hugging Face"
    // becomes "HuggingFace" in this message only; the other messages keep the space.
    const std::string service = ModelRegistry::serviceName();
    return { domain, htmlErrorResponseCode,
        (service == "Hugging Face" ? std::string("HuggingFace") : service)
            + " returned HTML instead of JSON for " + path + " (rate limit or server issue): " + snippet };
}

Error HubDownloadError::invalidResponse()
{
    return { domain, invalidResponseCode,
        "Received an invalid response from " + ModelRegistry::serviceName() + "." };
}

Error HubDownloadError::accessDenied(int statusCode, const std::string &path, bool tokenSent)
{
    const std::string status = "HTTP " + std::to_string(statusCode);
    // The texts differ by whether a token went with the request: with one, the token is blamed;
    // without one, the user is told how to supply one.
    if (tokenSent) {
        return { domain, accessDeniedCode,
            ModelRegistry::serviceName() + " refused the access token (" + status + ") for " + path
                + ". Check the token (HF_TOKEN, or the token file given)." };
    }
    return { domain, accessDeniedCode,
        ModelRegistry::serviceName() + " needs an access token for " + path + " (" + status
            + "). Set HF_TOKEN, or give a token file." };
}

bool HubDownloadError::isAccessDeniedStatus(long status)
{
    // Only these two statuses count as access problems; 404 and every other status fall to other
    // cases.
    return status == 401 || status == 403;
}

Error HubDownloadError::httpStatusError(int status)
{
    // The domain is "HTTP" rather than this struct's domain, and the status is the code: 500 gives
    // code 500 and "(HTTP error 500.)".
    return { "HTTP", status,
        "The operation couldn't be completed. (HTTP error " + std::to_string(status) + ".)" };
}

} // namespace korvane
