// SPDX-License-Identifier: MIT
#include "engine/models/HubSession.h"

#include "engine/models/DownloadLog.h"
#include "engine/models/HubDownloadError.h"
#include "engine/support/Error.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>

namespace korvane {

namespace {

// tokenMutex guards tokenOverride only; idleTimeoutOverride is atomic, so idleTimeout reads it
// without the lock.
std::mutex tokenMutex;
std::optional<std::string> tokenOverride;
// 0 means no override. setIdleTimeout stores any value, and idleTimeout treats 0 or less as the
// default.
std::atomic<double> idleTimeoutOverride { 0.0 };

// Whether a token may go to `url`: over https, or over http to this machine only.
bool mayCarryToken(const std::string &url)
{
    // libcurl's own URL parser judges the scheme and host. The unique_ptr frees the handle on
    // every return.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), &curl_url_cleanup);
    char *scheme = nullptr;
    char *host = nullptr;
    if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK
        || curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK
        || curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
        // Only the scheme can already be allocated here, because the host is read last. The host
        // is freed below on success.
        curl_free(scheme);
        return false;
    }
    const std::string schemeText = scheme, hostText = host;
    curl_free(scheme);
    curl_free(host);
    // Over https the token may go to any host.
    if (schemeText == "https") {
        return true;
    }
    in_addr address {};
    const bool loopbackV4
        = ::inet_pton(AF_INET, hostText.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
    // Only these exact host texts count. Any other name is refused even if it resolves to this
    // machine.
    return loopbackV4 || hostText == "localhost" || hostText == "[::1]";
}

bool startsWith(const std::string &text, const std::string &prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Leading and trailing white space and line ends, as the platform's trimming sees them.
std::string trimWhitespace(const std::string &text)
{
    // Only the six ASCII white-space characters are dropped; other Unicode spaces stay.
    static const char *space = " \t\n\r\v\f";
    const auto begin = text.find_first_not_of(space);
    // Empty or all-white-space text gives an empty string.
    if (begin == std::string::npos) {
        return {};
    }
    const auto end = text.find_last_not_of(space);
    return text.substr(begin, end - begin + 1);
}

bool isValidUtf8(const std::string &text)
{
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t length = 0;
        uint32_t codePoint = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            length = 2;
            codePoint = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3;
            codePoint = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4;
            codePoint = c & 0x07;
        } else {
            return false;
        }
        if (i + length > text.size()) {
            return false;
        }
        for (size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            codePoint = (codePoint << 6) | (next & 0x3F);
        }
        // The smallest code point each length may encode, to reject overlong forms: C0 80 decodes
        // to 0 with length 2, below 0x80, so it is refused.
        static constexpr uint32_t minimum[] = { 0, 0, 0x80, 0x800, 0x10000 };
        if (codePoint < minimum[length] || codePoint > 0x10FFFF
            || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// The first `count` characters (code points) of valid UTF-8 text.
std::string prefixCharacters(const std::string &text, size_t count)
{
    size_t i = 0;
    for (size_t taken = 0; taken < count && i < text.size(); ++taken) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Each step advances by the length its lead byte announces. This trusts the text to be
        // valid UTF-8, which htmlCheck checks first.
        i += c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    }
    // min keeps the cut inside the text if the last sequence is short.
    return text.substr(0, std::min(i, text.size()));
}

} // namespace

HttpClient &HubSession::shared()
{
    // A function-local static is built once, on first use, and its initialisation is thread-safe.
    // The proxy variables are read only then; later changes to them are not seen.
    static HttpClient session(HttpClient::proxiesFromEnvironment());
    return session;
}

std::optional<std::string> HubSession::accessToken()
{
    {
        // The lock is held only to read the override; the environment is read outside it.
        std::lock_guard lock(tokenMutex);
        if (tokenOverride) {
            return tokenOverride;
        }
    }
    // The first defined variable wins; an empty value also stops the search.
    for (const char *variable : { "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN" }) {
        if (const char *value = std::getenv(variable)) {
            return std::string(value);
        }
    }
    return std::nullopt;
}

double HubSession::idleTimeout()
{
    const double custom = idleTimeoutOverride;
    // setIdleTimeout(5) gives 5; setIdleTimeout(-1) or 0 gives 60.
    return custom > 0 ? custom : defaultIdleTimeout;
}

void HubSession::setIdleTimeout(double seconds)
{
    idleTimeoutOverride = seconds;
}

Result<HttpResponse> HubSession::fetchWithAuth(const std::string &url, std::stop_token stop)
{
    // The headers are built for each request, so a changed token applies to the next call.
    return shared().get(url, authorizationHeaders(url), idleTimeout(), std::move(stop));
}

Result<std::string> HubSession::fetchFile(const std::string &url, const std::string &description,
    int maxAttempts, double minBackoff, std::stop_token stop)
{
    // A count of 0 or less still makes one attempt.
    maxAttempts = std::max(1, maxAttempts);
    std::optional<Error> lastError;
    for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
        auto response = fetchWithAuth(url, stop);
        if (response && response->statusCode >= 200 && response->statusCode <= 299) {
            return std::move(response->body);
        }
        if (!response) {
            // A cancellation ends the loop at once; other transport errors are retried.
            if (response.error().domain == cancellationError().domain) {
                return response.error();
            }
            lastError = response.error();
        } else if (isRateLimitStatus(response->statusCode)) {
            lastError = HubDownloadError::rateLimited(
                static_cast<int>(response->statusCode), "HTTP " + std::to_string(response->statusCode));
        } else {
            lastError = HubDownloadError::invalidResponse();
        }
        // There is no wait after the last attempt.
        if (attempt == maxAttempts) {
            break;
        }
        // With minBackoff 1 and 4 attempts, the waits after attempts 1, 2 and 3 are 1, 2 and 4 s.
        const double delay = minBackoff * static_cast<double>(1LL << (attempt - 1));
        char delayText[32];
        std::snprintf(delayText, sizeof delayText, "%.1f", delay);
        downloadLogger().warning("Download attempt " + std::to_string(attempt) + " for " + description
            + " failed: " + lastError->description + ". Retrying in " + delayText + "s.");
        // A stop during the wait returns the cancellation error, not the last failure.
        if (!interruptibleSleep(delay, stop)) {
            return cancellationError();
        }
    }
    // Every pass that does not return assigns lastError, and at least one pass runs, so lastError
    // is set here.
    return *lastError;
}

void HubSession::setAccessToken(std::optional<std::string> token)
{
    std::lock_guard lock(tokenMutex);
    tokenOverride = std::move(token);
}

std::vector<std::string> HubSession::authorizationHeaders(const std::string &url)
{
    auto token = accessToken();
    if (!token) {
        return {};
    }
    if (!mayCarryToken(url)) {
        // The warning is logged once per process; later refusals are silent.
        static std::once_flag warned;
        std::call_once(warned, [] {
            downloadLogger().warning(
                "The access token is not sent over plain http to another machine; use an "
                "https address for the model service");
        });
        return {};
    }
    // A line break would end the header and start another one of the token's making.
    if (token->find_first_of("\r\n") != std::string::npos) {
        // The token is dropped entirely rather than cut at the break.
        downloadLogger().warning("The access token contains a line break and is not sent");
        return {};
    }
    return { "Authorization: Bearer " + *token };
}

Result<std::string> HubSession::readTokenFile(const std::string &path)
{
    // Only the first line is read; trimming also removes the '\r' of a CRLF line end.
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) {
        return Error { "HubSession", 0, "Could not read a token from " + path };
    }
    const std::string token = trimWhitespace(line);
    // A first line of only white space counts as empty, even when later lines hold text.
    if (token.empty()) {
        return Error { "HubSession", 0, "The token file " + path + " is empty" };
    }
    return token;
}

bool HubSession::isRateLimitStatus(long status)
{
    return status == 429 || status == 503;
}

// An HTML page where JSON was expected (an error or rate-limit page of the service).
std::optional<Error> HubSession::htmlCheck(const std::string &body, const std::string &path)
{
    // A body that is not valid UTF-8, such as binary data, is never reported as HTML.
    if (!isValidUtf8(body)) {
        return std::nullopt;
    }
    const std::string text = trimWhitespace(body);
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Trimmed text starting with '<', or containing "<!doctype html" in any case, counts as HTML.
    // The snippet is its first 100 code points.
    if (startsWith(text, "<") || lower.find("<!doctype html") != std::string::npos) {
        return HubDownloadError::htmlErrorResponse(path, prefixCharacters(text, 100));
    }
    return std::nullopt;
}

bool HubSession::interruptibleSleep(double seconds, const std::stop_token &stop)
{
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // The predicate is always false, so the wait ends only at the time-out or when a stop is
    // requested. The stop token's callback wakes it.
    wake.wait_for(lock, stop, std::chrono::duration<double>(seconds), [] { return false; });
    // The stop state is read after waking, so a stop that lands right at the time-out still
    // returns false.
    return !stop.stop_requested();
}

} // namespace korvane
