// SPDX-License-Identifier: MIT
#pragma once

// Builds small tar archives byte by byte for the importer's tests, with the header
// variants real writers use.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace pallex::test {

struct TarMemberOptions {
    char type = '0';
    bool base256Size = false; // size field in GNU base-256 instead of octal
    std::string prefix; // ustar prefix field
};

class TarBuilder {
public:
    using Options = TarMemberOptions;

    // A member with the given name (up to 100 bytes) and data.
    TarBuilder &add(const std::string &name, const std::string &data, Options options = Options())
    {
        header(name, data.size(), options);
        body(data);
        return *this;
    }
    // A PAX extended header carrying records such as "path=..." for the next member.
    TarBuilder &pax(const std::string &records, char type = 'x')
    {
        return add("././@PaxHeader", records, { type });
    }
    // A GNU long-name member naming the next member.
    TarBuilder &longName(const std::string &name) { return add("././@LongLink", name + '\0', { 'L' }); }
    // One PAX record: "<length> key=value\n", the length counting itself.
    static std::string record(const std::string &key, const std::string &value)
    {
        const std::string rest = " " + key + "=" + value + "\n";
        std::size_t length = rest.size() + 1;
        while (std::to_string(length).size() + rest.size() != length)
            ++length;
        return std::to_string(length) + rest;
    }
    // The archive with its two zero end blocks.
    std::string finish() const { return bytes_ + std::string(1024, '\0'); }
    const std::string &bytesSoFar() const { return bytes_; }

private:
    void header(const std::string &name, std::size_t size, const Options &options)
    {
        char h[512] = {};
        std::memcpy(h, name.data(), name.size() < 100 ? name.size() : 100);
        std::snprintf(h + 100, 8, "%07o", 0644);
        std::snprintf(h + 108, 8, "%07o", 0);
        std::snprintf(h + 116, 8, "%07o", 0);
        if (options.base256Size) {
            h[124] = static_cast<char>(0x80);
            for (int i = 0; i < 8; ++i)
                h[135 - i] = static_cast<char>((static_cast<uint64_t>(size) >> (8 * i)) & 0xFF);
        } else {
            std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(size));
        }
        std::snprintf(h + 136, 12, "%011o", 0);
        h[156] = options.type;
        std::memcpy(h + 257,
            "ustar\0"
            "00",
            8);
        std::memcpy(
            h + 345, options.prefix.data(), options.prefix.size() < 155 ? options.prefix.size() : 155);
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h)
            sum += c;
        std::snprintf(h + 148, 8, "%06o", sum);
        h[155] = ' ';
        bytes_.append(h, 512);
    }
    void body(const std::string &data)
    {
        bytes_ += data;
        bytes_.append((512 - data.size() % 512) % 512, '\0');
    }

    std::string bytes_;
};

} // namespace pallex::test
