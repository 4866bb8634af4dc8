// SPDX-License-Identifier: MIT
#pragma once

#include <QColor>
#include <QStringView>

namespace pallex {

// A colour from hex text. Every character that is not a letter or a digit is dropped
// and the rest read as hexadecimal: 3 digits are RGB (each digit times 17), 6 digits
// RRGGBB, 8 digits AARRGGBB (alpha first); any other length is opaque black. sRGB.
QColor colorFromHex(QStringView text);

namespace Colors {
inline constexpr const char *accent = "ff6602";
inline constexpr const char *purple = "a83cf6";
} // namespace Colors

} // namespace pallex
