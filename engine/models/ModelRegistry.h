// SPDX-License-Identifier: MIT
#pragma once

#include "engine/support/Error.h"

#include <optional>
#include <string>

namespace korvane {

// Where the model hosting service lives, and the URLs of its listing and file paths.
class ModelRegistry {
public:
    // The built-in address of the hosting service (scheme and host, no trailing "/").
    static constexpr const char *defaultBaseURL = "https://huggingface.co";

    // In order: a value set with setBaseURL; the environment's REGISTRY_URL; its
    // MODEL_REGISTRY_URL; the built-in default. The environment is read at every call
    // until a value is set.
    static std::string baseURL();
    // Sets the base address; nullopt goes back to the environment and the default.
    static void setBaseURL(std::optional<std::string> url);

    // Errors of building URLs. Domain "ModelRegistry.Error".
    struct Error {
        static constexpr const char *domain = "ModelRegistry.Error";
        enum Code { invalidURLCode };
        // "Invalid URL construction: {text}"
        static korvane::Error invalidURL(const std::string &text);
    };

    // {base}/api/models/{id}/{path}
    static Result<std::string> apiModels(const std::string &repoId, const std::string &path);
    // {base}/{id}/resolve/main/{path}
    static Result<std::string> resolveModel(const std::string &repoId, const std::string &path);
    // {base}/api/datasets/{id}/{path}
    static Result<std::string> apiDatasets(const std::string &datasetId, const std::string &path);
    // {base}/datasets/{id}/resolve/main/{path}
    static Result<std::string> resolveDataset(const std::string &datasetId, const std::string &path);
    // {base}/datasets/{id}/resolve/main
    static std::string resolveDatasetBase(const std::string &datasetId);

    // Percent-encodes everything outside the URL-path character set (letters, digits
    // and -._~!$&'()*+,;=:@/).
    static std::string percentEncodePath(const std::string &path);
    // The service as messages name it: "Hugging Face" at the built-in address, else the
    // host (and port) of the base address, e.g. "mirror.example.org".
    static std::string serviceName();

    // Whether `text` is an absolute http(s) URL that libcurl accepts.
    static bool isValidURL(const std::string &text);
};

} // namespace korvane
