// SPDX-License-Identifier: MIT
#include "engine/support/SystemLog.h"

#include <mutex>
#include <string>
#include <sys/stat.h>
#include <syslog.h>

namespace korvane {

namespace {

bool systemLogPresent()
{
    // syslog(3) quietly drops lines when nobody listens on /dev/log; checking once
    // avoids the connection attempt on machines without a journal (containers, CI).
    static const bool present = [] {
        struct stat st { };
        return ::stat("/dev/log", &st) == 0 && S_ISSOCK(st.st_mode);
    }();
    return present;
}

} // namespace

void writeSystemLog(SystemLogPriority priority, std::string_view tag, std::string_view message)
{
    if (!systemLogPresent())
        return;
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const std::string line(message);
    const std::string ident(tag);
    ::openlog(ident.c_str(), LOG_NDELAY, LOG_USER);
    ::syslog(static_cast<int>(priority), "%s", line.c_str());
    ::closelog();
}

} // namespace korvane
