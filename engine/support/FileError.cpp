// SPDX-License-Identifier: MIT
#include "engine/support/FileError.h"

#include <cerrno>

namespace korvane {

// The path parameter is unused; only the caller's description is stored.
Error FileError::fileNoSuchFileError(const std::filesystem::path &, const std::string &description)
{
    return { domain, fileNoSuchFile, description };
}

// Like fileNoSuchFileError, the path is unused and the caller's description is kept as is.
Error FileError::fileReadCorruptFileError(const std::filesystem::path &, const std::string &description)
{
    return { domain, fileReadCorruptFile, description };
}

Error FileError::jsonReadCorrupt(const std::string &detail)
{
    return { domain, propertyListReadCorrupt,
        "The data couldn't be read because it isn't in the correct format. (" + detail + ")" };
}

Error FileError::fromSystem(const std::error_code &error, const std::string &operation,
    const std::filesystem::path &path, bool isWrite)
{
    // ENOENT takes precedence over the read-or-write choice, so a failed write to a missing path
    // still gets fileNoSuchFile. Comparing with std::errc matches the portable condition, so
    // system-category codes match as well.
    int code = isWrite ? fileWriteUnknown : fileReadUnknown;
    if (error == std::errc::no_such_file_or_directory) {
        code = fileNoSuchFile;
    }
    return { domain, code, operation + " " + path.string() + ": " + error.message() };
}

} // namespace korvane
