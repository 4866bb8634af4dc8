// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

namespace korvane::cli {

// A subcommand of the korvane tool. Each lives in its own source file and registers
// itself with a static CommandRegistration, so adding one never touches the others.
struct Command {
    std::string name; // "transcribe"
    std::string summary; // one line for `korvane --help`
    // Runs with the arguments after the subcommand's name; returns the exit code:
    // 0 success, 1 failure of the work, 2 bad usage.
    int (*run)(const std::vector<std::string> &args);
    // Prints the subcommand's usage with its current defaults.
    void (*usage)();
};

void registerCommand(const Command &command);
const std::vector<Command> &commands();

struct CommandRegistration {
    explicit CommandRegistration(const Command &command) { registerCommand(command); }
};

} // namespace korvane::cli
