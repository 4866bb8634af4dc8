// SPDX-License-Identifier: MIT
#include "engine/support/TerminationSignalPipe.h"

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace korvane {

namespace {

int wakePipe[2] = { -1, -1 };
std::atomic<bool> signalled { false };
// The handler touches this atomic, and a signal handler may only use it when it is lock-free.
static_assert(std::atomic<bool>::is_always_lock_free);
constexpr int watchedSignals[] = { SIGTERM, SIGINT, SIGHUP };

// May run on any thread; does only async-signal-safe things.
extern "C" void onTerminationSignal(int signal)
{
    // exchange returns the earlier value, so only the first of the three signals reaches the pipe.
    if (signalled.exchange(true)) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    const char byte = static_cast<char>(signal);
    (void)!::write(wakePipe[1], &byte, 1);
}

} // namespace

int TerminationSignalPipe::install()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // On failure both ends stay -1 and no handler is installed, so every call returns -1.
        if (::pipe2(wakePipe, O_CLOEXEC) != 0) {
            wakePipe[0] = wakePipe[1] = -1;
            return;
        }
        struct sigaction action = {};
        action.sa_handler = onTerminationSignal;
        sigemptyset(&action.sa_mask);
        // SA_RESTART makes system calls interrupted by the handler resume rather than fail with
        // EINTR.
        action.sa_flags = SA_RESTART;
        for (const int signal : watchedSignals)
            sigaction(signal, &action, nullptr);
    });
    return wakePipe[0];
}

void TerminationSignalPipe::restoreDefaults()
{
    for (const int signal : watchedSignals)
        std::signal(signal, SIG_DFL);
}

} // namespace korvane
