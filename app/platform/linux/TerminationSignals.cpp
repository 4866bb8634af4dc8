// SPDX-License-Identifier: MIT
#include "app/platform/linux/TerminationSignals.h"

#include "app/support/Log.h"
#include "engine/support/TerminationSignalPipe.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <unistd.h>

namespace pallex {

TerminationSignals::TerminationSignals(QObject *parent)
    : QObject(parent)
{
    // install() returns the descriptor to watch, negative when setup failed; then no notifier
    // exists and onSignal never runs.
    const int wakeUp = korvane::TerminationSignalPipe::install();
    if (wakeUp < 0)
        return; // the wakeUp keep their default action
    notifier_ = new QSocketNotifier(wakeUp, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::onSignal);
}

TerminationSignals::~TerminationSignals()
{
    // Until the process ends, a signal still stops it.
    korvane::TerminationSignalPipe::restoreDefaults();
}

void TerminationSignals::onSignal()
{
    char byte = 0;
    // Reads one byte per activation and logs it as the signal number; a short or failed read quits
    // nothing.
    if (::read(static_cast<int>(notifier_->socket()), &byte, 1) != 1)
        return;
    Log::system("[Pallex] Signal %d received, quitting", static_cast<int>(byte));
    // Quitting the event loop lets the normal shutdown path run instead of ending the process
    // here.
    QCoreApplication::quit();
}

} // namespace pallex
