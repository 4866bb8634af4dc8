// SPDX-License-Identifier: MIT
#include "engine/runtime/NpyFile.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>

namespace korvane {

namespace {

// Every error from this file carries this domain string; the codes used are 0 (cannot open), 1
// (bad or unsupported content) and 2 (cannot create or write).
constexpr std::string_view kDomain = "NpyError";
const std::string kMagic = "\x93NUMPY";

// Prefixes the message with the file's path, so each failure names the file it came from.
Error npyError(int code, const std::filesystem::path &path, const std::string &problem)
{
    return Error{std::string(kDomain), code, path.string() + ": " + problem};
}

// Bytes per element for the four accepted type strings; 0 marks any other descr, which read
// rejects.
std::size_t descrSize(const std::string &descr)
{
    if (descr == "<f4" || descr == "<i4")
        return 4;
    if (descr == "<f8" || descr == "<i8")
        return 8;
    return 0;
}

// Writes a version 1.0 file: the magic, two version bytes, a two-byte little-endian header length,
// the padded header text, then the raw data bytes as given.
Result<void> writeArray(const std::filesystem::path &path, const char *descr, const void *data, std::size_t bytes,
                        const std::vector<int64_t> &shape)
{
    // Python tuple syntax: "(3,)" for one dimension, "(3, 4)" for more, "()" for none.
    std::string dims;
    // Shape {3, 4} gives "3, 4" and the tuple "(3, 4)"; shape {3} gets the trailing comma and
    // becomes "(3,)".
    for (std::size_t i = 0; i < shape.size(); ++i)
        dims += (i ? ", " : "") + std::to_string(shape[i]);
    if (shape.size() == 1)
        dims += ",";
    std::string header = std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': (" + dims + "), }";
    // Pad with spaces and a newline so that the data starts on a 64-byte boundary.
    const std::size_t prefix = kMagic.size() + 2 + 2;
    // The prefix is 6 magic bytes plus 2 version plus 2 length, and the +1 is the closing newline.
    // A 60-character header gives 10 + 60 + 1 = 71, so 57 spaces bring the total to 128.
    while ((prefix + header.size() + 1) % 64 != 0)
        header += ' ';
    header += '\n';
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return npyError(2, path, "cannot create the file");
    // The stored length counts the padding and the newline, because the reader skips exactly that
    // many bytes to reach the data.
    const uint16_t length = static_cast<uint16_t>(header.size());
    out.write(kMagic.data(), static_cast<std::streamsize>(kMagic.size()));
    const char version[2] = {1, 0};
    out.write(version, 2);
    const char len[2] = {static_cast<char>(length & 0xff), static_cast<char>(length >> 8)};
    out.write(len, 2);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    out.write(static_cast<const char *>(data), static_cast<std::streamsize>(bytes));
    out.close();
    // Close flushes the buffer. A failure in any earlier write also leaves the stream failed, so
    // this one check covers them all.
    if (!out)
        return npyError(2, path, "cannot write the file");
    return {};
}

// An empty shape gives 1, so a zero-dimensional array holds one element; any zero dimension gives
// 0.
int64_t product(const std::vector<int64_t> &shape)
{
    int64_t n = 1;
    for (auto d : shape)
        n *= d;
    return n;
}

} // namespace

int64_t NpyArray::count() const { return product(shape); }

// Each element is copied out with memcpy from offset i times the element size before conversion. A
// descr other than the first three is read as an 8-byte integer.
std::vector<float> NpyArray::floats() const
{
    const auto n = static_cast<std::size_t>(count());
    std::vector<float> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char *p = bytes.data() + i * descrSize(descr);
        if (descr == "<f4") {
            float v;
            std::memcpy(&v, p, 4);
            out[i] = v;
        } else if (descr == "<i4") {
            int32_t v;
            std::memcpy(&v, p, 4);
            out[i] = static_cast<float>(v);
        } else if (descr == "<f8") {
            double v;
            std::memcpy(&v, p, 8);
            out[i] = static_cast<float>(v);
        } else {
            int64_t v;
            std::memcpy(&v, p, 8);
            out[i] = static_cast<float>(v);
        }
    }
    return out;
}

Result<NpyArray> NpyFile::read(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return npyError(0, path, "cannot open the file");
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Ten bytes is the smallest version-1 prefix; byte 6 holds the major version.
    if (content.size() < 10 || content.compare(0, kMagic.size(), kMagic) != 0)
        return npyError(1, path, "not a .npy file");
    const auto major = static_cast<unsigned char>(content[6]);
    std::size_t headerLength = 0, offset = 0;
    if (major == 1) {
        // Version 1 stores a 16-bit little-endian length at bytes 8 and 9. Versions 2 and 3 store
        // 32 bits at bytes 8 to 11, assembled from the top byte down: bytes 01 02 00 00 give 513.
        headerLength = static_cast<unsigned char>(content[8]) | (static_cast<unsigned char>(content[9]) << 8);
        offset = 10;
    } else if (major == 2 || major == 3) {
        if (content.size() < 12)
            return npyError(1, path, "truncated header");
        for (int i = 3; i >= 0; --i)
            headerLength = (headerLength << 8) | static_cast<unsigned char>(content[8 + i]);
        offset = 12;
    } else {
        return npyError(1, path, "unsupported .npy version " + std::to_string(major));
    }
    // Comparing against the remaining size, not offset plus length, keeps the sum from
    // overflowing. The earlier size checks ensure offset does not exceed the content size.
    if (headerLength > content.size() - offset)
        return npyError(1, path, "truncated header");
    const std::string header = content.substr(offset, headerLength);
    std::smatch match;
    NpyArray array;
    // The header is Python dict text. Each key is found by its own regex, so key order does not
    // matter.
    if (!std::regex_search(header, match, std::regex(R"('descr'\s*:\s*'([^']*)')")))
        return npyError(1, path, "no descr");
    array.descr = match[1];
    if (descrSize(array.descr) == 0)
        return npyError(1, path, "unsupported element type " + array.descr);
    // Only C order is accepted, because count and floats read the bytes row-major.
    if (std::regex_search(header, std::regex(R"('fortran_order'\s*:\s*True)")))
        return npyError(1, path, "Fortran order is not supported");
    if (!std::regex_search(header, match, std::regex(R"('shape'\s*:\s*\(([^)]*)\))")))
        return npyError(1, path, "no shape");
    const std::string dims = match[1];
    const std::regex number(R"(\d+)");
    // Each run of digits becomes one dimension: "3, 4" gives {3, 4}, and an empty tuple gives an
    // empty shape.
    for (std::sregex_iterator it(dims.begin(), dims.end(), number), end; it != end; ++it)
        array.shape.push_back(std::stoll(it->str()));
    const std::size_t bytes = static_cast<std::size_t>(array.count()) * descrSize(array.descr);
    const std::size_t dataStart = offset + headerLength;
    // Bytes past the expected data size are ignored; only the needed bytes are copied.
    if (content.size() - dataStart < bytes)
        return npyError(1, path, "truncated data");
    array.bytes.assign(content.begin() + static_cast<std::ptrdiff_t>(dataStart),
                       content.begin() + static_cast<std::ptrdiff_t>(dataStart + bytes));
    return array;
}

Result<void> NpyFile::write(const std::filesystem::path &path, const float *data, const std::vector<int64_t> &shape)
{
    // The byte count is the element count times 4, for float here and for int32 below.
    return writeArray(path, "<f4", data, static_cast<std::size_t>(product(shape)) * 4, shape);
}

Result<void> NpyFile::write(const std::filesystem::path &path, const int32_t *data, const std::vector<int64_t> &shape)
{
    return writeArray(path, "<i4", data, static_cast<std::size_t>(product(shape)) * 4, shape);
}

} // namespace korvane
