// SPDX-License-Identifier: MIT
#include "engine/models/ModelRegistry.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace korvane {

namespace {

std::mutex baseMutex;
std::optional<std::string> configuredBase;

// Shared tail of the URL builders. It returns the built text unchanged when it parses as an
// absolute http or https URL, and otherwise returns an invalidURL error that carries the whole
// text.
Result<std::string> checked(std::string text)
{
    if (!ModelRegistry::isValidURL(text)) {
        return ModelRegistry::Error::invalidURL(text);
    }
    return text;
}

} // namespace

std::string ModelRegistry::baseURL()
{
    {
        // The lock covers only the read of the configured value; the environment lookup and the
        // default below run without holding it.
        std::lock_guard lock(baseMutex);
        if (configuredBase) {
            return *configuredBase;
        }
    }
    // REGISTRY_URL wins when both are set. A variable that is set but empty still returns here, as
    // an empty base.
    for (const char *variable : { "REGISTRY_URL", "MODEL_REGISTRY_URL" }) {
        if (const char *value = std::getenv(variable)) {
            return value;
        }
    }
    return defaultBaseURL;
}

void ModelRegistry::setBaseURL(std::optional<std::string> url)
{
    std::lock_guard lock(baseMutex);
    configuredBase = std::move(url);
}

korvane::Error ModelRegistry::Error::invalidURL(const std::string &text)
{
    return { domain, invalidURLCode, "Invalid URL construction: " + text };
}

Result<std::string> ModelRegistry::apiModels(const std::string &repoId, const std::string &path)
{
    // The parts are joined as given and not encoded here. With repoId "a/b" and path "tree/main",
    // this gives "{base}/api/models/a/b/tree/main".
    return checked(baseURL() + "/api/models/" + repoId + "/" + path);
}

Result<std::string> ModelRegistry::resolveModel(const std::string &repoId, const std::string &path)
{
    return checked(baseURL() + "/" + repoId + "/resolve/main/" + path);
}

Result<std::string> ModelRegistry::apiDatasets(const std::string &datasetId, const std::string &path)
{
    return checked(baseURL() + "/api/datasets/" + datasetId + "/" + path);
}

Result<std::string> ModelRegistry::resolveDataset(const std::string &datasetId, const std::string &path)
{
    return checked(baseURL() + "/datasets/" + datasetId + "/resolve/main/" + path);
}

std::string ModelRegistry::resolveDatasetBase(const std::string &datasetId)
{
    // Unlike the other builders, this one has no validity check and returns the plain string.
    return baseURL() + "/datasets/" + datasetId + "/resolve/main";
}

std::string ModelRegistry::percentEncodePath(const std::string &path)
{
    // Letters, digits and these characters pass through. "/" is kept so that a multi-folder path
    // keeps its separators.
    static constexpr char hex[] = "0123456789ABCDEF";
    static const std::string allowed = "-._~!$&'()*+,;=:@/";
    std::string encoded;
    encoded.reserve(path.size());
    // Reading each byte as unsigned keeps bytes of 0x80 and up in range for the hex table. A space
    // (0x20) becomes "%20", and a byte 0xC3 becomes "%C3".
    for (const unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || allowed.find(static_cast<char>(c)) != std::string::npos;
        if (plain) {
            encoded.push_back(static_cast<char>(c));
        } else {
            encoded.push_back('%');
            encoded.push_back(hex[c >> 4]);
            encoded.push_back(hex[c & 0xF]);
        }
    }
    return encoded;
}

bool ModelRegistry::isValidURL(const std::string &text)
{
    // The unique_ptr frees the libcurl URL handle on every return path, including the early false
    // returns.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return false;
    }
    char *scheme = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) {
        return false;
    }
    const std::string value = scheme;
    // libcurl allocates the scheme string, so it is copied first and then released with curl_free.
    curl_free(scheme);
    return value == "http" || value == "https";
}

std::string ModelRegistry::serviceName()
{
    const std::string base = baseURL();
    // This is an exact string match, so the built-in address with a trailing "/" does not count
    // and falls through to the host form.
    if (base == defaultBaseURL) {
        return "Hugging Face";
    }
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
    char *host = nullptr;
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK
        || curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) {
        // When the base cannot be parsed or has no host, the whole base text serves as the name.
        return base;
    }
    std::string name = host;
    curl_free(host);
    char *port = nullptr;
    if (curl_url_get(url.get(), CURLUPART_PORT, &port, 0) == CURLUE_OK && port) {
        name += ":";
        name += port;
        curl_free(port);
    }
    return name;
}

} // namespace korvane
