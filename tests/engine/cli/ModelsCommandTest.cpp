// SPDX-License-Identifier: MIT
#include "engine/fakes/CoreTestSupport.h"
#include "engine/fakes/FakeModelHub.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>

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
    // Standard error goes to /dev/null, so output holds only what the tool prints on standard
    // output. The environment string is a shell prefix of NAME='value' assignments.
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
    // exitCode stays -1 when popen fails or the tool is ended by a signal.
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

    // path prints XDG_DATA_HOME/Korvane/Models/parakeet-tdt-0.6b-v3 even before that folder
    // exists. check then fails with exit code 1.
    EXPECT_EQ(runKorvane(environment, "models path").output, folder.string() + "\n");
    EXPECT_EQ(runKorvane(environment, "models check").exitCode, 1);

    // Once a repository is written into the folder, check succeeds and prints the folder on
    // standard output.
    writeModelRepository(folder, 4);
    const auto checked = runKorvane(environment, "models check");
    EXPECT_EQ(checked.exitCode, 0);
    EXPECT_EQ(checked.output, folder.string() + "\n") << "stdout holds the path alone";
    // check with --dir at a sibling folder x that was never written still exits 0 here.
    EXPECT_EQ(runKorvane(environment,
                  "models check --dir '" + (temp / "data" / "Korvane" / "Models" / "x").string() + "'")
                  .exitCode,
        0);

    // clear removes the model folder. An unknown subcommand is bad usage, with exit code 2.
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

    // The registry URL is given with a trailing slash, and the download must still reach the hub
    // and succeed.
    const auto downloaded = runKorvane(
        environment, "models download --quiet --registry " + hub.baseURL() + "/ --token cli-token");
    EXPECT_EQ(downloaded.exitCode, 0);
    EXPECT_EQ(downloaded.output, folder.string() + "\n");
    EXPECT_EQ(runKorvane(environment, "models check").exitCode, 0);
    // The list must not be empty, so the loop below cannot pass without checking any request.
    ASSERT_FALSE(hub.requests().empty());
    for (const auto &request : hub.requests()) {
        EXPECT_EQ(request.authorization, "Bearer cli-token") << request.path;
    }
    // A registry with an ftp scheme is refused as bad usage, with exit code 2.
    EXPECT_EQ(runKorvane(environment, "models download --registry ftp://example").exitCode, 2);
}

TEST(ModelsCommandTest, InterruptedDownloadStopsAndKeepsItsPartialFile)
{
    pallex::test::TempDir temp { "korvane-cli-interrupt" };
    const fs::path served = serveSmallCheckpoint(temp / "hub");
    FakeModelHub hub { temp / "hub" };
    hub.paceFiles(std::chrono::milliseconds(50)); // about three seconds for the file
    // The download writes into a dot-named .partial file in the Models root, beside the folder it
    // will later make.
    const fs::path partial = temp / "data" / "Korvane" / "Models" / ".parakeet-tdt-0.6b-v3.nemo.partial";
    const std::string data = (temp / "data").string();
    const std::string home = (temp / "home").string();
    const std::string registry = hub.baseURL();

    // Everything the child needs is made before the fork: it only redirects and runs.
    std::vector<std::string> environment { "XDG_DATA_HOME=" + data, "HOME=" + home };
    // The parent's environment is copied except XDG_DATA_HOME, HOME and HF_TOKEN. The child then
    // sees only the temporary folders and no token from the test's own environment.
    for (char **variable = environ; *variable; ++variable) {
        const std::string entry = *variable;
        if (entry.rfind("XDG_DATA_HOME=", 0) != 0 && entry.rfind("HOME=", 0) != 0
            && entry.rfind("HF_TOKEN=", 0) != 0) {
            environment.push_back(entry);
        }
    }
    std::vector<char *> envp;
    for (auto &entry : environment) {
        // These pointers point into the strings of environment, so that vector must not change
        // again until execve has run.
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    const char *argv[]
        = { KORVANE_CLI, "models", "download", "--quiet", "--registry", registry.c_str(), nullptr };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit(127) runs only when execve fails, so the child never goes on into the test's own code
    // or its exit handlers.
    if (child == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, STDOUT_FILENO);
        ::dup2(devnull, STDERR_FILENO);
        ::execve(KORVANE_CLI, const_cast<char **>(argv), envp.data());
        ::_exit(127);
    }
    // received() gives 0 while the partial file does not exist yet, so the polling loop can start
    // before the child has opened it.
    const auto received = [&] {
        std::error_code error;
        const auto size = fs::file_size(partial, error);
        return error ? 0u : size;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The loop waits for 128 KiB (131072 bytes) to arrive or for 60 seconds to pass, so the
    // interrupt lands in the middle of a transfer.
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
    // Less than the full file means the transfer stopped early, and the partial data stayed on
    // disk.
    EXPECT_LT(received(), fs::file_size(served));
    // The finished model folder must not appear after an interrupted download.
    EXPECT_FALSE(fs::exists(partial.parent_path() / "parakeet-tdt-0.6b-v3"));
}

namespace {

// A korvane process started with the given arguments and extra environment entries;
// its standard output and error go to files.
class KorvaneProcess {
public:
    // The process starts in the constructor. wait() collects its exit code, and the destructor
    // kills it if it was never waited for.
    KorvaneProcess(const std::vector<std::string> &arguments,
        const std::vector<std::string> &extraEnvironment, const fs::path &outputFile,
        const fs::path &errorFile)
        : errorFile_(errorFile)
    {
        std::vector<std::string> environment = extraEnvironment;
        for (char **variable = environ; *variable; ++variable) {
            const std::string entry = *variable;
            // The name keeps its '=', so the parent's "HOME=..." is dropped when an extra entry
            // starts with "HOME=". An entry without '=' gives an empty name, which every extra
            // entry starts with.
            const auto name = entry.substr(0, entry.find('=') + 1);
            const bool overridden = std::any_of(environment.begin(), environment.end(),
                [&](const std::string &extra) { return extra.rfind(name, 0) == 0; });
            // HF_TOKEN from the parent is never passed on, so a token can reach the child only
            // through the test's own arguments.
            if (!overridden && name != "HF_TOKEN=") {
                environment.push_back(entry);
            }
        }
        std::vector<std::string> argv { KORVANE_CLI };
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // Everything the child needs is made before the fork: it only redirects and runs.
        std::vector<char *> envp, args;
        for (auto &entry : environment) {
            envp.push_back(entry.data());
        }
        envp.push_back(nullptr);
        for (auto &argument : argv) {
            args.push_back(argument.data());
        }
        args.push_back(nullptr);
        // The path strings are built before the fork, like the argument and environment arrays, so
        // the child only opens files, redirects and calls execve.
        const std::string out = outputFile.string(), err = errorFile.string();
        pid_ = ::fork();
        if (pid_ == 0) {
            // Both output files are created or truncated with owner-only mode 0600.
            const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(outFd, STDOUT_FILENO);
            ::dup2(errFd, STDERR_FILENO);
            ::execve(KORVANE_CLI, args.data(), envp.data());
            ::_exit(127);
        }
    }

    // The exit code, or -1 when the process died of a signal.
    int wait()
    {
        int status = 0;
        // pid_ <= 0 covers a failed fork (-1) and a process that was already reaped (0), so a
        // second wait() returns -1.
        if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) {
            return -1;
        }
        // Clearing pid_ stops the destructor from signalling a pid that was already reaped.
        pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string errorText() const { return pallex::test::readFile(errorFile_); }

    // The child is killed and reaped when wait() was never reached, for example when an ASSERT
    // leaves the test early.
    ~KorvaneProcess()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

private:
    pid_t pid_ = 0;
    fs::path errorFile_;
};

} // namespace

TEST(ModelsCommandTest, SecondDownloadWaitsForTheFirstOrSaysOneIsRunning)
{
    pallex::test::TempDir temp { "korvane-cli-two-downloads" };
    serveSmallCheckpoint(temp / "hub");
    FakeModelHub hub { temp / "hub" };
    hub.paceFiles(std::chrono::milliseconds(80)); // about five seconds for the file
    const fs::path modelsRoot = temp / "data" / "Korvane" / "Models";
    const fs::path partial = modelsRoot / ".parakeet-tdt-0.6b-v3.nemo.partial";
    const std::vector<std::string> environment { "XDG_DATA_HOME=" + (temp / "data").string(),
        "HOME=" + (temp / "home").string() };
    const auto received = [&] {
        std::error_code error;
        const auto size = fs::file_size(partial, error);
        return error ? 0u : size;
    };

    KorvaneProcess first({ "models", "download", "--quiet", "--registry", hub.baseURL() }, environment,
        temp / "first.out", temp / "first.err");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (received() < 128u * 1024 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The first download must be partway through before the other two start, so they find it
    // running.
    ASSERT_GE(received(), 128u * 1024);

    // --no-wait: says so and leaves the running download alone.
    const auto before = received();
    KorvaneProcess refused({ "models", "download", "--no-wait", "--registry", hub.baseURL() }, environment,
        temp / "refused.out", temp / "refused.err");
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_NE(refused.errorText().find("already running"), std::string::npos) << refused.errorText();
    // The refused process must not have truncated or removed the partial file of the first one.
    EXPECT_GE(received(), before);

    // Without it: waits with a progress line, then finds the model the first one made.
    KorvaneProcess waiting({ "models", "download", "--registry", hub.baseURL() }, environment,
        temp / "waiting.out", temp / "waiting.err");
    // The first download is waited for first. The waiting process finishes only after the first
    // has made the model.
    EXPECT_EQ(first.wait(), 0) << pallex::test::readFile(temp / "first.err");
    EXPECT_EQ(waiting.wait(), 0) << waiting.errorText();
    EXPECT_NE(waiting.errorText().find("already running"), std::string::npos) << waiting.errorText();
    EXPECT_EQ(
        pallex::test::readFile(temp / "waiting.out"), (modelsRoot / "parakeet-tdt-0.6b-v3").string() + "\n");
    // One file request means the waiting process used the model the first one made instead of
    // fetching it again.
    EXPECT_EQ(hub.fileRequestCount(), 1u) << "one transfer, never truncated by the other process";
    EXPECT_FALSE(fs::exists(partial));
}

TEST(ModelsCommandTest, TokenFromAFileAndAWarningForOneOnTheCommandLine)
{
    pallex::test::TempDir temp { "korvane-cli-token" };
    serveSmallCheckpoint(temp / "hub");
    FakeModelHub hub { temp / "hub" };
    const std::vector<std::string> environment { "XDG_DATA_HOME=" + (temp / "data").string(),
        "HOME=" + (temp / "home").string() };
    // The token file has spaces around the token and a trailing newline. The requests below expect
    // exactly "Bearer file-token".
    pallex::test::writeFile(temp / "token", "  file-token \n");

    KorvaneProcess fromFile({ "models", "download", "--quiet", "--registry", hub.baseURL(), "--token-file",
                                (temp / "token").string() },
        environment, temp / "file.out", temp / "file.err");
    ASSERT_EQ(fromFile.wait(), 0) << fromFile.errorText();
    ASSERT_FALSE(hub.requests().empty());
    for (const auto &request : hub.requests()) {
        EXPECT_EQ(request.authorization, "Bearer file-token") << request.path;
    }
    // A token read from a file produces no warning on standard error.
    EXPECT_EQ(fromFile.errorText().find("warning"), std::string::npos) << fromFile.errorText();

    KorvaneProcess onCommandLine(
        { "models", "download", "--quiet", "--registry", hub.baseURL(), "--token", "visible-token" },
        environment, temp / "line.out", temp / "line.err");
    // A token given with --token still works. The tool only adds a warning.
    ASSERT_EQ(onCommandLine.wait(), 0) << onCommandLine.errorText();
    EXPECT_NE(
        onCommandLine.errorText().find("warning: a token given with --token can be seen by other users"),
        std::string::npos)
        << onCommandLine.errorText();
}
