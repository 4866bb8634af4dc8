// SPDX-License-Identifier: MIT
#pragma once

#include "engine/support/Error.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

// One member of a tar archive: where its data lies inside the archive bytes.
struct TarMember {
    std::string name; // without the leading "./" that Python's tarfile writes
    char type = '0'; // '0' regular file, '5' directory, others as in the header
    uint64_t offset = 0; // of the data, from the start of the archive
    uint64_t size = 0;

    bool isFile() const { return type == '0' || type == '\0' || type == '7'; }
};

// The member table of an uncompressed POSIX tar (ustar, PAX and GNU extensions) held in
// memory, typically a mapped file. Nothing is copied: members are byte ranges, so a
// checkpoint inside the archive can be read in place. Handles PAX extended headers
// ("x", with "path" and "size" overriding the next header), global headers ("g",
// skipped), GNU long names ("L"), the ustar name prefix and base-256 sizes.
class TarArchive {
public:
    // Reads the member table of the tar in [data, data + size). label names the archive
    // in errors. ImportError damagedFile for a bad checksum, a member running past the
    // end, a missing end-of-archive marker or a malformed extended header.
    static Result<TarArchive> parse(const uint8_t *data, std::size_t size, const std::string &label);

    const std::vector<TarMember> &members() const { return members_; }
    // The regular file named name ("model_config.yaml"; a leading "./" is ignored), or null.
    const TarMember *find(const std::string &name) const;
    // The first regular file whose name ends with suffix, or null.
    const TarMember *findSuffix(const std::string &suffix) const;

private:
    std::vector<TarMember> members_;
};

} // namespace korvane
