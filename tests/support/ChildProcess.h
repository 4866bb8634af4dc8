// SPDX-License-Identifier: MIT
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pallex::test {

// A program the test starts and stops: standard output and standard error both go to
// one file, which the test reads while the program runs. The destructor stops a
// program that still runs (SIGTERM, then SIGKILL after a grace period).
class ChildProcess {
public:
    // `environment` holds overrides of the test's own environment; an empty value
    // removes the variable.
    ChildProcess(const std::vector<std::string> &arguments,
        const std::map<std::string, std::string> &environment, std::filesystem::path outputFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool isStarted() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    bool isRunning();
    // The exit code, or 128 + the signal; absent while running.
    std::optional<int> exitStatus();
    // Stops the program; returns its exit status.
    std::optional<int> stop(std::chrono::milliseconds grace = std::chrono::seconds(10));
    // Everything the program wrote so far.
    std::string output() const;
    const std::filesystem::path &outputFile() const { return outputFile_; }

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::filesystem::path outputFile_;
};

// Runs a program to its end; its standard output goes to `output` when given, its
// standard error to the test's. Returns the exit code (-1 when it could not run).
int runProgram(const std::vector<std::string> &arguments, std::string *output = nullptr,
    const std::map<std::string, std::string> &environment = {});

// Calls the condition every `interval` until it holds; false when it still does not
// after `limit`.
bool pollUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit,
    std::chrono::milliseconds interval = std::chrono::milliseconds(50));

} // namespace pallex::test
