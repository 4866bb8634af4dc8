// SPDX-License-Identifier: MIT
#include "app/transcription/FailedRecordings.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace pallex {

namespace {

namespace fs = std::filesystem;

// The kept recordings, newest first.
std::vector<fs::path> recordingsNewestFirst(const fs::path &folder)
{
    struct Entry {
        fs::path path;
        fs::file_time_type time;
    };
    std::vector<Entry> entries;
    std::error_code error;
    // Iteration stops at the first error, including a folder that does not exist, and keeps what
    // was gathered so far.
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code entryError;
        // Only regular .wav files count; an entry whose type or time cannot be read is skipped.
        if (!it->is_regular_file(entryError) || it->path().extension() != ".wav")
            continue;
        const auto time = it->last_write_time(entryError);
        if (!entryError)
            entries.push_back({ it->path(), time });
    }
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        // Entries are ordered newest first; equal times fall back to reverse file-name order, so
        // the result is stable.
        return a.time != b.time ? a.time > b.time : a.path.filename() > b.path.filename();
    });
    std::vector<fs::path> paths;
    for (auto &entry : entries)
        paths.push_back(std::move(entry.path));
    return paths;
}

// $XDG_STATE_HOME/pallex, or ~/.local/state/pallex.
std::optional<fs::path> stateFolder()
{
    if (const char *xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg == '/')
        return fs::path(xdg) / "pallex";
    if (const char *home = std::getenv("HOME"); home && *home == '/')
        return fs::path(home) / ".local" / "state" / "pallex";
    return std::nullopt;
}

} // namespace

std::optional<fs::path> FailedRecordings::folder()
{
    const auto pallex = stateFolder();
    if (!pallex)
        return std::nullopt;
    const fs::path folder = *pallex / "failed-recordings";
    std::error_code error;
    fs::create_directories(folder, error);
    if (error || !fs::is_directory(folder, error))
        return std::nullopt;
    // Recordings are private.
    fs::permissions(*pallex, fs::perms::owner_all, fs::perm_options::replace, error);
    // A failure here, as in the call above, does not stop the folder from being returned; replace
    // sets the mode to exactly 0700.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
    return folder;
}

fs::path FailedRecordings::keep(const fs::path &recording)
{
    const auto target = folder();
    // Without a state folder the recording stays where it is, and its own path is returned.
    if (!target)
        return recording;
    fs::path kept = recording;
    std::error_code error;
    // A recording already in the folder is not moved; if the comparison itself fails, equivalent
    // returns false and a move is tried.
    if (!fs::equivalent(recording.parent_path(), *target, error)) {
        const fs::path destination = *target / recording.filename();
        fs::rename(recording, destination, error);
        if (error) {
            // Another file system: copy, then remove the original.
            error.clear();
            // If the copy also fails, kept stays the original path and the original file is left
            // in place.
            if (fs::copy_file(recording, destination, fs::copy_options::overwrite_existing, error)) {
                fs::remove(recording, error);
                kept = destination;
            }
        } else {
            kept = destination;
        }
    }
    const auto recordings = recordingsNewestFirst(*target);
    // Every file after the first maxKept in newest-first order is deleted, so with maxKept + 2
    // files the two oldest go; removal errors are ignored.
    for (std::size_t i = maxKept; i < recordings.size(); ++i)
        fs::remove(recordings[i], error);
    return kept;
}

std::optional<fs::path> FailedRecordings::newest()
{
    const auto pallex = stateFolder();
    if (!pallex)
        return std::nullopt;
    // Unlike keep, this does not create the folder; a missing folder yields an empty list.
    const auto recordings = recordingsNewestFirst(*pallex / "failed-recordings");
    if (recordings.empty())
        return std::nullopt;
    return recordings.front();
}

} // namespace pallex
