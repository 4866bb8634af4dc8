// SPDX-License-Identifier: MIT
#include "engine/support/SystemInfo.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sys/utsname.h>
#include <unistd.h>

namespace korvane {

namespace {

// Strips one pair of matching double or single quotes; a lone quote or mismatched ends come back
// unchanged.
std::string unquote(std::string value)
{
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')
        && value.back() == value.front()) {
        return value.substr(1, value.size() - 2);
    }
    return value;
}

// Empty or all-whitespace text gives an empty string.
std::string trim(const std::string &text)
{
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) {
        return {};
    }
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

std::string readOsVersion()
{
    // /etc/os-release is tried first. A missing file just yields no lines, and an empty
    // PRETTY_NAME moves on to the next source.
    for (const char *file : { "/etc/os-release", "/usr/lib/os-release" }) {
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("PRETTY_NAME=", 0) == 0) {
                // 12 is the length of "PRETTY_NAME=".
                const std::string value = unquote(trim(line.substr(12)));
                if (!value.empty()) {
                    return value;
                }
            }
        }
    }
    utsname names {};
    if (uname(&names) == 0) {
        return std::string(names.sysname) + " " + names.release;
    }
    return "Linux";
}

std::string readChip()
{
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    // x86 names it "model name"; some ARM kernels give "Hardware" or "Processor".
    for (const char *key : { "model name", "Hardware", "Processor" }) {
        // Each key rescans the whole file, so a "model name" line anywhere wins over "Hardware".
        // clear resets the end-of-file state left by the previous pass; without it, seekg and
        // getline would do nothing.
        in.clear();
        in.seekg(0);
        while (std::getline(in, line)) {
            const auto colon = line.find(':');
            if (colon == std::string::npos || trim(line.substr(0, colon)) != key) {
                continue;
            }
            const std::string value = trim(line.substr(colon + 1));
            if (!value.empty()) {
                return value;
            }
        }
    }
    return "UnknownChip";
}

} // namespace

const SystemInfo &SystemInfo::current()
{
    // A function-local static is initialised once, thread-safely, on the first call; later calls
    // return the same values.
    static const SystemInfo info = [] {
        SystemInfo value;
        value.osVersion = readOsVersion();
        value.architecture = compiledArchitecture();
        value.chip = readChip();
        // sysconf returns -1 on failure, which then shows as -1 in the summary.
        value.activeProcessors = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
        value.totalProcessors = static_cast<int>(sysconf(_SC_NPROCESSORS_CONF));
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGE_SIZE);
        // If the memory size is unknown, physicalMemory stays 0, which prints as "0 bytes".
        if (pages > 0 && pageSize > 0) {
            value.physicalMemory = static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
        }
        return value;
    }();
    return info;
}

std::string SystemInfo::summary()
{
    return current().text();
}

std::string SystemInfo::text() const
{
    return osVersion + ", arch=" + architecture + ", chip=" + chip
        + ", cores=" + std::to_string(activeProcessors) + "/" + std::to_string(totalProcessors)
        + ", mem=" + formatMemory(physicalMemory) + ", rosetta=" + (isTranslated ? "true" : "false");
}

// Chosen at compile time from the compiler's predefined macros.
std::string SystemInfo::compiledArchitecture()
{
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "i386";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#elif defined(__powerpc64__)
    return "ppc64";
#else
    return "unknown";
#endif
}

std::string SystemInfo::formatMemory(uint64_t bytes)
{
    if (bytes < 1024) {
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    }
    static constexpr const char *units[] = { "KB", "MB", "GB", "TB", "PB" };
    // The loop divides until the value is below 1024 or PB is reached; larger counts stay in PB.
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit < 4) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    // One decimal is printed only below 10 and only when the tenths would show. 1536 bytes gives
    // 1.5, so "1.5 KB"; 1.02 KB is off a whole number by 0.02, under 0.05, so it prints "1 KB".
    if (value < 10.0 && std::fabs(value - std::round(value)) >= 0.05) {
        std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    } else {
        std::snprintf(text, sizeof text, "%.0f %s", value, units[unit]);
    }
    return text;
}

} // namespace korvane
