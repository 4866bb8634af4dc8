// SPDX-License-Identifier: MIT
#include "CoreTestSupport.h"
#include "FakeModelHub.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace korvane::test;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    int exitCode = -1;
    std::string output;
};

// Puts the small test checkpoint into a hub folder where the v3 model's repository has
// it; returns its path.
fs::path serveSmallCheckpoint(const fs::path &hub)
{
    const fs::path served = hub / "nvidia" / "parakeet-tdt-0.6b-v3" / "parakeet-tdt-0.6b-v3.nemo";
    fs::create_directories(served.parent_path());
    fs::copy_file(fs::path(PALLEX_TEST_DATA_DIR) / "reference" / "small.nemo", served);
    return served;
}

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
    serveSmallCheckpoint(temp / "hub");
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

TEST(ModelsCommandTest, InterruptedDownloadStopsAndKeepsItsPartialFile)
{
    pallex::test::TempDir temp { "korvane-cli-interrupt" };
    const fs::path served = serveSmallCheckpoint(temp / "hub");
    FakeModelHub hub { temp / "hub" };
    hub.paceFiles(std::chrono::milliseconds(50)); // about three seconds for the file
    const fs::path partial = temp / "data" / "Korvane" / "Models" / ".parakeet-tdt-0.6b-v3.nemo.partial";
    const std::string data = (temp / "data").string();
    const std::string home = (temp / "home").string();
    const std::string registry = hub.baseURL();

    // Everything the child needs is made before the fork: it only redirects and runs.
    std::vector<std::string> environment { "XDG_DATA_HOME=" + data, "HOME=" + home };
    for (char **variable = environ; *variable; ++variable) {
        const std::string entry = *variable;
        if (entry.rfind("XDG_DATA_HOME=", 0) != 0 && entry.rfind("HOME=", 0) != 0
            && entry.rfind("HF_TOKEN=", 0) != 0) {
            environment.push_back(entry);
        }
    }
    std::vector<char *> envp;
    for (auto &entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    const char *argv[]
        = { KORVANE_CLI, "models", "download", "--quiet", "--registry", registry.c_str(), nullptr };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(devnull, STDERR_FILENO);
        ::execve(KORVANE_CLI, const_cast<char **>(argv), envp.data());
        ::_exit(127);
    }
    const auto received = [&] {
        std::error_code error;
        const auto size = fs::file_size(partial, error);
        return error ? 0u : size;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received() < 128u * 1024 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(received(), 128u * 1024);
    ::kill(child, SIGINT);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Stopped by the tool itself: an error exit, not death by the signal.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_GE(received(), 128u * 1024);
    EXPECT_LT(received(), fs::file_size(served));
    EXPECT_FALSE(fs::exists(partial.parent_path() / "parakeet-tdt-0.6b-v3"));
}
