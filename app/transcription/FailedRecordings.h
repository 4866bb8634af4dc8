// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <optional>

namespace pallex {

// Recordings whose transcription failed, kept where the user can find them:
// $XDG_STATE_HOME/pallex/failed-recordings (default ~/.local/state), a private folder
// holding the newest maxKept of them.
class FailedRecordings {
public:
    static constexpr int maxKept = 20;

    // The folder, created (mode 0700) when missing; nothing when there is no home.
    static std::optional<std::filesystem::path> folder();
    // Moves the recording into the folder (one already there stays) and removes the
    // oldest beyond maxKept. Returns where the recording is now: its old place when it
    // could not be moved.
    static std::filesystem::path keep(const std::filesystem::path &recording);
    // The most recent recording in the folder.
    static std::optional<std::filesystem::path> newest();
};

} // namespace pallex
