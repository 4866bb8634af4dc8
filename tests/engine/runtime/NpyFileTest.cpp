// SPDX-License-Identifier: MIT
#include "engine/runtime/NpyFile.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

using namespace korvane;

TEST(NpyFile, RoundTripsAndWritesNumpysHeaderLayout)
{
    pallex::test::TempDir dir;
    const float values[] = {1.5f, -2.0f, 3.25f, 0.0f, 5.0f, 6.0f};
    // write takes the raw values and a shape.
    ASSERT_TRUE(NpyFile::write(dir / "a.npy", values, {2, 3}).ok());
    const int32_t ids[] = {7, 8192, -1};
    ASSERT_TRUE(NpyFile::write(dir / "b.npy", ids, {3}).ok());

    const std::string raw = pallex::test::readFile(dir / "b.npy");
    EXPECT_NE(raw.find("'descr': '<i4', 'fortran_order': False, 'shape': (3,), }"), std::string::npos);
    // b holds 3 int32 = 12 bytes, so a remainder of 12 means the header ends on a 64-byte
    // boundary.
    EXPECT_EQ(raw.size() % 64, 12u); // data starts on a 64-byte boundary

    auto a = NpyFile::read(dir / "a.npy");
    ASSERT_TRUE(a.ok()) << a.error().description;
    EXPECT_EQ(a->shape, (std::vector<int64_t>{2, 3}));
    EXPECT_EQ(a->floats(), std::vector<float>(values, values + 6));
    auto b = NpyFile::read(dir / "b.npy");
    ASSERT_TRUE(b.ok());
    // floats() converts the stored int32 values to float.
    EXPECT_EQ(b->floats(), (std::vector<float>{7, 8192, -1}));

    // Dropping the last 2 bytes leaves the data shorter than the shape needs.
    pallex::test::writeFile(dir / "c.npy", raw.substr(0, raw.size() - 2));
    auto truncated = NpyFile::read(dir / "c.npy");
    ASSERT_FALSE(truncated.ok());
    EXPECT_NE(truncated.error().description.find("truncated data"), std::string::npos);
}
