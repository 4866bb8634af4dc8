// SPDX-License-Identifier: MIT
#pragma once

#include "engine/support/Error.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace korvane {

// Errors of reading a NeMo checkpoint and turning it into a model folder. Every
// description names the file (an archive member is written "archive:member") and the
// problem. Errors carry the domain "ImportError" and the case's index as code.
struct ImportError {
    static constexpr std::string_view domain = "ImportError";

    enum Code : int {
        unreadableFile = 0, // "Cannot read {file}: {reason}"
        damagedFile = 1, // "{file} is damaged: {problem}"
        unsupportedFile = 2, // "{file} is not supported: {problem}"
        forbiddenContent = 3, // "{file} contains {what}, which is not allowed in a checkpoint"
        missingTensor = 4, // "{file} has no tensor '{name}'"
        tensorMismatch = 5, // "Tensor '{name}' in {file} {problem}"
        invalidConfiguration = 6, // "{file} has an invalid configuration: {problem}"
        missingMember = 7, // "{file} has no {what}"
        writeFailed = 8, // "Cannot write {path}: {reason}"
    };

    static Error make(Code code, std::string description)
    {
        return Error { std::string(domain), static_cast<int>(code), std::move(description) };
    }

    static Error unreadable(const std::string &file, const std::string &reason)
    {
        return make(unreadableFile, "Cannot read " + file + ": " + reason);
    }
    static Error damaged(const std::string &file, const std::string &problem)
    {
        return make(damagedFile, file + " is damaged: " + problem);
    }
    static Error unsupported(const std::string &file, const std::string &problem)
    {
        return make(unsupportedFile, file + " is not supported: " + problem);
    }
    static Error forbidden(const std::string &file, const std::string &what)
    {
        return make(forbiddenContent, file + " contains " + what + ", which is not allowed in a checkpoint");
    }
    static Error missing(const std::string &file, const std::string &name)
    {
        return make(missingTensor, file + " has no tensor '" + name + "'");
    }
    // problem reads after the file, e.g. "has shape [2, 3], expected [3, 2]".
    static Error mismatch(const std::string &file, const std::string &name, const std::string &problem)
    {
        return make(tensorMismatch, "Tensor '" + name + "' in " + file + " " + problem);
    }
    static Error invalidConfig(const std::string &file, const std::string &problem)
    {
        return make(invalidConfiguration, file + " has an invalid configuration: " + problem);
    }
    static Error missingPart(const std::string &file, const std::string &what)
    {
        return make(missingMember, file + " has no " + what);
    }
    static Error writeFailure(const std::filesystem::path &path, const std::string &reason)
    {
        return make(writeFailed, "Cannot write " + path.string() + ": " + reason);
    }
};

} // namespace korvane
