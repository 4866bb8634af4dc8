// SPDX-License-Identifier: MIT
#include "app/support/TemporaryDirectory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace pallex {

namespace {

constexpr const char *folderName = "pallex";

std::filesystem::path absoluteEnvironmentPath(const char *name)
{
    const char *value = std::getenv(name);
    // An unset, empty or relative value yields an empty path, which callers read as absent.
    return value && *value == '/' ? std::filesystem::path(value) : std::filesystem::path();
}

// $XDG_RUNTIME_DIR, when it is what it must be: this user's folder, closed to others.
std::filesystem::path runtimeDirectory()
{
    const auto folder = absoluteEnvironmentPath("XDG_RUNTIME_DIR");
    struct stat info { };
    if (folder.empty() || stat(folder.c_str(), &info) != 0)
        return {};
    // Mode 0700 passes because 0700 & 077 is 0; mode 0750 gives 050, and the folder is not used.
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0)
        return {};
    return folder;
}

std::filesystem::path cacheDirectory()
{
    if (auto folder = absoluteEnvironmentPath("XDG_CACHE_HOME"); !folder.empty())
        return folder;
    auto home = absoluteEnvironmentPath("HOME");
    if (home.empty()) {
        // With HOME unset or relative, the password entry of the effective user is the last
        // source.
        if (const passwd *entry = getpwuid(geteuid()); entry && entry->pw_dir && *entry->pw_dir == '/')
            home = entry->pw_dir;
        else
            throw std::runtime_error("Neither XDG_RUNTIME_DIR nor a home folder is set");
    }
    return home / ".cache";
}

} // namespace

std::filesystem::path userTemporaryDirectory()
{
    std::filesystem::path base = runtimeDirectory();
    if (base.empty()) {
        base = cacheDirectory();
        std::error_code error;
        // Only the cache fallback is created here, with its parents; the runtime folder was
        // already found to exist.
        std::filesystem::create_directories(base, error);
        if (error)
            throw std::runtime_error("Cannot create " + base.string() + ": " + error.message());
    }
    const auto folder = base / folderName;
    const std::string path = folder.string();
    // EEXIST is accepted because the folder may remain from an earlier run; the checks below
    // decide whether it is fit.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("Cannot create " + path + ": " + std::strerror(errno));
    struct stat info { };
    // lstat does not follow a link, unlike stat, so a link at this path fails the folder test
    // below.
    if (lstat(path.c_str(), &info) != 0)
        throw std::runtime_error("Cannot inspect " + path + ": " + std::strerror(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid())
        throw std::runtime_error(path + " is not a folder of this user");
    // Group or other bits are cleared by setting 0700: mode 0755 gives 0755 & 077 = 055, so chmod
    // runs.
    if ((info.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0)
        throw std::runtime_error("Cannot make " + path + " private: " + std::strerror(errno));
    return folder;
}

} // namespace pallex
