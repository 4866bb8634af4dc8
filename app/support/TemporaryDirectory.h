// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>

namespace pallex {

// The user's private folder for the application's socket and temporary files:
// "pallex" in $XDG_RUNTIME_DIR when that is an absolute path to a folder of this user
// that only they can enter, otherwise "pallex" in the user's cache folder
// ($XDG_CACHE_HOME, else ~/.cache). It is created with mode 0700, and made private
// when it is not. Throws std::runtime_error when it cannot be created, or when
// something there is not a folder of this user (a link, a file, another user's folder).
std::filesystem::path userTemporaryDirectory();

} // namespace pallex
