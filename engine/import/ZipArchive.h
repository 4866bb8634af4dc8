// SPDX-License-Identifier: MIT
#pragma once

#include "engine/support/Error.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace korvane {

// One entry of a ZIP file, as the central directory and the local header give it.
struct ZipEntry {
    std::string name;
    uint16_t method = 0; // 0 stored; anything else is compressed
    uint16_t flags = 0; // general purpose bits (bit 0: encrypted)
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint64_t dataOffset = 0; // from the start of the ZIP bytes, read from the local header
};

// The central directory of a ZIP held in memory (a torch checkpoint, usually a range of
// a mapped .nemo). Supports ZIP64 end records and extra fields. Only stored entries can
// be read, in place; torch writes every entry stored and 64-byte aligned.
class ZipArchive {
public:
    // label names the ZIP in errors (ImportError damagedFile for anything inconsistent:
    // no end record, a directory or local header outside the bytes, data past the end).
    static Result<ZipArchive> parse(const uint8_t *data, std::size_t size, const std::string &label);

    const std::vector<ZipEntry> &entries() const { return entries_; }
    // The first entry of that name, or null (a hash lookup: checkpoints hold tens of
    // thousands of entries).
    const ZipEntry *find(const std::string &name) const;
    // The bytes of a stored entry; ImportError unsupportedFile for a compressed or
    // encrypted one.
    Result<const uint8_t *> dataOf(const ZipEntry &entry) const;

private:
    const uint8_t *data_ = nullptr;
    std::size_t size_ = 0;
    std::string label_;
    std::vector<ZipEntry> entries_;
    std::unordered_map<std::string, std::size_t> index_; // name -> first entry of that name
};

} // namespace korvane
