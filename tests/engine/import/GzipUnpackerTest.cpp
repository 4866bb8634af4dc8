// SPDX-License-Identifier: MIT
#include "engine/import/GzipUnpacker.h"

#include "engine/import/ImportError.h"
#include "support/TempDir.h"
#include "tests/engine/import/ImportErrorAssertions.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using namespace korvane;
using pallex::test::failsWithImportError;
using pallex::test::TempDir;
namespace fs = std::filesystem;

TEST(GzipUnpackerTest, UnpacksUpToTheBoundAndNoFurther)
{
    TempDir dir;
    // 3 MiB of zeros packs into a few kilobytes.
    pallex::test::writeFile(dir / "zeros", std::string(3 << 20, '\0'));
    // The system gzip packs the file through the shell. When that command fails, the test is
    // skipped rather than failed.
    const std::string command
        = "gzip -c '" + (dir / "zeros").string() + "' > '" + (dir / "zeros.gz").string() + "'";
    if (std::system(command.c_str()) != 0)
        GTEST_SKIP() << "gzip is not available";
    // This confirms the packed input is small. The later refusal therefore comes from the unpacked
    // size, not from the file size.
    ASSERT_LT(fs::file_size(dir / "zeros.gz"), 64u * 1024);

    ASSERT_TRUE(GzipUnpacker::unpack(dir / "zeros.gz", dir / "out", 3 << 20).ok());
    EXPECT_EQ(fs::file_size(dir / "out"), 3u << 20);

    // The same file with a 1 MiB limit. Unpacking must stop at the limit, report it in bytes, and
    // leave no partial output file.
    auto bomb = GzipUnpacker::unpack(dir / "zeros.gz", dir / "bomb", 1 << 20);
    EXPECT_TRUE(failsWithImportError(
        bomb, ImportError::damagedFile, { "zeros.gz is damaged: it unpacks to more than 1048576 bytes" }));
    EXPECT_FALSE(fs::exists(dir / "bomb"));

    // A gzip header start followed by bytes that are not a valid stream, 12 bytes in all. It must
    // fail as damaged and also leave no output file.
    pallex::test::writeFile(dir / "broken.gz", std::string("\x1f\x8b\x08\x00garbage", 12));
    auto broken = GzipUnpacker::unpack(dir / "broken.gz", dir / "broken");
    EXPECT_TRUE(failsWithImportError(broken, ImportError::damagedFile));
    EXPECT_FALSE(fs::exists(dir / "broken"));
}
