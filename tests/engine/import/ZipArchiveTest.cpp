// SPDX-License-Identifier: MIT
#include "engine/import/ZipArchive.h"

#include "engine/import/ImportError.h"
#include "tests/engine/import/ImportErrorAssertions.h"

#include <gtest/gtest.h>

using namespace korvane;
using pallex::test::failsWithImportError;

namespace {

// Writes v low byte first, the little-endian order that ZIP records use. put32 and put64 are built
// by splitting into halves.
void put16(std::string &out, uint16_t v)
{
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}
void put32(std::string &out, uint32_t v)
{
    put16(out, static_cast<uint16_t>(v & 0xFFFF));
    put16(out, static_cast<uint16_t>(v >> 16));
}
void put64(std::string &out, uint64_t v)
{
    put32(out, static_cast<uint32_t>(v & 0xFFFFFFFF));
    put32(out, static_cast<uint32_t>(v >> 32));
}

// One-entry ZIP. zip64 writes the central sizes and offset as 0xFFFFFFFF with the real
// values in a ZIP64 extra field, and ZIP64 end records; padding is extra bytes in the
// local header only (as torch aligns its data); method is the compression method.
std::string oneEntryZip(
    const std::string &name, const std::string &data, bool zip64, uint16_t padding, uint16_t method = 0)
{
    // Thirteen leading bytes put the local header at offset 13. The offsets stored in the
    // directories are therefore nonzero, and a reader must honour them.
    std::string zip = "leading bytes"; // an entry need not start the file
    const uint64_t localOffset = zip.size();
    // Local file header: signature, version needed, flags and method, then the modification time
    // and date as one zero word.
    put32(zip, 0x04034b50);
    put16(zip, 45);
    put16(zip, 0);
    put16(zip, method);
    put32(zip, 0);
    put32(zip, 0); // crc, not checked
    // The compressed and uncompressed sizes are both the data size, since the bytes are written as
    // they are whatever method is recorded.
    put32(zip, static_cast<uint32_t>(data.size()));
    put32(zip, static_cast<uint32_t>(data.size()));
    put16(zip, static_cast<uint16_t>(name.size()));
    // The padding is written as the local extra-field length, so the data starts at 13 + 30 + name
    // size + padding.
    put16(zip, padding);
    zip += name + std::string(padding, '\0') + data;

    const uint64_t centralOffset = zip.size();
    std::string extra;
    if (zip64) {
        // ZIP64 extra field: header id 1, then 24 bytes holding both sizes and the local header
        // offset. These stand in for the 0xFFFFFFFF values in the central record.
        put16(extra, 0x0001);
        put16(extra, 24);
        put64(extra, data.size());
        put64(extra, data.size());
        put64(extra, localOffset);
    }
    // Central directory header, in order: signature, version made by, version needed, flags,
    // method, time and date, crc, both sizes, name, extra and comment lengths, disk, internal and
    // external attributes, then the local header offset.
    put32(zip, 0x02014b50);
    put16(zip, 45);
    put16(zip, 45);
    put16(zip, 0);
    put16(zip, method);
    put32(zip, 0);
    put32(zip, 0);
    put32(zip, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(data.size()));
    put32(zip, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(data.size()));
    put16(zip, static_cast<uint16_t>(name.size()));
    put16(zip, static_cast<uint16_t>(extra.size()));
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, 0);
    put32(zip, 0);
    put32(zip, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(localOffset));
    zip += name + extra;
    const uint64_t centralSize = zip.size() - centralOffset;

    if (zip64) {
        const uint64_t end64 = zip.size();
        // ZIP64 end record: its remaining size 44 (2 + 2 + 4 + 4 + 8 + 8 + 8 + 8), versions, disk
        // numbers, one entry on this disk and in total, then the central directory's size and
        // offset.
        put32(zip, 0x06064b50);
        put64(zip, 44);
        put16(zip, 45);
        put16(zip, 45);
        put32(zip, 0);
        put32(zip, 0);
        put64(zip, 1);
        put64(zip, 1);
        put64(zip, centralSize);
        put64(zip, centralOffset);
        // ZIP64 locator, 20 bytes: disk number, the absolute offset of the ZIP64 end record, and a
        // total of one disk.
        put32(zip, 0x07064b50);
        put32(zip, 0);
        put64(zip, end64);
        put32(zip, 1);
    }
    // A 22-byte end record followed by a 7-byte comment, so it does not end the file. In ZIP64
    // mode its counts, size and offset are saturated, and the ZIP64 records must be used instead.
    put32(zip, 0x06054b50);
    put16(zip, 0);
    put16(zip, 0);
    put16(zip, zip64 ? 0xFFFF : 1);
    put16(zip, zip64 ? 0xFFFF : 1);
    put32(zip, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(centralSize));
    put32(zip, zip64 ? 0xFFFFFFFF : static_cast<uint32_t>(centralOffset));
    put16(zip, 7);
    zip += "comment";
    return zip;
}

Result<ZipArchive> parse(const std::string &bytes)
{
    return ZipArchive::parse(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), "w.ckpt");
}

} // namespace

TEST(ZipArchiveTest, FindsStoredDataThroughPlainAndZip64Directories)
{
    for (const bool zip64 : { false, true }) {
        // The 37 bytes of padding exist only in the local header. The data is found only if its
        // start comes from the local header's own lengths.
        const std::string zip = oneEntryZip("archive/data/0", "tensor bytes", zip64, 37);
        auto archive = parse(zip);
        ASSERT_TRUE(archive.ok()) << zip64 << ": " << archive.error().description;
        const ZipEntry *entry = archive->find("archive/data/0");
        ASSERT_NE(entry, nullptr) << zip64;
        // 12 is the length of "tensor bytes".
        EXPECT_EQ(entry->size, 12u);
        auto data = archive->dataOf(*entry);
        ASSERT_TRUE(data.ok());
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(data.value()), 12), "tensor bytes") << zip64;
    }
}

TEST(ZipArchiveTest, RefusesCompressedEntriesAndInconsistentDirectories)
{
    // Method 8 is deflate. Parsing still succeeds, and the refusal comes only when dataOf is asked
    // for the bytes.
    auto deflated = parse(oneEntryZip("archive/data.pkl", "xyz", false, 0, 8));
    ASSERT_TRUE(deflated.ok());
    auto data = deflated->dataOf(deflated->entries()[0]);
    EXPECT_TRUE(failsWithImportError(
        data, ImportError::unsupportedFile, { "entry 'archive/data.pkl' is compressed (method 8)" }));

    const std::string good = oneEntryZip("a", "0123456789", true, 0);
    std::string noLocator = good;
    // Counting back from the end: 7 comment bytes, the 22-byte end record, then the 20-byte
    // locator, whose first byte starts its signature.
    noLocator[good.size() - 7 - 22 - 20] = 'X'; // the ZIP64 locator's signature, before the end record
    std::string noLocal = good;
    // Offset 13 lies right after the 13 leading bytes, where the local header's signature begins.
    noLocal[13] = 'X'; // the local header's signature
    std::string hugePadding = oneEntryZip("a", "0123456789", false, 0);
    // The local extra length sits 28 bytes into the local header. Setting it to 65535 pushes the
    // data start far past the 10 data bytes.
    hugePadding[13 + 28] = hugePadding[13 + 29] = static_cast<char>(0xFF); // local extra length 65535
    struct Case {
        const char *what;
        std::string bytes;
        const char *problem;
    } cases[] = {
        { "no end record", good.substr(0, good.size() - 40),
            "not a ZIP file (no end of central directory record)" },
        { "ZIP64 locator missing", noLocator, "the ZIP64 end of central directory locator is missing" },
        { "local header damaged", noLocal, "the local header of entry 'a' is missing" },
        { "data past the end", hugePadding, "the data of entry 'a' runs past the end of the file" },
    };
    for (const auto &c : cases) {
        auto archive = parse(c.bytes);
        EXPECT_TRUE(failsWithImportError(
            archive, ImportError::damagedFile, { std::string("w.ckpt is damaged: ") + c.problem }))
            << c.what;
    }
}
