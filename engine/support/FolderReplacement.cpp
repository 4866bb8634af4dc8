// SPDX-License-Identifier: MIT
#include "engine/support/FolderReplacement.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Flushes the folder's entries so that a completed rename survives a crash. A folder that cannot
// be opened is skipped without reporting an error.
void syncFolder(const fs::path &folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

} // namespace

std::error_code FolderReplacement::replace(const fs::path &fresh, const fs::path &destination)
{
    const fs::path parent = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    std::error_code ignored;
    // symlink_status does not follow links, so even a dangling symlink at the destination counts
    // as present and takes the swap path.
    if (!fs::exists(fs::symlink_status(destination, ignored))) {
        // RENAME_NOREPLACE refuses to overwrite anything that appeared since the check. Only
        // EINVAL, from a file system without the flag, falls back to a plain rename.
        if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE) != 0
            && (errno != EINVAL || std::rename(fresh.c_str(), destination.c_str()) != 0)) {
            return { errno, std::generic_category() };
        }
        syncFolder(parent);
        return {};
    }
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, destination.c_str(), RENAME_EXCHANGE) != 0) {
        return { errno, std::generic_category() };
    }
    syncFolder(parent);
    // The old folder now sits where the fresh one was.
    fs::remove_all(fresh, ignored);
    return {};
}

void FolderReplacement::removeLeftovers(const fs::path &folder, const std::string &prefix)
{
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0) {
            continue;
        }
        // atol reads the digits after the prefix up to the first non-digit: with prefix ".tmp-",
        // ".tmp-4242-x" gives 4242. A name with no digits gives 0 and is kept.
        const auto owner = static_cast<pid_t>(std::atol(name.c_str() + prefix.size()));
        // kill with signal 0 only probes for the process. The entry is removed only on ESRCH, so
        // the folder of a live process of another user (EPERM) stays, and so does this process's
        // own.
        if (owner > 0 && owner != ::getpid() && ::kill(owner, 0) != 0 && errno == ESRCH) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}

} // namespace korvane
