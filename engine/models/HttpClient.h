// SPDX-License-Identifier: MIT
#pragma once

#include "engine/support/Error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace korvane {

// The answer to a request. `body` is empty for downloads to a file.
struct HttpResponse {
    long statusCode = 0;
    std::string body;
    // continueDownload: the offset in the file at which this answer's body was written
    // (the size it had for a 206 answer, 0 for a whole file).
    int64_t writtenFrom = 0;
};

// An HTTP(S) client on libcurl. One object may be used from several threads at once:
// every request runs on its own handle. Only http and https are spoken; a request made
// over https follows redirects to https only, and an "Authorization" header is never
// sent on to another host. A request that receives nothing for its idle time-out fails
// with the description "no data for {seconds} s".
//
// Transport failures are errors of domain "HttpClient" whose code is the libcurl code;
// a request stopped through its stop token is the caller's cancellation error.
class HttpClient {
public:
    struct ProxyEndpoint {
        std::string host;
        int port = 0;
        bool operator==(const ProxyEndpoint &) const = default;
    };
    // Proxies by the scheme of the requested URL; without one, no proxy is used (the
    // environment variables libcurl would read itself are ignored).
    struct Proxies {
        std::optional<ProxyEndpoint> https;
        std::optional<ProxyEndpoint> http;
    };

    // Called with (bytes written so far, bytes expected or -1) while a body arrives.
    using ProgressCallback = std::function<void(int64_t written, int64_t expected)>;

    explicit HttpClient(Proxies proxies = {});

    const Proxies &proxies() const { return proxies_; }

    // The schemes a request to `url` may be redirected to: "https" from https (never
    // down to plain http), "http,https" from http.
    static const char *redirectProtocols(const std::string &url);

    // Reads "https_proxy" then "http_proxy". A value that is a URL with a host and a
    // port configures that scheme's proxy (logged "Configured {scheme} proxy:
    // {host}:{port}"); any other value logs "Invalid {scheme} proxy URL: {value}".
    static Proxies proxiesFromEnvironment();

    // GET into memory. `timeout` is the idle time-out in seconds: the request fails once
    // nothing arrived for that long.
    Result<HttpResponse> get(const std::string &url, const std::vector<std::string> &headers, double timeout,
        std::stop_token stop = {}, const ProgressCallback &onProgress = {}) const;

    // GET into the file `destination` (created or truncated). The status is in the
    // response; the body is left in the file whatever the status.
    Result<HttpResponse> download(const std::string &url, const std::vector<std::string> &headers,
        const std::filesystem::path &destination, double timeout, std::stop_token stop = {},
        const ProgressCallback &onProgress = {}) const;

    // GET into the file `destination`, continuing it from its current size with a range
    // request when it has bytes. A 206 answer for exactly that range is appended; a 200
    // answer (a server that ignores ranges) replaces the file's contents. Any other
    // answer leaves the file as it was and returns up to 64 KiB of its body. Progress
    // counts the bytes of this answer only.
    Result<HttpResponse> continueDownload(const std::string &url, const std::vector<std::string> &headers,
        const std::filesystem::path &destination, double timeout, std::stop_token stop = {},
        const ProgressCallback &onProgress = {}) const;

private:
    Proxies proxies_;
};

} // namespace korvane
