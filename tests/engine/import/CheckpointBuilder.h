// SPDX-License-Identifier: MIT
#pragma once

// Builds small torch checkpoints byte by byte: a stored ZIP of a state-dict pickle and
// its storages, with whatever storage counts, offsets and shapes a test wants to lie
// about.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pallex::test {

// One pickled tensor. storageKey names the "archive/data/<key>" entry that holds its bytes.
// storageCount, offset, shape and stride are written exactly as given and are never checked
// against each other or against those bytes, so a test can make them disagree.
struct FakeTensor {
    std::string name;
    std::string storageKey = "0";
    std::string storageClass = "FloatStorage";
    int64_t storageCount = 0;
    int64_t offset = 0;
    std::vector<int64_t> shape;
    std::vector<int64_t> stride;
};

// Has only static members. checkpoint() is the usual entry point; it feeds stateDictPickle() into
// storedZip().
class CheckpointBuilder {
public:
    // A protocol-2 pickle of an OrderedDict of _rebuild_tensor_v2 calls.
    static std::string stateDictPickle(const std::vector<FakeTensor> &tensors)
    {
        // The protocol 2 header comes first. An OrderedDict is then built by REDUCE on an empty
        // tuple, and a MARK opens the run of name/tensor pairs that the final SETITEMS adds to it.
        std::string p = "\x80\x02";
        p += "ccollections\nOrderedDict\n)R(";
        for (const auto &t : tensors) {
            p += text(t.name);
            // Each value calls _rebuild_tensor_v2 on a tuple of: the storage, the offset, the
            // shape tuple, the stride tuple, False and an empty OrderedDict.
            p += "ctorch._utils\n_rebuild_tensor_v2\n(";
            // This inner tuple becomes a persistent id ('storage', class, key, 'cpu', count).
            // BINPERSID ("Q") at the end of it hands the id to the loader, which resolves it to
            // the storage.
            p += "(";
            p += text("storage");
            p += "ctorch\n";
            p += t.storageClass;
            p += "\n";
            p += text(t.storageKey);
            p += text("cpu");
            p += integer(t.storageCount);
            p += "tQ";
            p += integer(t.offset);
            p += "(";
            for (const int64_t d : t.shape)
                p += integer(d);
            p += "t(";
            for (const int64_t s : t.stride)
                p += integer(s);
            // "\x89" pushes False, the fifth argument of the rebuild call.
            p += "t\x89";
            p += "ccollections\nOrderedDict\n)R";
            p += "tR";
        }
        // SETITEMS puts every pair pushed since the opening MARK into the dict, and STOP ends the
        // pickle. With no tensors the result is an empty OrderedDict.
        p += "u.";
        return p;
    }

    // A ZIP of stored entries, in the given order.
    static std::string storedZip(const std::vector<std::pair<std::string, std::string>> &entries)
    {
        // Local headers and data are appended to zip as they come. The central records collect in
        // central, because the ZIP format puts the central directory after all the data.
        std::string zip, central;
        for (const auto &[name, data] : entries) {
            // This is where this entry's local header starts. Its central record stores the value
            // so a reader can find the entry.
            const auto localOffset = static_cast<uint32_t>(zip.size());
            put32(zip, 0x04034b50);
            put16(zip, 20);
            put16(zip, 0);
            // Method 0 means stored: no compression. That is why the compressed and uncompressed
            // sizes below are both data.size().
            put16(zip, 0);
            put32(zip, 0);
            put32(zip, 0);
            put32(zip, static_cast<uint32_t>(data.size()));
            put32(zip, static_cast<uint32_t>(data.size()));
            put16(zip, static_cast<uint16_t>(name.size()));
            put16(zip, 0);
            zip += name + data;

            put32(central, 0x02014b50);
            put16(central, 20);
            put16(central, 20);
            put16(central, 0);
            put16(central, 0);
            put32(central, 0);
            put32(central, 0);
            put32(central, static_cast<uint32_t>(data.size()));
            put32(central, static_cast<uint32_t>(data.size()));
            put16(central, static_cast<uint16_t>(name.size()));
            put16(central, 0);
            put16(central, 0);
            put16(central, 0);
            put16(central, 0);
            put32(central, 0);
            put32(central, localOffset);
            central += name;
        }
        // The central directory starts right after the last entry's data. The end record written
        // next gives its offset and its size.
        const auto centralOffset = static_cast<uint32_t>(zip.size());
        zip += central;
        // End-of-central-directory record: disk numbers 0, the entry count twice (this disk and
        // total), the directory's size and offset, and an empty comment.
        put32(zip, 0x06054b50);
        put16(zip, 0);
        put16(zip, 0);
        put16(zip, static_cast<uint16_t>(entries.size()));
        put16(zip, static_cast<uint16_t>(entries.size()));
        put32(zip, static_cast<uint32_t>(central.size()));
        put32(zip, centralOffset);
        put16(zip, 0);
        return zip;
    }

    // A checkpoint "archive/..." of the tensors and the given storages (key, bytes).
    static std::string checkpoint(const std::vector<FakeTensor> &tensors,
        const std::vector<std::pair<std::string, std::string>> &storages)
    {
        // The pickle always comes first as "archive/data.pkl". Each storage is then stored under
        // "archive/data/" + key in the order given, so a key must match some
        // FakeTensor::storageKey for that tensor to find its bytes.
        std::vector<std::pair<std::string, std::string>> entries { { "archive/data.pkl",
            stateDictPickle(tensors) } };
        for (const auto &[key, bytes] : storages)
            entries.emplace_back("archive/data/" + key, bytes);
        return storedZip(entries);
    }

private:
    // BINUNICODE: the byte "X", then the length as 4 little-endian bytes, then the string's bytes
    // unchanged. For example, "cpu" becomes X 03 00 00 00 c p u.
    static std::string text(const std::string &s)
    {
        std::string out = "X";
        put32(out, static_cast<uint32_t>(s.size()));
        return out + s;
    }
    // LONG1 of 8 bytes: any int64.
    static std::string integer(int64_t v)
    {
        // The value is written lowest byte first. Casting to uint64_t keeps the shift defined for
        // negative values, so -1 becomes eight 0xFF bytes.
        std::string out = "\x8a\x08";
        for (int i = 0; i < 8; ++i)
            out += static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF);
        return out;
    }
    static void put16(std::string &out, uint16_t v)
    {
        // Little-endian, as ZIP fields are: 0x1234 appends 0x34, then 0x12.
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>(v >> 8);
    }
    static void put32(std::string &out, uint32_t v)
    {
        // Low half first: 0x11223344 appends 44 33 22 11.
        put16(out, static_cast<uint16_t>(v & 0xFFFF));
        put16(out, static_cast<uint16_t>(v >> 16));
    }
};

} // namespace pallex::test
