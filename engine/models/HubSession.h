// SPDX-License-Identifier: MIT
#pragma once

#include "engine/models/HttpClient.h"
#include "engine/support/Error.h"

#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace korvane {

// Requests to the model hosting service: the one HTTP client of the process, the
// access token, and the checks every answer of the service goes through (rate limits,
// HTML error pages).
class HubSession {
public:
    // The idle time-out of every request, in seconds: a request that receives nothing
    // for that long ends (a download keeps what it has for the next attempt).
    static constexpr double defaultIdleTimeout = 60.0;
    static double idleTimeout();
    // Another idle time-out (tests); 0 or less goes back to the default.
    static void setIdleTimeout(double seconds);

    // The one HTTP client of the process, with the proxies of "https_proxy" and
    // "http_proxy"; created on first use.
    static HttpClient &shared();

    // The access token: one set with setAccessToken, else the first of HF_TOKEN,
    // HUGGING_FACE_HUB_TOKEN and HUGGINGFACEHUB_API_TOKEN that is defined (an empty
    // value counts).
    static std::optional<std::string> accessToken();
    // A token that takes precedence over the environment; nullopt goes back to it.
    static void setAccessToken(std::optional<std::string> token);
    // The "Authorization" header of the token for a request to `url`, if there is a
    // token and it is safe to send there: never over plain http except to this machine
    // (localhost, 127.0.0.0/8, ::1).
    static std::vector<std::string> authorizationHeaders(const std::string &url);
    // Reads a token from the first line of a file (surrounding white space dropped).
    static Result<std::string> readTokenFile(const std::string &path);

    // GET with the access token; the body and the status, unchecked.
    static Result<HttpResponse> fetchWithAuth(const std::string &url, std::stop_token stop = {});

    // GET with up to maxAttempts attempts (at least 1), waiting minBackoff × 2^(n−1)
    // seconds after failed attempt n. Returns the body of a 2xx answer.
    static Result<std::string> fetchFile(const std::string &url, const std::string &description,
        int maxAttempts = 4, double minBackoff = 1.0, std::stop_token stop = {});

    // 429 and 503: the service asks us to slow down.
    static bool isRateLimitStatus(long status);
    // An HTML page where data was expected (an error or rate-limit page of the service).
    static std::optional<Error> htmlCheck(const std::string &body, const std::string &path);

    // Sleeps for `seconds` or until a stop is requested; false when stopped.
    static bool interruptibleSleep(double seconds, const std::stop_token &stop);
};

} // namespace korvane
