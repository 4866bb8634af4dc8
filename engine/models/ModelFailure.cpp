// SPDX-License-Identifier: MIT
#include "engine/models/ModelFailure.h"

#include "engine/import/ImportError.h"
#include "engine/models/CheckpointDownload.h"
#include "engine/models/HubDownloadError.h"

#include <curl/curl.h>

namespace korvane {

namespace {

bool contains(const std::string &text, const char *part)
{
    return text.find(part) != std::string::npos;
}

ModelFailure::Kind kindOf(const Error &error)
{
    using Kind = ModelFailure::Kind;
    if (error.domain == "HttpClient") {
        // A transfer that could not be written is the disk's problem, not the network's.
        return error.code == CURLE_WRITE_ERROR ? Kind::other : Kind::noConnection;
    }
    if (error.domain == "HTTP") {
        return Kind::serviceRefused;
    }
    if (error.domain == HubDownloadError::domain) {
        if (error.code != HubDownloadError::downloadFailedCode) {
            return Kind::serviceRefused;
        }
        // A failed file download carries its underlying error in its description: a
        // status of the service (HubDownloadError::httpStatusError), a file
        // that could not be written, or a transfer that broke off.
        if (contains(error.description, "(HTTP error ")) {
            return Kind::serviceRefused;
        }
        return contains(error.description, "Could not write") ? Kind::other : Kind::noConnection;
    }
    if (error.domain == CheckpointDownload::Error::domain) {
        return error.code == CheckpointDownload::Error::insufficientSpaceCode ? Kind::insufficientSpace
                                                                              : Kind::damagedDownload;
    }
    if (error.domain == ImportError::domain) {
        // The checkpoint's contents are wrong; a failed write is the disk's problem.
        return error.code == ImportError::writeFailed ? Kind::other : Kind::damagedDownload;
    }
    return Kind::other;
}

// The cause inside a message that wraps it in context and advice, between `opening`
// and `closing`; nullopt when the message is not of that form.
std::optional<std::string> between(const std::string &text, const char *opening, const char *closing)
{
    const auto begin = text.find(opening);
    if (begin == std::string::npos) {
        return std::nullopt;
    }
    const auto from = begin + std::char_traits<char>::length(opening);
    const auto end = text.rfind(closing);
    if (end == std::string::npos || end < from) {
        return std::nullopt;
    }
    return text.substr(from, end - from);
}

} // namespace

ModelFailure ModelFailure::of(const Error &error)
{
    // ModelCache::noModelError and damagedFolderError keep their cause's domain and
    // code and write its description between context and advice.
    auto cause = between(error.description, " and downloading it failed: ", ". Try again when that is fixed");
    if (!cause) {
        cause = between(error.description, "no fresh copy could be fetched (", "). To restore it");
    }
    return { kindOf(error), cause.value_or(error.description) };
}

} // namespace korvane
