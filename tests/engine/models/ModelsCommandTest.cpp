// SPDX-License-Identifier: MIT
#include "CoreTestSupport.h"
#include "FakeModelHub.h"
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

TEST(ModelsCommandTest, DownloadFetchesTheCheckpointFromTheNamedRegistryWithTheToken)
{
    pallex::test::TempDir temp { "korvane-cli-download" };
    const fs::path served = temp / "hub" / "nvidia" / "parakeet-tdt-0.6b-v3" / "parakeet-tdt-0.6b-v3.nemo";
    fs::create_directories(served.parent_path());
    fs::copy_file(fs::path(PALLEX_TEST_DATA_DIR) / "reference" / "small.nemo", served);
    FakeModelHub hub { temp / "hub" };
    // The environment names no registry and no token: the options alone do.
    const std::string environment = "XDG_DATA_HOME='" + (temp / "data").string() + "' HOME='"
        + (temp / "home").string() + "' REGISTRY_URL= MODEL_REGISTRY_URL= HF_TOKEN=";
    const fs::path folder = temp / "data" / "Korvane" / "Models" / "parakeet-tdt-0.6b-v3";

    const auto downloaded = runKorvane(
        environment, "models download --quiet --registry " + hub.baseURL() + "/ --token cli-token");
    EXPECT_EQ(downloaded.exitCode, 0);
    EXPECT_EQ(downloaded.output, folder.string() + "\n");
    EXPECT_EQ(runKorvane(environment, "models check").exitCode, 0);
    ASSERT_FALSE(hub.requests().empty());
    for (const auto &request : hub.requests()) {
        EXPECT_EQ(request.authorization, "Bearer cli-token") << request.path;
    }
    EXPECT_EQ(runKorvane(environment, "models download --registry ftp://example").exitCode, 2);
}
