// SPDX-License-Identifier: MIT
#include "engine/cli/Interruption.h"

#include "engine/support/TerminationSignalPipe.h"

#include <mutex>
#include <thread>
#include <unistd.h>

namespace korvane::cli {

std::stop_token Interruption::watch()
{
    static std::stop_source source;
    static std::once_flag once;
    std::call_once(once, [] {
        const int wakeUp = TerminationSignalPipe::install();
        if (wakeUp < 0)
            return; // no watching: the wakeUp keep their default action
        // A thread of its own waits for the first signal and asks the work to stop.
        std::thread([wakeUp] {
            char byte = 0;
            while (::read(wakeUp, &byte, 1) < 0) { }
            static const char message[] = "\nkorvane: interrupted, stopping...\n";
            (void)!::write(STDERR_FILENO, message, sizeof message - 1);
            source.request_stop();
        }).detach();
    });
    return source.get_token();
}

} // namespace korvane::cli
