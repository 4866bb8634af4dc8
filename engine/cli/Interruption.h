// SPDX-License-Identifier: MIT
#pragma once

#include <stop_token>

namespace korvane::cli {

// Turns Ctrl+C (SIGINT), SIGTERM and SIGHUP into a stop request, so that long work ends
// at its next check and tidies up after itself (a download keeps its partial file, an
// import removes its unfinished folder). A second signal ends the process at once.
class Interruption {
public:
    // Starts watching for the signals (once per process) and returns the token they
    // stop.
    static std::stop_token watch();
};

} // namespace korvane::cli
