// SPDX-License-Identifier: MIT
#include "engine/cli/Interruption.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace korvane::cli {

namespace {

// The handler may run on any thread and may only do async-signal-safe things: it wakes
// the watcher thread through a pipe, and the watcher asks the work to stop.
int wakePipe[2] = { -1, -1 };
std::atomic<bool> interrupted { false };
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void onSignal(int signal)
{
    if (interrupted.exchange(true)) {
        // The second one: the signal's default action, at once.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    const char byte = 1;
    (void)!::write(wakePipe[1], &byte, 1);
}

} // namespace

std::stop_token Interruption::watch()
{
    static std::stop_source source;
    static std::once_flag once;
    std::call_once(once, [] {
        if (::pipe2(wakePipe, O_CLOEXEC) != 0)
            return; // no watching: the signals keep their default action
        std::thread([] {
            char byte = 0;
            while (::read(wakePipe[0], &byte, 1) < 0) { }
            static const char message[] = "\nkorvane: interrupted, stopping...\n";
            (void)!::write(STDERR_FILENO, message, sizeof message - 1);
            source.request_stop();
        }).detach();
        struct sigaction action = {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        for (const int signal : { SIGINT, SIGTERM, SIGHUP })
            sigaction(signal, &action, nullptr);
    });
    return source.get_token();
}

} // namespace korvane::cli
