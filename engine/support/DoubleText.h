// SPDX-License-Identifier: MIT
#pragma once

#include <charconv>
#include <cmath>
#include <string>

namespace korvane {

// A Double as the logs print it: the shortest form that reads back to the same value,
// with ".0" on whole values ("48000.0", "0.5", "1e+20").
inline std::string formatDouble(double value)
{
    char text[64];
    auto [end, ec] = std::to_chars(text, text + sizeof(text), value);
    std::string out(text, ec == std::errc() ? end : text);
    if (std::isfinite(value) && out.find_first_of(".e") == std::string::npos)
        out += ".0";
    return out;
}

} // namespace korvane
