// SPDX-License-Identifier: MIT
// korvane: the engine's command-line front door.
//
// Exit codes: 0 success, 1 the work failed (the message starts with "error:"), 2 bad usage.
#include "engine/cli/Command.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace korvane::cli {

namespace {
// The registry is a function-local static. Registrations run during static initialisation of other
// files, and this way the vector is guaranteed to exist before the first push_back, whatever the
// initialisation order.
std::vector<Command> &registry()
{
    static std::vector<Command> all;
    return all;
}
} // namespace

void registerCommand(const Command &command)
{
    registry().push_back(command);
}

// Sorts in place by name on every call, so help lists commands alphabetically even though
// registration order across files is not specified.
const std::vector<Command> &commands()
{
    auto &all = registry();
    std::sort(all.begin(), all.end(), [](const Command &a, const Command &b) { return a.name < b.name; });
    return all;
}

} // namespace korvane::cli

static void printHelp()
{
    std::printf("usage: korvane <command> [options]\n       korvane --version\n\n"
                "Korvane, the on-device speech engine of Pallex.\n\ncommands:\n");
    for (const auto &command : korvane::cli::commands())
        std::printf("  %-18s %s\n", command.name.c_str(), command.summary.c_str());
    std::printf(
        "\n`korvane <command> --help` explains each command and its defaults.\n"
        "Exit codes: 0 success, 1 failure (message on stderr starting with \"error:\"), 2 bad usage.\n");
}

// With no command, prints the help and exits 2 as bad usage.
int main(int argc, char **argv)
{
    if (argc < 2) {
        printHelp();
        return 2;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h" || name == "help") {
        printHelp();
        return 0;
    }
    if (name == "--version") {
        std::printf("korvane %s\n", KORVANE_VERSION);
        return 0;
    }
    // Commands are matched by exact name. An unknown name falls through to the error after the
    // loop.
    for (const auto &command : korvane::cli::commands()) {
        if (command.name != name)
            continue;
        std::vector<std::string> args(argv + 2, argv + argc);
        // "--help" anywhere in the command's arguments shows its help instead of running it, even
        // when it stands as another option's value, as in "--out --help".
        if (std::find(args.begin(), args.end(), "--help") != args.end()) {
            command.usage();
            return 0;
        }
        // The command's return value becomes the process exit code.
        return command.run(args);
    }
    std::fprintf(stderr, "error: unknown command '%s'\n\n", name.c_str());
    printHelp();
    return 2;
}
