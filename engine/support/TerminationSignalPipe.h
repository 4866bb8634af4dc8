// SPDX-License-Identifier: MIT
#pragma once

namespace korvane {

// SIGTERM, SIGINT and SIGHUP turned into something a program can wait for: the first
// of them writes its number (one byte) to a pipe, which is all a signal handler may
// safely do; a second one takes the signal's default action at once, so that a
// shutdown that hangs can still be ended. The handlers are installed once per process.
class TerminationSignalPipe {
public:
    // Installs the handlers and returns the pipe's end to read, or -1 when no pipe
    // could be made (the signals then keep their default action).
    static int install();
    // Gives the signals their default action back (the pipe stays open for a handler
    // that is already running).
    static void restoreDefaults();
};

} // namespace korvane
