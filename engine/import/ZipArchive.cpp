// SPDX-License-Identifier: MIT
#include "engine/import/ZipArchive.h"

#include "engine/import/ImportError.h"

#include <algorithm>

namespace korvane {

namespace {

constexpr uint32_t endSignature = 0x06054b50;
constexpr uint32_t end64Signature = 0x06064b50;
constexpr uint32_t end64LocatorSignature = 0x07064b50;
constexpr uint32_t centralSignature = 0x02014b50;
constexpr uint32_t localSignature = 0x04034b50;
// These are the fixed byte sizes of each record, before any variable-length name, extra or comment
// fields.
constexpr std::size_t endRecordSize = 22;
constexpr std::size_t end64LocatorSize = 20;
constexpr std::size_t end64RecordSize = 56;
constexpr std::size_t centralHeaderSize = 46;
constexpr std::size_t localHeaderSize = 30;

// These read little-endian values. Callers must have checked that the bytes lie inside the buffer.
uint16_t u16(const uint8_t *p)
{
    return uint16_t(p[0] | (p[1] << 8));
}
uint32_t u32(const uint8_t *p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t u64(const uint8_t *p)
{
    return uint64_t(u32(p)) | (uint64_t(u32(p + 4)) << 32);
}

// This compares length against size - offset instead of offset + length, so huge values cannot
// wrap. For example, offset 10 with a length near 2^64 is rejected instead of summing to a small
// number.
bool fits(uint64_t offset, uint64_t length, std::size_t size)
{
    return offset <= size && length <= size - offset;
}

} // namespace

Result<ZipArchive> ZipArchive::parse(const uint8_t *data, std::size_t size, const std::string &label)
{
    if (size < endRecordSize)
        return ImportError::damaged(label, "not a ZIP file (too short)");
    // The end record sits at the end, followed by a comment of at most 65535 bytes.
    std::size_t end = std::string::npos;
    // The end record can start at most 65535 + 22 bytes before the end. For a size of 100000, the
    // search stops at 34443; for a size of 100, it reaches 0.
    const std::size_t lowest = size > endRecordSize + 0xFFFF ? size - endRecordSize - 0xFFFF : 0;
    // The scan runs backward, so the candidate closest to the end wins. A candidate is accepted
    // only if its comment length, read at +20, fits inside the file.
    for (std::size_t pos = size - endRecordSize + 1; pos-- > lowest;) {
        if (u32(data + pos) == endSignature && pos + endRecordSize + u16(data + pos + 20) <= size) {
            end = pos;
            break;
        }
    }
    if (end == std::string::npos)
        return ImportError::damaged(label, "not a ZIP file (no end of central directory record)");

    const uint8_t *record = data + end;
    uint64_t count = u16(record + 10);
    uint64_t directorySize = u32(record + 12);
    uint64_t directoryOffset = u32(record + 16);
    // The ZIP64 locator sits directly before the end record. The 64-bit offset at its +8 points to
    // the ZIP64 end record, whose values replace the 16- and 32-bit ones.
    if (end >= end64LocatorSize && u32(data + end - end64LocatorSize) == end64LocatorSignature) {
        const uint64_t offset64 = u64(data + end - end64LocatorSize + 8);
        if (!fits(offset64, end64RecordSize, size) || u32(data + offset64) != end64Signature)
            return ImportError::damaged(label, "the ZIP64 end of central directory record is missing");
        const uint8_t *record64 = data + offset64;
        count = u64(record64 + 32);
        directorySize = u64(record64 + 40);
        directoryOffset = u64(record64 + 48);
    } else if (count == 0xFFFF || directorySize == 0xFFFFFFFF || directoryOffset == 0xFFFFFFFF) {
        return ImportError::damaged(label, "the ZIP64 end of central directory locator is missing");
    }
    if (!fits(directoryOffset, directorySize, size))
        return ImportError::damaged(label, "the central directory lies outside the file");
    // Each central header takes at least 46 bytes, which bounds count and the reserve below. A
    // directorySize of 460 allows at most 10 entries.
    if (count > directorySize / centralHeaderSize)
        return ImportError::damaged(label, "the central directory is shorter than its entry count says");

    ZipArchive zip;
    zip.data_ = data;
    zip.size_ = size;
    zip.label_ = label;
    zip.entries_.reserve(static_cast<std::size_t>(count));
    uint64_t pos = directoryOffset;
    const uint64_t directoryEnd = directoryOffset + directorySize;
    for (uint64_t i = 0; i < count; ++i) {
        // Headers are checked against directoryEnd rather than the file size, so no entry can
        // extend past the directory.
        if (!fits(pos, centralHeaderSize, directoryEnd) || u32(data + pos) != centralSignature)
            return ImportError::damaged(label, "bad central directory entry " + std::to_string(i));
        const uint8_t *header = data + pos;
        ZipEntry entry;
        entry.flags = u16(header + 8);
        entry.method = u16(header + 10);
        entry.compressedSize = u32(header + 20);
        entry.size = u32(header + 24);
        const uint16_t nameLength = u16(header + 28);
        const uint16_t extraLength = u16(header + 30);
        const uint16_t commentLength = u16(header + 32);
        uint64_t localOffset = u32(header + 42);
        if (!fits(pos + centralHeaderSize, uint64_t(nameLength) + extraLength + commentLength, directoryEnd))
            return ImportError::damaged(label, "bad central directory entry " + std::to_string(i));
        entry.name.assign(reinterpret_cast<const char *>(header + centralHeaderSize), nameLength);

        // ZIP64 extra field: 64-bit values for exactly those fields that read 0xFFFFFFFF,
        // in the order size, compressed size, local header offset.
        const uint8_t *extra = header + centralHeaderSize + nameLength;
        // A field whose length runs past the extra area ends the walk without an error. Other
        // field ids are skipped.
        for (std::size_t e = 0; e + 4 <= extraLength;) {
            const uint16_t id = u16(extra + e);
            const uint16_t length = u16(extra + e + 2);
            if (e + 4 + length > extraLength)
                break;
            if (id == 0x0001) {
                const uint8_t *value = extra + e + 4;
                std::size_t used = 0;
                // take consumes 8 bytes only for a field that reads 0xFFFFFFFF. This is why the
                // calls below must follow the order size, compressed size, local offset.
                auto take = [&](uint64_t &field) {
                    if (field != 0xFFFFFFFF)
                        return true;
                    if (used + 8 > length)
                        return false;
                    field = u64(value + used);
                    used += 8;
                    return true;
                };
                if (!take(entry.size) || !take(entry.compressedSize) || !take(localOffset))
                    return ImportError::damaged(label, "bad ZIP64 extra field of entry '" + entry.name + "'");
            }
            e += 4 + length;
        }

        if (!fits(localOffset, localHeaderSize, size) || u32(data + localOffset) != localSignature)
            return ImportError::damaged(label, "the local header of entry '" + entry.name + "' is missing");
        const uint8_t *local = data + localOffset;
        // The local header's own name and extra lengths, at +26 and +28, are used because they may
        // differ from the central directory's. For example, localOffset 0, name 16 and extra 40
        // give 86.
        entry.dataOffset = localOffset + localHeaderSize + u16(local + 26) + u16(local + 28);
        if (!fits(entry.dataOffset, entry.compressedSize, size))
            return ImportError::damaged(
                label, "the data of entry '" + entry.name + "' runs past the end of the file");
        // emplace leaves an existing key untouched, so the index keeps the first entry of a
        // duplicated name while entries_ keeps them all.
        zip.index_.emplace(entry.name, zip.entries_.size());
        zip.entries_.push_back(std::move(entry));
        pos += centralHeaderSize + nameLength + extraLength + commentLength;
    }
    return zip;
}

const ZipEntry *ZipArchive::find(const std::string &name) const
{
    const auto it = index_.find(name);
    return it == index_.end() ? nullptr : &entries_[it->second];
}

// Only unencrypted, stored entries are served, and only when compressedSize equals size. That way,
// the range parse checked for compressedSize also covers size bytes from the returned pointer.
Result<const uint8_t *> ZipArchive::dataOf(const ZipEntry &entry) const
{
    if (entry.flags & 0x1)
        return ImportError::unsupported(label_, "entry '" + entry.name + "' is encrypted");
    if (entry.method != 0 || entry.compressedSize != entry.size)
        return ImportError::unsupported(label_,
            "entry '" + entry.name + "' is compressed (method " + std::to_string(entry.method)
                + "); checkpoints store their entries uncompressed");
    return data_ + entry.dataOffset;
}

} // namespace korvane
