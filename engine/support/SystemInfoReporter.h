// SPDX-License-Identifier: MIT
#pragma once

#include "engine/support/AppLogger.h"

#include <mutex>

namespace korvane {

// Logs the host description once per process, however many loads start together.
class SystemInfoReporter {
public:
    static SystemInfoReporter &shared();

    // Logs info "Host environment: {summary}" through `logger` the first time it is
    // called; does nothing afterwards.
    void logOnce(const AppLogger &logger);

    bool didLog() const;

private:
    SystemInfoReporter() = default;
    mutable std::mutex mutex_;
    bool didLog_ = false;
};

} // namespace korvane
