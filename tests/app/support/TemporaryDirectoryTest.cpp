// SPDX-License-Identifier: MIT
#include "app/support/TemporaryDirectory.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <unistd.h>

using namespace pallex;
namespace fs = std::filesystem;

namespace {

// Sets (or, with nullopt, unsets) an environment variable while it exists.
struct ScopedEnvironment {
    // name is the variable, and previous holds its value from before construction, or nullopt if
    // it was unset. The destructor puts back exactly that state.
    std::string name;
    std::optional<std::string> previous;
    ScopedEnvironment(std::string variable, const std::optional<fs::path> &value)
        : name(std::move(variable))
    {
        // The value is copied out of getenv's buffer before setenv or unsetenv can change it.
        if (const char *old = std::getenv(name.c_str()))
            previous = old;
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    ~ScopedEnvironment()
    {
        if (previous)
            setenv(name.c_str(), previous->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
};

// Masking with perms::all keeps only the nine rwx bits, dropping the sticky and set-id bits.
fs::perms modeOf(const fs::path &path)
{
    return fs::status(path).permissions() & fs::perms::all;
}

// Each test gets a runtime folder with mode 0700 named by XDG_RUNTIME_DIR, and an XDG_CACHE_HOME
// that does not exist yet. TMPDIR points at a shared folder that must never appear. Members are
// destroyed in reverse order, so the variables are restored before the TempDir is removed.
struct TemporaryDirectoryTest : ::testing::Test {
    pallex::test::TempDir base;
    fs::path runtime = base / "runtime";
    fs::path cache = base / "cache";
    // This member is optional so that SetUp can point the variable at the folder after creating
    // it. Tests can also re-emplace it; emplace first destroys the old member, which restores the
    // prior value, so previous always ends up as the original value.
    std::optional<ScopedEnvironment> runtimeVariable;
    ScopedEnvironment cacheVariable { "XDG_CACHE_HOME", cache };
    // The place every user shares: never used.
    ScopedEnvironment tmpVariable { "TMPDIR", base / "shared" };

    void SetUp() override
    {
        fs::create_directory(runtime);
        // The folder is made 0700 before the variable names it.
        fs::permissions(runtime, fs::perms::owner_all);
        runtimeVariable.emplace("XDG_RUNTIME_DIR", runtime);
    }
};

// The result is runtime/pallex, created with mode 0700. If it already exists with wider
// permissions (here 0777), it is narrowed back to 0700. TMPDIR's folder is never created.
TEST_F(TemporaryDirectoryTest, APrivateFolderInTheRuntimeDirectoryIsCreatedOrMadePrivate)
{
    EXPECT_EQ(userTemporaryDirectory(), runtime / "pallex");
    EXPECT_EQ(modeOf(runtime / "pallex"), fs::perms::owner_all);

    fs::permissions(runtime / "pallex", fs::perms::all);
    EXPECT_EQ(userTemporaryDirectory(), runtime / "pallex");
    EXPECT_EQ(modeOf(runtime / "pallex"), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(base / "shared"));
}

// Mode 1777 makes the runtime folder shared, so the result falls back to cache/pallex with mode
// 0700, even though the cache folder did not exist before. Nothing is created under runtime in
// that case.
TEST_F(TemporaryDirectoryTest, ARuntimeDirectoryThatIsNotPrivateOrNotSetGivesWayToTheCache)
{
    // Open to others (as /tmp is), or missing: the user's cache holds the folder.
    fs::permissions(runtime, fs::perms::all | fs::perms::sticky_bit);
    EXPECT_EQ(userTemporaryDirectory(), cache / "pallex");
    EXPECT_EQ(modeOf(cache / "pallex"), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(runtime / "pallex"));

    runtimeVariable.emplace("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(userTemporaryDirectory(), cache / "pallex");
    // A relative value for XDG_RUNTIME_DIR also falls back to the cache.
    runtimeVariable.emplace("XDG_RUNTIME_DIR", fs::path("relative/run"));
    EXPECT_EQ(userTemporaryDirectory(), cache / "pallex");

    // Another user's folder in the shared place does not matter (only root can make
    // one here).
    fs::permissions(runtime, fs::perms::all | fs::perms::sticky_bit);
    runtimeVariable.emplace("XDG_RUNTIME_DIR", runtime);
    // As root, a pallex folder owned by uid 65534 inside a shared runtime folder is ignored, and
    // the cache is used instead of an error.
    if (geteuid() == 0) {
        fs::create_directory(runtime / "pallex");
        ASSERT_EQ(chown((runtime / "pallex").c_str(), 65534, 65534), 0);
        EXPECT_EQ(userTemporaryDirectory(), cache / "pallex");
    }
}

// Inside a private runtime folder, anything at runtime/pallex other than the user's own real
// directory throws runtime_error instead of falling back to the cache.
TEST_F(TemporaryDirectoryTest, SomethingElseInItsPlaceIsRefused)
{
    const fs::path place = runtime / "pallex";
    fs::create_directory(base / "elsewhere");
    // The symlink points at a real directory and is still refused.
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

} // namespace
