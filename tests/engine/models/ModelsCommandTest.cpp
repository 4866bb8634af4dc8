// SPDX-License-Identifier: MIT
#include "CoreTestSupport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sys/wait.h>

using namespace korvane::test;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    int exitCode = -1;
    std::string output;
};

// Runs the korvane tool with the given arguments and environment prefix; stdout only.
Outcome runKorvane(const std::string &environment, const std::string &arguments)
{
    const std::string command = environment + " '" KORVANE_CLI "' " + arguments + " 2>/dev/null";
    Outcome outcome;
    std::FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        return outcome;
    }
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        outcome.output += buffer;
    }
    const int status = pclose(pipe);
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

} // namespace

TEST(ModelsCommandTest, PathCheckAndClear)
{
    pallex::test::TempDir temp { "korvane-cli-models" };
    const std::string environment
        = "XDG_DATA_HOME='" + (temp / "data").string() + "' HOME='" + (temp / "home").string() + "'";
    const fs::path folder = temp / "data" / "Korvane" / "Models" / "parakeet-tdt-0.6b-v3";

    EXPECT_EQ(runKorvane(environment, "models path").output, folder.string() + "\n");
    EXPECT_EQ(runKorvane(environment, "models check").exitCode, 1);

    writeModelRepository(folder, 4);
    EXPECT_EQ(runKorvane(environment, "models check").exitCode, 0);
    EXPECT_EQ(runKorvane(environment,
                  "models check --dir '" + (temp / "data" / "Korvane" / "Models" / "x").string() + "'")
                  .exitCode,
        0);

    EXPECT_EQ(runKorvane(environment, "models clear").exitCode, 0);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(runKorvane(environment, "models frobnicate").exitCode, 2);
}
