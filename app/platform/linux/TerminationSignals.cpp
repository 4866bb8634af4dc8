// SPDX-License-Identifier: MIT
#include "app/platform/linux/TerminationSignals.h"

#include "app/support/Log.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <atomic>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace pallex {

namespace {

// The handler may run on any thread and may only do async-signal-safe things: it wakes
// the main loop through a socket.
int wakeSockets[2] = { -1, -1 };
std::atomic<bool> signalled { false };
constexpr int watchedSignals[] = { SIGTERM, SIGINT, SIGHUP };

extern "C" void onTerminationSignal(int signal)
{
    if (signalled.exchange(true)) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    const char byte = static_cast<char>(signal);
    (void)!::write(wakeSockets[1], &byte, 1);
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent)
    : QObject(parent)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, wakeSockets) != 0)
        return; // the signals keep their default action
    notifier_ = new QSocketNotifier(wakeSockets[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::onSignal);
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : watchedSignals)
        sigaction(signal, &action, nullptr);
}

TerminationSignals::~TerminationSignals()
{
    // Until the process ends, a signal still stops it; the sockets stay open for a
    // handler that runs in the meantime.
    for (const int signal : watchedSignals)
        std::signal(signal, SIG_DFL);
}

void TerminationSignals::onSignal()
{
    char byte = 0;
    if (::read(wakeSockets[0], &byte, 1) != 1)
        return;
    Log::system("[Pallex] Signal %d received, quitting", static_cast<int>(byte));
    QCoreApplication::quit();
}

} // namespace pallex
