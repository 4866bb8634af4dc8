// SPDX-License-Identifier: MIT
#pragma once

#include <QObject>

class QSocketNotifier;

namespace pallex {

// Quits the application like its Quit command when the process receives SIGTERM (a
// session that ends), SIGINT or SIGHUP, so that everything is shut down in order: a
// model download under way keeps its partial file and an import removes its
// unfinished folder. A second signal ends the process at once. One per process.
class TerminationSignals : public QObject {
    Q_OBJECT
public:
    explicit TerminationSignals(QObject *parent = nullptr);
    ~TerminationSignals() override;

private:
    void onSignal();

    QSocketNotifier *notifier_ = nullptr;
};

} // namespace pallex
