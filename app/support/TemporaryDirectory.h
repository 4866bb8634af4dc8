// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>

namespace pallex {

// The user's private folder for temporary files: "pallex-{uid}" under $TMPDIR (when it
// is an absolute path) or /tmp, created with mode 0700. Throws std::runtime_error
// when it cannot be created, or when something there is not a folder that only this
// user can read (a link, another user's folder).
std::filesystem::path userTemporaryDirectory();

} // namespace pallex
