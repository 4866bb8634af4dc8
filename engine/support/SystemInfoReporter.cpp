// SPDX-License-Identifier: MIT
#include "engine/support/SystemInfoReporter.h"

#include "engine/support/SystemInfo.h"

namespace korvane {

SystemInfoReporter &SystemInfoReporter::shared()
{
    static SystemInfoReporter reporter;
    return reporter;
}

void SystemInfoReporter::logOnce(const AppLogger &logger)
{
    // The flag is set and the line written while the lock is held, so a concurrent caller waits
    // for the first to finish and then returns without logging.
    std::lock_guard lock(mutex_);
    if (didLog_) {
        return;
    }
    didLog_ = true;
    logger.info("Host environment: " + SystemInfo::summary());
}

bool SystemInfoReporter::didLog() const
{
    std::lock_guard lock(mutex_);
    return didLog_;
}

} // namespace korvane
