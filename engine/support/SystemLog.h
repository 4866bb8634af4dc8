// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

namespace korvane {

// Priorities of the system log, in the order of syslog(3).
enum class SystemLogPriority { fault = 2, error = 3, warning = 4, notice = 5, info = 6, debug = 7 };

// Sends one line to the system log (the journal, through syslog's socket) where one
// is present; does nothing where none is. Never writes to the terminal.
void writeSystemLog(SystemLogPriority priority, std::string_view tag, std::string_view message);

} // namespace korvane
