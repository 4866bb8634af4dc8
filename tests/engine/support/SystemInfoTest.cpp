// SPDX-License-Identifier: MIT
#include "engine/support/SystemInfo.h"

#include <gtest/gtest.h>

#include <regex>

using namespace korvane;

TEST(SystemInfoTest, SummaryDescribesThisMachine)
{
    const std::string summary = SystemInfo::summary();
    // Captures the two core counts; the first must be at least 1 and not above the second. rosetta
    // must read false.
    const std::regex shape(
        R"(.+, arch=\S+, chip=.+, cores=(\d+)/(\d+), mem=[\d.]+ (bytes|KB|MB|GB|TB), rosetta=false)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(summary, match, shape)) << summary;
    EXPECT_GE(std::stoi(match[1]), 1);
    EXPECT_LE(std::stoi(match[1]), std::stoi(match[2]));
#if defined(__x86_64__)
    EXPECT_NE(summary.find("arch=x86_64"), std::string::npos);
#endif
}

TEST(SystemInfoTest, MemoryIsFormattedInBinaryUnits)
{
    // Units step by 1024: 1536 is 1.5 × 1024, which gives 1.5 KB. A whole value such as 24 GB
    // prints without decimals.
    const std::pair<uint64_t, const char *> cases[] = {
        { 512, "512 bytes" },
        { 1536, "1.5 KB" },
        { 24ull << 30, "24 GB" },
        { (3ull << 30) / 2, "1.5 GB" },
        { 16ull << 40, "16 TB" },
    };
    for (const auto &[bytes, text] : cases) {
        EXPECT_EQ(SystemInfo::formatMemory(bytes), text) << bytes;
    }
}
