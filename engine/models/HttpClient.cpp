// SPDX-License-Identifier: MIT
#include "engine/models/HttpClient.h"

#include "engine/support/AppLogger.h"
#include "engine/support/Error.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unistd.h>

namespace korvane {

namespace {

// libcurl's global setup must run once before any handle is made and not concurrently; call_once
// makes that hold when several threads start their first request together.
void initialiseCurlOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Parses "scheme://[user@]host:port[/...]"; a host and an explicit port are required.
std::optional<HttpClient::ProxyEndpoint> parseProxy(const std::string &value)
{
    CURLU *url = curl_url();
    if (!url) {
        return std::nullopt;
    }
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> guard(url, &curl_url_cleanup);
    if (curl_url_set(url, CURLUPART_URL, value.c_str(), 0) != CURLUE_OK) {
        return std::nullopt;
    }
    char *host = nullptr;
    char *port = nullptr;
    std::optional<HttpClient::ProxyEndpoint> endpoint;
    if (curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK
        && curl_url_get(url, CURLUPART_PORT, &port, 0) == CURLUE_OK && host && *host && port) {
        char *end = nullptr;
        // The whole port text must be digits and lie in 1 to 65535, so "0", "70000" or "80x" are
        // rejected.
        const long number = std::strtol(port, &end, 10);
        if (end && *end == '\0' && number > 0 && number < 65536) {
            endpoint = HttpClient::ProxyEndpoint { host, static_cast<int>(number) };
        }
    }
    // Both strings are freed whichever get failed; curl_free of a null pointer does nothing.
    curl_free(host);
    curl_free(port);
    return endpoint;
}

// The proxy value for a log line: a user name and password before the host are
// replaced by "***", so that a secret never reaches the logs.
std::string withoutCredentials(const std::string &value)
{
    const auto schemeEnd = value.find("://");
    const auto authorityStart = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const auto authorityEnd = value.find_first_of("/?#", authorityStart);
    const auto at
        = value.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd - 1);
    if (at == std::string::npos || at < authorityStart) {
        return value;
    }
    return value.substr(0, authorityStart) + "***" + value.substr(at);
}

// The state of one request, shared by perform and the header, body and progress callbacks through
// libcurl's user pointers. It lives on the caller's stack for the length of that request.
struct Transfer {
    // The target of an in-memory body; continueDownload keeps only the first 64 KiB of an answer
    // that is not written to the file.
    std::string *body = nullptr;
    std::FILE *file = nullptr;
    bool writeFailed = false;
    // continueDownload: the file's size before the request, and what the answer did.
    bool continuing = false;
    // Bytes already in the file; also the start of the Range header asked for.
    int64_t existing = 0;
    bool decided = false;
    bool toFile = false;
    bool rangeMismatch = false;
    // Offset in the file where this answer's body begins; copied into HttpResponse.writtenFrom. It
    // stays 0 when no body arrived, because no decision is then made.
    int64_t writtenFrom = 0;
    std::optional<int64_t> rangeStart; // of the last answer's Content-Range
    // Set only for continued downloads, so that decideContinuation can read the status code.
    CURL *curl = nullptr;
    std::stop_token stop;
    const HttpClient::ProgressCallback *onProgress = nullptr;
};

// The answer decides where a continued download's body goes: appended for the range
// asked for, over the old bytes for a whole file, into memory for anything else.
bool decideContinuation(Transfer &transfer)
{
    // Called from the first body chunk, when the status is already known. With 1000 bytes on disk,
    // "bytes 1000-4999/5000" appends; "bytes 0-…" sets rangeMismatch. Returning false makes
    // writeBody return 0, which libcurl turns into CURLE_WRITE_ERROR. A status other than 200 or
    // 206 leaves toFile false and the file untouched.
    long status = 0;
    curl_easy_getinfo(transfer.curl, CURLINFO_RESPONSE_CODE, &status);
    transfer.decided = true;
    if (status == 206) {
        if (transfer.rangeStart != transfer.existing) {
            transfer.rangeMismatch = true;
            return false;
        }
        transfer.toFile = true;
        transfer.writtenFrom = transfer.existing;
    } else if (status == 200) {
        // A whole-file answer replaces the partial bytes, so the file is emptied before the first
        // chunk is written.
        if (::ftruncate(fileno(transfer.file), 0) != 0 || std::fseek(transfer.file, 0, SEEK_SET) != 0) {
            transfer.writeFailed = true;
            return false;
        }
        transfer.toFile = true;
        transfer.writtenFrom = 0;
    }
    return true;
}

// libcurl calls this once per header line, including the status line of every answer in a redirect
// chain. Resetting there keeps rangeStart for the final answer only. Any return other than `bytes`
// would abort the transfer.
size_t onHeader(char *data, size_t size, size_t count, void *user)
{
    auto *transfer = static_cast<Transfer *>(user);
    const size_t bytes = size * count;
    std::string line(data, bytes);
    if (line.rfind("HTTP/", 0) == 0) {
        transfer->rangeStart.reset(); // a new answer (after a redirect)
        return bytes;
    }
    std::string lower = line;
    for (auto &c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    static const std::string prefix = "content-range:";
    if (lower.rfind(prefix, 0) == 0) {
        const auto unit = lower.find("bytes", prefix.size());
        if (unit != std::string::npos) {
            char *end = nullptr;
            const char *start = lower.c_str() + unit + 5;
            const long long value = std::strtoll(start, &end, 10);
            if (end != start && *end == '-') {
                transfer->rangeStart = value;
            }
        }
    }
    return bytes;
}

// Returning fewer than `bytes` aborts the transfer with CURLE_WRITE_ERROR, which perform maps
// through the flags set here.
size_t writeBody(char *data, size_t size, size_t count, void *user)
{
    auto *transfer = static_cast<Transfer *>(user);
    const size_t bytes = size * count;
    if (transfer->continuing) {
        if (!transfer->decided && !decideContinuation(*transfer)) {
            return 0;
        }
        if (!transfer->toFile) {
            // A non-file answer is drained to its end but only its head is kept. With 60 KiB kept
            // and a 16 KiB chunk, 4 KiB are appended.
            constexpr size_t keep = 64 * 1024;
            if (transfer->body->size() < keep) {
                transfer->body->append(data, std::min(bytes, keep - transfer->body->size()));
            }
            return bytes;
        }
    }
    if (transfer->file) {
        if (std::fwrite(data, 1, bytes, transfer->file) != bytes) {
            transfer->writeFailed = true;
            return 0;
        }
        return bytes;
    }
    transfer->body->append(data, bytes);
    return bytes;
}

// A nonzero return aborts with CURLE_ABORTED_BY_CALLBACK. libcurl calls this even while no data
// flows, so a stop is also noticed during a stall. The counts cover this request only; an unknown
// total (0) is passed on as -1.
int onTransferProgress(void *user, curl_off_t expected, curl_off_t received, curl_off_t, curl_off_t)
{
    auto *transfer = static_cast<Transfer *>(user);
    if (transfer->stop.stop_requested()) {
        return 1; // aborts the transfer
    }
    if (transfer->onProgress && *transfer->onProgress && received > 0) {
        (*transfer->onProgress)(
            static_cast<int64_t>(received), expected > 0 ? static_cast<int64_t>(expected) : -1);
    }
    return 0;
}

std::string proxyUrl(const HttpClient::ProxyEndpoint &endpoint)
{
    // The proxy is reached over plain HTTP (CONNECT for https URLs).
    const bool ipv6 = endpoint.host.find(':') != std::string::npos;
    return "http://" + (ipv6 ? "[" + endpoint.host + "]" : endpoint.host) + ":"
        + std::to_string(endpoint.port);
}

// Each request gets its own easy handle and header list, both freed on every return path by their
// guards.
Result<HttpResponse> perform(const HttpClient::Proxies &proxies, const std::string &url,
    const std::vector<std::string> &headers, double timeout, Transfer &transfer)
{
    initialiseCurlOnce();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) {
        return Error { "HttpClient", CURLE_FAILED_INIT, "Could not create an HTTP request" };
    }
    CURL *curl = handle.get();
    curl_slist *headerList = nullptr;
    for (const auto &header : headers) {
        headerList = curl_slist_append(headerList, header.c_str());
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headerGuard(headerList, &curl_slist_free_all);

    char errorText[CURL_ERROR_SIZE] = { 0 };
    // Rounds to whole seconds: 1800.0 gives 1800 and 2.6 gives 3. A value below 0.5 gives 0, which
    // sets no time-outs at all.
    const long idleSeconds = timeout > 0 ? static_cast<long>(timeout + 0.5) : 0;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    // Only http and https are allowed. Redirects from an https URL are restricted to https by
    // redirectProtocols. With UNRESTRICTED_AUTH off, libcurl does not hand authentication on to
    // another host that a redirect leads to.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, HttpClient::redirectProtocols(url));
    curl_easy_setopt(curl, CURLOPT_UNRESTRICTED_AUTH, 0L);
    // An empty string accepts every encoding libcurl supports and decodes the body before
    // writeBody sees it.
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    // Required when handles are used from several threads; time-outs then work without signals.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "korvane/1");
    if (idleSeconds > 0) {
        // An idle time-out like the platform's request time-out, not a cap on the
        // whole transfer: large model files may take longer than that.
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, idleSeconds);
        // The transfer fails once it stays below 1 byte/s for idleSeconds.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, idleSeconds);
    }
    const bool isHttps = url.rfind("https://", 0) == 0 || url.rfind("HTTPS://", 0) == 0;
    const auto &proxy = isHttps ? proxies.https : proxies.http;
    const std::string proxyText = proxy ? proxyUrl(*proxy) : std::string();
    // An empty string makes libcurl use no proxy, ignoring its own environment variables, so only
    // `proxies` decides.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxyText.c_str());
    // Loopback never goes through a proxy.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &writeBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onTransferProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    std::string rangeText;
    if (transfer.continuing) {
        transfer.curl = curl;
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
        // With an empty or new file, no Range is sent and the server is expected to answer 200
        // with the whole file.
        if (transfer.existing > 0) {
            // A plain range, not libcurl's resume: that fails on a server that answers
            // with the whole file, which we take instead.
            rangeText = std::to_string(transfer.existing) + "-";
            curl_easy_setopt(curl, CURLOPT_RANGE, rangeText.c_str());
        }
    }

    const CURLcode code = curl_easy_perform(curl);
    // The checks run in this order because cancellation, a range mismatch and a failed write each
    // abort with a generic code. The flags on `transfer` tell them apart.
    if (code == CURLE_ABORTED_BY_CALLBACK && transfer.stop.stop_requested()) {
        return cancellationError();
    }
    if (code == CURLE_WRITE_ERROR && transfer.rangeMismatch) {
        return Error { "HttpClient", CURLE_RANGE_ERROR,
            "The server answered with another part of the file than the one asked for" };
    }
    if (code == CURLE_WRITE_ERROR && transfer.writeFailed) {
        return Error { "HttpClient", CURLE_WRITE_ERROR, "Could not write the downloaded data to disk" };
    }
    // The error text separates the low-speed limit from a connect time-out; with 1800 it reads "no
    // data for 1800 s".
    if (code == CURLE_OPERATION_TIMEDOUT && std::strncmp(errorText, "Operation too slow", 18) == 0) {
        return Error { "HttpClient", static_cast<int>(code),
            "no data for " + std::to_string(idleSeconds) + " s" };
    }
    if (code != CURLE_OK) {
        std::string description = curl_easy_strerror(code);
        if (errorText[0] != '\0') {
            description += ": ";
            description += errorText;
        }
        return Error { "HttpClient", static_cast<int>(code), description };
    }
    // Statuses outside 2xx are not errors here; the caller checks statusCode.
    HttpResponse response;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.statusCode);
    response.writtenFrom = transfer.writtenFrom;
    return response;
}

// Flushes a download's file to the disk and closes it. A transfer that went well but
// whose bytes did not all reach the disk becomes an error.
Result<HttpResponse> closeDownloadFile(
    std::FILE *file, const std::filesystem::path &destination, Result<HttpResponse> result)
{
    // The file is always closed, even when the transfer failed. A failed result is kept as it is;
    // a success only becomes an error when its bytes may not have reached the disk.
    const bool flushed = std::fflush(file) == 0 && fsync(fileno(file)) == 0;
    const bool closed = std::fclose(file) == 0;
    if (result && (!flushed || !closed)) {
        return Error { "HttpClient", CURLE_WRITE_ERROR,
            "Could not write the downloaded data to " + destination.string() };
    }
    return result;
}

} // namespace

const char *HttpClient::redirectProtocols(const std::string &url)
{
    const bool isHttps = url.size() >= 8
        && std::equal(url.begin(), url.begin() + 8, "https://",
            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
    return isHttps ? "https" : "http,https";
}

HttpClient::HttpClient(Proxies proxies)
    : proxies_(std::move(proxies))
{
}

// Reads only the lowercase variables. An invalid value is logged with its credentials masked and
// leaves that scheme without a proxy.
HttpClient::Proxies HttpClient::proxiesFromEnvironment()
{
    const AppLogger logger("ModelRegistry");
    Proxies proxies;
    struct Source {
        const char *variable;
        const char *scheme;
        std::optional<ProxyEndpoint> Proxies::*slot;
    };
    // Each entry names, through a pointer to member, the Proxies slot its variable fills.
    static constexpr Source sources[]
        = { { "https_proxy", "HTTPS", &Proxies::https }, { "http_proxy", "HTTP", &Proxies::http } };
    for (const auto &source : sources) {
        const char *value = std::getenv(source.variable);
        if (!value) {
            continue;
        }
        if (auto endpoint = parseProxy(value)) {
            logger.info(std::string("Configured ") + source.scheme + " proxy: " + endpoint->host + ":"
                + std::to_string(endpoint->port));
            proxies.*source.slot = std::move(endpoint);
        } else {
            logger.warning(
                std::string("Invalid ") + source.scheme + " proxy URL: " + withoutCredentials(value));
        }
    }
    return proxies;
}

// The body is collected in a local string and moved into the response only on success.
Result<HttpResponse> HttpClient::get(const std::string &url, const std::vector<std::string> &headers,
    double timeout, std::stop_token stop, const ProgressCallback &onProgress) const
{
    std::string body;
    Transfer transfer;
    transfer.body = &body;
    transfer.stop = std::move(stop);
    transfer.onProgress = &onProgress;
    auto result = perform(proxies_, url, headers, timeout, transfer);
    if (!result) {
        return result;
    }
    result->body = std::move(body);
    return result;
}

Result<HttpResponse> HttpClient::download(const std::string &url, const std::vector<std::string> &headers,
    const std::filesystem::path &destination, double timeout, std::stop_token stop,
    const ProgressCallback &onProgress) const
{
    // "wb" empties any earlier file. On failure the partial file stays on disk.
    std::FILE *file = std::fopen(destination.c_str(), "wb");
    if (!file) {
        return Error { "HttpClient", CURLE_WRITE_ERROR,
            "Could not open " + destination.string() + " for writing" };
    }
    Transfer transfer;
    transfer.file = file;
    transfer.stop = std::move(stop);
    transfer.onProgress = &onProgress;
    return closeDownloadFile(file, destination, perform(proxies_, url, headers, timeout, transfer));
}

Result<HttpResponse> HttpClient::continueDownload(const std::string &url,
    const std::vector<std::string> &headers, const std::filesystem::path &destination, double timeout,
    std::stop_token stop, const ProgressCallback &onProgress) const
{
    // "ab" keeps the existing bytes and creates the file when missing. A file of 1000 bytes gives
    // existing 1000 and the Range "1000-". A failed ftell (-1) is clamped to 0.
    std::FILE *file = std::fopen(destination.c_str(), "ab");
    if (!file) {
        return Error { "HttpClient", CURLE_WRITE_ERROR,
            "Could not open " + destination.string() + " for writing" };
    }
    std::string body;
    Transfer transfer;
    transfer.file = file;
    transfer.body = &body;
    transfer.continuing = true;
    std::fseek(file, 0, SEEK_END);
    transfer.existing = std::max<int64_t>(0, static_cast<int64_t>(std::ftell(file)));
    transfer.stop = std::move(stop);
    transfer.onProgress = &onProgress;
    auto result = closeDownloadFile(file, destination, perform(proxies_, url, headers, timeout, transfer));
    // `body` holds only an answer not written to the file, such as an error page, at most 64 KiB.
    if (result) {
        result->body = std::move(body);
    }
    return result;
}

} // namespace korvane
