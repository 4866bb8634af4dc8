// SPDX-License-Identifier: MIT
#pragma once

#include "engine/support/Error.h"

#include <cstdint>
#include <filesystem>

namespace korvane {

// Unpacks a gzip-compressed file (an older NeMo archive) into a plain file. The output
// is bounded: a few megabytes of gzip can stand for terabytes of zeros.
class GzipUnpacker {
public:
    // The largest real checkpoint, Parakeet TDT 0.6B v3, is about 2.5 GB as a plain tar
    // (and NeMo stopped compressing archives long before it); 4 GiB leaves a margin.
    static constexpr uint64_t maxUnpackedBytes = uint64_t(4) << 30;

    // Writes the unpacked bytes of source to destination (created with mode 0600). On any
    // failure destination is removed: ImportError damagedFile naming source when the
    // stream does not unpack or unpacks to more than maxBytes, writeFailed when
    // destination cannot be written.
    static Result<void> unpack(const std::filesystem::path &source, const std::filesystem::path &destination,
        uint64_t maxBytes = maxUnpackedBytes);
};

} // namespace korvane
