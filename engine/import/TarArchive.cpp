// SPDX-License-Identifier: MIT
#include "engine/import/TarArchive.h"

#include "engine/import/ImportError.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace korvane {

namespace {

// Tar headers are one block each, and each member's data is padded up to a whole number of blocks,
// so every header starts at a multiple of this size.
constexpr std::size_t blockSize = 512;

// Stops at the first NUL or at length, whichever comes first, so a 100-byte name that fills its
// field with no terminator is still read whole.
std::string field(const uint8_t *header, std::size_t offset, std::size_t length)
{
    const auto *begin = reinterpret_cast<const char *>(header + offset);
    return std::string(begin, strnlen(begin, length));
}

// Numeric header fields: octal ASCII (NUL or space terminated), or big-endian base-256
// when the top bit of the first byte is set (GNU and star, for sizes of 8 GiB and more).
std::optional<uint64_t> number(const uint8_t *header, std::size_t offset, std::size_t length)
{
    const uint8_t *p = header + offset;
    if (p[0] & 0x80) {
        // In base-256 form bit 0x40 is the sign, and a size or checksum cannot be negative.
        if (p[0] & 0x40)
            return std::nullopt; // negative
        // The six low bits of the first byte are the top of the value; each following byte shifts
        // in eight more bits.
        uint64_t value = p[0] & 0x3F;
        for (std::size_t i = 1; i < length; ++i) {
            // A value with any of its top eight bits set would lose them on the next shift, so
            // oversized fields fail instead of wrapping.
            if (value >> 56)
                return std::nullopt;
            value = (value << 8) | p[i];
        }
        return value;
    }
    // Octal form: leading spaces are skipped, then the digits are read.
    std::size_t i = 0;
    while (i < length && p[i] == ' ')
        ++i;
    uint64_t value = 0;
    bool digits = false;
    for (; i < length && p[i] >= '0' && p[i] <= '7'; ++i) {
        // With any of the top four bits set, multiplying by 8 would overflow 64 bits.
        if (value >> 60)
            return std::nullopt;
        value = value * 8 + (p[i] - '0');
        digits = true;
    }
    // Only spaces and NULs may follow the digits; a stray character such as '8' or 'x' rejects the
    // whole field.
    for (; i < length; ++i)
        if (p[i] != ' ' && p[i] != '\0')
            return std::nullopt;
    // A field of only spaces or NULs reads as zero, not as an error.
    if (!digits)
        return uint64_t { 0 };
    return value;
}

// The checksum is the byte sum of the whole header with its own eight-byte field (offsets 148 to
// 155) counted as spaces. Both the unsigned and the signed-char sum are accepted.
bool checksumMatches(const uint8_t *header)
{
    const auto stored = number(header, 148, 8);
    if (!stored)
        return false;
    uint64_t unsignedSum = 0;
    int64_t signedSum = 0; // some old writers summed signed chars
    for (std::size_t i = 0; i < blockSize; ++i) {
        const uint8_t byte = (i >= 148 && i < 156) ? uint8_t(' ') : header[i];
        unsignedSum += byte;
        signedSum += static_cast<int8_t>(byte);
    }
    return *stored == unsignedSum || static_cast<int64_t>(*stored) == signedSum;
}

// "./a/b/" becomes "a/b", and "./" or "." becomes empty, which parse then drops.
std::string normalise(std::string name)
{
    while (name.rfind("./", 0) == 0)
        name.erase(0, 2);
    if (name == ".")
        name.clear();
    while (!name.empty() && name.back() == '/')
        name.pop_back();
    return name;
}

// Overrides read from an 'x' header that wait for the next real member; an unset field leaves that
// header's own value in force.
struct PaxOverrides {
    std::optional<std::string> path;
    std::optional<uint64_t> size;
};

// Records "<length> <key>=<value>\n"; the length counts the whole record.
bool parsePax(const uint8_t *data, uint64_t size, PaxOverrides &out)
{
    uint64_t pos = 0;
    while (pos < size) {
        // A NUL where a record should start ends parsing successfully.
        if (data[pos] == '\0')
            break; // some writers pad the record block with NULs
        uint64_t length = 0;
        uint64_t i = pos;
        // The decimal length prefix. Checking it against size on every digit keeps the
        // multiplication from overflowing.
        while (i < size && data[i] >= '0' && data[i] <= '9') {
            length = length * 10 + (data[i] - '0');
            if (length > size)
                return false;
            ++i;
        }
        // Needs at least one digit, a space after it, a nonzero length that stays inside the
        // block, and a newline as the record's last byte. Example: "12 path=a/b\n" has length 12
        // and yields key "path", value "a/b".
        if (i == pos || i >= size || data[i] != ' ' || length == 0 || pos + length > size
            || data[pos + length - 1] != '\n')
            return false;
        // The text between the space and the closing newline, i.e. "key=value".
        const std::string record(reinterpret_cast<const char *>(data + i + 1), pos + length - 1 - (i + 1));
        const auto equals = record.find('=');
        if (equals == std::string::npos)
            return false;
        const std::string key = record.substr(0, equals);
        const std::string value = record.substr(equals + 1);
        // Only path and size are kept; other keys such as mtime are checked for form and dropped.
        if (key == "path") {
            out.path = value;
        } else if (key == "size") {
            // At most 19 decimal digits is below 2^64, so stoull cannot throw for overflow here.
            if (value.empty() || value.size() > 19
                || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return false;
            out.size = std::stoull(value);
        }
        pos += length;
    }
    return true;
}

// Suffix for error messages that give the header's byte position.
std::string at(uint64_t offset)
{
    return " at offset " + std::to_string(offset);
}

} // namespace

Result<TarArchive> TarArchive::parse(const uint8_t *data, std::size_t size, const std::string &label)
{
    TarArchive archive;
    // State carried from 'x' and 'L' headers to the member that follows them; it is reset once
    // that member is read.
    PaxOverrides pending;
    std::optional<std::string> longName;
    uint64_t pos = 0;
    for (;;) {
        // Running out of input before an all-zero block means truncation. At offset 0 the input is
        // too short to be a tar at all.
        if (pos + blockSize > size) {
            if (pos == 0)
                return ImportError::damaged(label, "not a tar archive (shorter than one header)");
            return ImportError::damaged(
                label, "the archive is truncated: it ends without the end-of-archive marker");
        }
        const uint8_t *header = data + pos;
        // The first all-zero header ends the member table; a second zero block is not required,
        // and any bytes after it are ignored.
        if (std::all_of(header, header + blockSize, [](uint8_t b) { return b == 0; }))
            break;
        if (!checksumMatches(header)) {
            if (pos == 0)
                return ImportError::damaged(label, "not a tar archive (bad header checksum at offset 0)");
            return ImportError::damaged(label, "bad tar header checksum" + at(pos));
        }
        // The size field is at offset 124 and is 12 bytes wide.
        const auto headerSize = number(header, 124, 12);
        if (!headerSize)
            return ImportError::damaged(label, "bad size field in the tar header" + at(pos));
        // The type flag is at offset 156.
        const char type = static_cast<char>(header[156]);
        const uint64_t dataOffset = pos + blockSize;
        uint64_t memberSize = *headerSize;
        // A PAX size replaces the header's size for the member it precedes, but never the length
        // of another extended header's own data.
        if (type != 'x' && type != 'g' && pending.size)
            memberSize = *pending.size;
        // Written as a subtraction so that dataOffset + memberSize cannot overflow.
        if (memberSize > size || dataOffset > size - memberSize)
            return ImportError::damaged(label,
                "the archive is truncated: member at offset " + std::to_string(pos) + " needs "
                    + std::to_string(memberSize) + " bytes of data, only "
                    + std::to_string(size - std::min<uint64_t>(size, dataOffset)) + " remain");
        const uint8_t *body = data + dataOffset;

        // Records accumulate into pending, so a later 'x' overrides only the keys it names.
        if (type == 'x') {
            if (!parsePax(body, memberSize, pending))
                return ImportError::damaged(label, "malformed PAX extended header" + at(pos));
        } else if (type == 'g') {
            PaxOverrides ignored;
            if (!parsePax(body, memberSize, ignored))
                return ImportError::damaged(label, "malformed PAX global header" + at(pos));
        } else if (type == 'L') {
            // A GNU long name is carried in the data of its own pseudo-member and applies to the
            // next member.
            longName = std::string(reinterpret_cast<const char *>(body),
                strnlen(reinterpret_cast<const char *>(body), memberSize));
        } else if (type == 'K') {
            // GNU long link name: only links use it, and links carry no data we read.
        } else {
            std::string name = field(header, 0, 100);
            // The ustar magic is at offset 257; only then is the 155-byte prefix at 345 joined to
            // the name.
            if (std::memcmp(header + 257, "ustar", 5) == 0) {
                const std::string prefix = field(header, 345, 155);
                if (!prefix.empty())
                    name = prefix + "/" + name;
            }
            // Precedence is PAX path, then GNU long name, then the ustar prefix and name.
            if (longName)
                name = *longName;
            if (pending.path)
                name = *pending.path;
            TarMember member;
            member.name = normalise(name);
            member.type = type;
            member.offset = dataOffset;
            // Directories and links are recorded with size 0, but the walk below still skips
            // memberSize bytes after them.
            member.size = (type == '5' || type == '1' || type == '2') ? 0 : memberSize;
            if (!member.name.empty())
                archive.members_.push_back(std::move(member));
            // Overrides apply to exactly one member, including one dropped for an empty name.
            pending = {};
            longName.reset();
        }
        // Rounds up to whole blocks: 1000 bytes take 1024, and 0 bytes take none.
        const uint64_t padded = (memberSize + blockSize - 1) / blockSize * blockSize;
        pos = dataOffset + padded;
    }
    // Overrides left pending at the end-of-archive marker have no member to apply to.
    if (pending.path || pending.size || longName)
        return ImportError::damaged(label, "an extended header is not followed by a member");
    return archive;
}

const TarMember *TarArchive::find(const std::string &name) const
{
    // The query is normalised like stored names, so "./model_config.yaml" and "model_config.yaml"
    // find the same member.
    const std::string wanted = normalise(name);
    for (const auto &member : members_)
        if (member.isFile() && member.name == wanted)
            return &member;
    return nullptr;
}

// The suffix is not normalised and need not start at a path separator: "weights.ckpt" also matches
// "model_weights.ckpt". Members are searched in archive order.
const TarMember *TarArchive::findSuffix(const std::string &suffix) const
{
    for (const auto &member : members_)
        if (member.isFile() && member.name.size() >= suffix.size()
            && member.name.compare(member.name.size() - suffix.size(), suffix.size(), suffix) == 0)
            return &member;
    return nullptr;
}

} // namespace korvane
