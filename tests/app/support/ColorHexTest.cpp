// SPDX-License-Identifier: MIT
#include "app/support/ColorHex.h"

#include <gtest/gtest.h>

using namespace pallex;

TEST(ColorHexTest, ReadsEveryForm)
{
    struct Case {
        const char *text;
        int r, g, b, a;
    };
    const Case cases[] = {
        { "ff6602", 0xff, 0x66, 0x02, 255 }, // accent
        { "#a83cf6", 0xa8, 0x3c, 0xf6, 255 }, // purple, with the hash dropped
        { "f60", 0xff, 0x66, 0x00, 255 }, // 3 digits: each times 17
        { "80ff0000", 0xff, 0x00, 0x00, 0x80 }, // 8 digits: alpha first
        { "ff 66-02", 0xff, 0x66, 0x02, 255 }, // separators dropped
        { "12345", 0, 0, 0, 255 }, // other lengths: opaque black
        { "", 0, 0, 0, 255 }, { "12g456", 0, 0, 0x12, 255 }, // reading stops at the first non-hex letter
    };
    for (const auto &c : cases) {
        const QColor color = colorFromHex(QString::fromUtf8(c.text));
        EXPECT_EQ(color.red(), c.r) << c.text;
        EXPECT_EQ(color.green(), c.g) << c.text;
        EXPECT_EQ(color.blue(), c.b) << c.text;
        EXPECT_EQ(color.alpha(), c.a) << c.text;
        EXPECT_EQ(color.spec(), QColor::Rgb) << c.text;
    }
}
