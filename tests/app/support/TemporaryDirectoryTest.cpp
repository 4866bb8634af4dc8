// SPDX-License-Identifier: MIT
#include "app/support/TemporaryDirectory.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

using namespace pallex;
namespace fs = std::filesystem;

namespace {

// Points TMPDIR at a folder of the test while it exists.
struct ScopedTmpDir {
    std::string previous;
    bool had = false;
    explicit ScopedTmpDir(const fs::path &path)
    {
        if (const char *value = std::getenv("TMPDIR")) {
            had = true;
            previous = value;
        }
        setenv("TMPDIR", path.c_str(), 1);
    }
    ~ScopedTmpDir()
    {
        if (had)
            setenv("TMPDIR", previous.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
};

} // namespace

TEST(TemporaryDirectoryTest, PrivateFolderIsCreatedOrMadePrivate)
{
    pallex::test::TempDir base;
    ScopedTmpDir tmp(base.path());
    const fs::path expected = base / ("pallex-" + std::to_string(geteuid()));

    EXPECT_EQ(userTemporaryDirectory(), expected);
    EXPECT_EQ(fs::status(expected).permissions() & fs::perms::all, fs::perms::owner_all);

    fs::permissions(expected, fs::perms::all);
    EXPECT_EQ(userTemporaryDirectory(), expected);
    EXPECT_EQ(fs::status(expected).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST(TemporaryDirectoryTest, SomethingElseInItsPlaceIsRefused)
{
    pallex::test::TempDir base;
    ScopedTmpDir tmp(base.path());
    const fs::path place = base / ("pallex-" + std::to_string(geteuid()));
    fs::create_directory(base / "elsewhere");
    fs::create_directory_symlink(base / "elsewhere", place);
    EXPECT_THROW(userTemporaryDirectory(), std::runtime_error);

    fs::remove(place);
    pallex::test::writeFile(place, "a file");
    EXPECT_THROW(userTemporaryDirectory(), std::runtime_error);

    // Another user's folder (only root can make one here).
    fs::remove(place);
    if (geteuid() == 0) {
        fs::create_directory(place);
        ASSERT_EQ(chown(place.c_str(), 65534, 65534), 0);
        EXPECT_THROW(userTemporaryDirectory(), std::runtime_error);
    }
}
