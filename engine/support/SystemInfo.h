// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <string>

namespace korvane {

// A one-line description of the host, for the logs:
//   "{os}, arch={architecture}, chip={cpu}, cores={online}/{total}, mem={memory}, rosetta=false"
// os is PRETTY_NAME of /etc/os-release (else "{sysname} {release}" of uname), the
// architecture the program was built for ("x86_64", "arm64", ...), the processor's model
// name from /proc/cpuinfo (else "UnknownChip"), online and configured processors, and
// the physical memory ("24 GB"). There is no translation layer on this platform, so
// rosetta is always false.
struct SystemInfo {
    std::string osVersion;
    std::string architecture;
    std::string chip;
    int activeProcessors = 0;
    int totalProcessors = 0;
    uint64_t physicalMemory = 0;
    bool isTranslated = false;

    // The facts of this machine, read once per process.
    static const SystemInfo &current();
    // current().text().
    static std::string summary();

    std::string text() const;

    // The processor architecture this program was compiled for.
    static std::string compiledArchitecture();
    // A byte count in memory style: 1024-based units with the suffixes bytes, KB, MB,
    // GB, TB, one decimal below 10 and none above ("512 bytes", "1.5 GB", "24 GB").
    static std::string formatMemory(uint64_t bytes);
};

} // namespace korvane
