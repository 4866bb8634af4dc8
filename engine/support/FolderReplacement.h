// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace korvane {

// Putting a folder made beside its destination into place, and clearing away the ones
// that processes which died left behind. Such a folder is named {prefix}{pid}-{...} in
// the destination's parent.
struct FolderReplacement {
    // Moves `fresh` to `destination` in one step: renamed when nothing is there, else
    // swapped with the folder there (renameat2 with RENAME_EXCHANGE), which is then
    // removed from where `fresh` was. `destination` is never missing in between. On
    // failure both stay as they were; the error says why (a file system that cannot
    // swap gives EINVAL or ENOTSUP).
    static std::error_code replace(
        const std::filesystem::path &fresh, const std::filesystem::path &destination);

    // Removes every entry of `folder` named `prefix` followed by the id of a process
    // that no longer runs.
    static void removeLeftovers(const std::filesystem::path &folder, const std::string &prefix);
};

} // namespace korvane
