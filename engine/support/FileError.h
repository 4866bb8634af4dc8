// SPDX-License-Identifier: MIT
#pragma once

#include "engine/support/Error.h"

#include <filesystem>
#include <string>
#include <system_error>

namespace korvane {

// File-system errors of the engine: nothing at a path, an entry that cannot be used, a
// failed read or write, data that does not parse. Domain "FileError"; the codes keep
// the values earlier versions used. The description carries the text the caller
// gives, or one built from the system error.
struct FileError {
    static constexpr const char *domain = "FileError";
    enum Code {
        fileNoSuchFile = 4,
        fileReadUnknown = 256,
        fileReadCorruptFile = 259,
        fileWriteUnknown = 512,
        propertyListReadCorrupt = 3840,
    };

    // Nothing exists at `path`.
    static Error fileNoSuchFileError(const std::filesystem::path &path, const std::string &description);
    // The entry at `path` exists but cannot be used (not a folder, incomplete).
    static Error fileReadCorruptFileError(const std::filesystem::path &path, const std::string &description);
    // Data that is not valid JSON: "The data couldn't be read because it isn't in the
    // correct format." followed by the parser's detail.
    static Error jsonReadCorrupt(const std::string &detail);
    // A failed file-system operation: "{operation} {path}: {system message}", with
    // fileNoSuchFile for ENOENT, fileWriteUnknown for writes and fileReadUnknown else.
    static Error fromSystem(const std::error_code &error, const std::string &operation,
        const std::filesystem::path &path, bool isWrite);
};

} // namespace korvane
