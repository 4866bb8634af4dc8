// SPDX-License-Identifier: MIT
#pragma once

#include "engine/support/Error.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace korvane {

// Errors of the model runtime: loading model folders and files, writing model files,
// and running predictions. Every description names the file (or the network) and
// the problem. Errors carry the domain "ModelError" and the case's index as code.
struct ModelError {
    static constexpr std::string_view domain = "ModelError";

    enum Code : int {
        missingModelFile = 0, // "Missing coremldata.bin in model folder: {folder}"
        unreadableFile = 1, // "Cannot read model file {path}: {reason}"
        corruptFile = 2, // "Model file {path} is damaged: {problem}"
        unsupportedFile = 3, // "Model file {path} is not supported: {problem}"
        missingTensor = 4, // "Model file {path} has no tensor '{name}'"
        tensorMismatch = 5, // "Tensor '{name}' in model file {path} {problem}"
        invalidConfiguration = 6, // "Model file {path} has an invalid configuration: {problem}"
        invalidInput = 7, // "Invalid input for the {network} network: {problem}"
        allocationFailed = 8, // "Could not allocate memory for {what}"
        unavailable = 9, // "The {network} network is not available in this build: {path}"
        writeFailed = 10, // "Cannot write model file {path}: {reason}"
        predictionFailed = 11, // "The {network} network failed: {reason}"
    };

    static Error make(Code code, std::string description)
    {
        return Error { std::string(domain), static_cast<int>(code), std::move(description) };
    }

    static Error missingModelFileError(const std::filesystem::path &folder)
    {
        return make(missingModelFile, "Missing coremldata.bin in model folder: " + folder.string());
    }
    static Error unreadableFileError(const std::filesystem::path &path, const std::string &reason)
    {
        return make(unreadableFile, "Cannot read model file " + path.string() + ": " + reason);
    }
    static Error corruptFileError(const std::filesystem::path &path, const std::string &problem)
    {
        return make(corruptFile, "Model file " + path.string() + " is damaged: " + problem);
    }
    static Error unsupportedFileError(const std::filesystem::path &path, const std::string &problem)
    {
        return make(unsupportedFile, "Model file " + path.string() + " is not supported: " + problem);
    }
    static Error missingTensorError(const std::filesystem::path &path, const std::string &name)
    {
        return make(missingTensor, "Model file " + path.string() + " has no tensor '" + name + "'");
    }
    // problem reads after the file, e.g. "has shape [2, 3], expected [3, 2]".
    static Error tensorMismatchError(
        const std::filesystem::path &path, const std::string &name, const std::string &problem)
    {
        return make(tensorMismatch, "Tensor '" + name + "' in model file " + path.string() + " " + problem);
    }
    static Error invalidConfigurationError(const std::filesystem::path &path, const std::string &problem)
    {
        return make(invalidConfiguration,
            "Model file " + path.string() + " has an invalid configuration: " + problem);
    }
    static Error invalidInputError(std::string_view network, const std::string &problem)
    {
        return make(invalidInput, "Invalid input for the " + std::string(network) + " network: " + problem);
    }
    static Error allocationFailedError(const std::string &what)
    {
        return make(allocationFailed, "Could not allocate memory for " + what);
    }
    static Error unavailableError(std::string_view network, const std::filesystem::path &path)
    {
        return make(unavailable,
            "The " + std::string(network) + " network is not available in this build: " + path.string());
    }
    static Error predictionFailedError(std::string_view network, const std::string &reason)
    {
        return make(predictionFailed, "The " + std::string(network) + " network failed: " + reason);
    }
    static Error writeFailedError(const std::filesystem::path &path, const std::string &reason)
    {
        return make(writeFailed, "Cannot write model file " + path.string() + ": " + reason);
    }
};

} // namespace korvane
