// SPDX-License-Identifier: MIT
#include "app/support/TemporaryDirectory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace pallex {

std::filesystem::path userTemporaryDirectory()
{
    std::filesystem::path base = "/tmp";
    if (const char *tmp = std::getenv("TMPDIR"); tmp && *tmp == '/')
        base = tmp;
    const auto folder = base / ("pallex-" + std::to_string(geteuid()));
    const std::string path = folder.string();
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error("Cannot create " + path + ": " + std::strerror(errno));
    struct stat info { };
    if (lstat(path.c_str(), &info) != 0)
        throw std::runtime_error("Cannot inspect " + path + ": " + std::strerror(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid())
        throw std::runtime_error(path + " is not a folder of this user");
    if ((info.st_mode & 077) != 0 && chmod(path.c_str(), 0700) != 0)
        throw std::runtime_error("Cannot make " + path + " private: " + std::strerror(errno));
    return folder;
}

} // namespace pallex
