// SPDX-License-Identifier: MIT
#include "engine/support/AppLogger.h"

#include "engine/support/SystemLog.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace korvane {

namespace {

// Only exact lowercase names match. An unset variable or an unknown name both give info.
AppLogger::Level levelFromEnvironment()
{
    const char *value = std::getenv("KORVANE_LOG_LEVEL");
    if (!value)
        return AppLogger::Level::info;
    static constexpr struct {
        const char *name;
        AppLogger::Level level;
    } names[] = { { "debug", AppLogger::Level::debug }, { "info", AppLogger::Level::info },
        { "notice", AppLogger::Level::notice }, { "warning", AppLogger::Level::warning },
        { "error", AppLogger::Level::error }, { "fault", AppLogger::Level::fault } };
    for (const auto &entry : names)
        if (std::strcmp(entry.name, value) == 0)
            return entry.level;
    return AppLogger::Level::info;
}

std::atomic<AppLogger::Level> &systemLevel()
{
    // A function-local static, so the environment is read once, on first use, and initialised
    // safely across threads.
    static std::atomic<AppLogger::Level> level { levelFromEnvironment() };
    return level;
}

// Null means stderr. writeMutex keeps lines from several threads from interleaving on whichever
// stream is set.
std::atomic<std::FILE *> errorStream { nullptr };
std::mutex writeMutex;

SystemLogPriority priorityOf(AppLogger::Level level)
{
    switch (level) {
    case AppLogger::Level::debug:
        return SystemLogPriority::debug;
    case AppLogger::Level::info:
        return SystemLogPriority::info;
    case AppLogger::Level::notice:
        return SystemLogPriority::notice;
    case AppLogger::Level::warning:
        return SystemLogPriority::warning;
    case AppLogger::Level::error:
        return SystemLogPriority::error;
    case AppLogger::Level::fault:
        return SystemLogPriority::fault;
    }
    // Reached only for a value outside the enumerators; it maps to info.
    return SystemLogPriority::info;
}

// Debug, info and notice all print as INFO, though log() sends only warning and above to the
// stream.
const char *labelOf(AppLogger::Level level)
{
    switch (level) {
    case AppLogger::Level::warning:
        return "WARN";
    case AppLogger::Level::error:
        return "ERROR";
    case AppLogger::Level::fault:
        return "FAULT";
    default:
        return "INFO";
    }
}

} // namespace

AppLogger::AppLogger(std::string category)
    : category_(std::move(category))
{
}

void AppLogger::setSystemLogLevel(Level level)
{
    systemLevel().store(level);
}

AppLogger::Level AppLogger::systemLogLevel()
{
    return systemLevel().load();
}

std::FILE *AppLogger::setErrorStream(std::FILE *stream)
{
    // Returns the previous stream so a caller can restore it.
    return errorStream.exchange(stream);
}

std::string AppLogger::formatErrorLine(Level level, std::string_view category, std::string_view message)
{
    using namespace std::chrono;
    const auto now = system_clock::now();
    const std::time_t seconds = system_clock::to_time_t(now);
    // The milliseconds within the current second, so 12:03:04.250 shows ".250".
    const auto millis = duration_cast<milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local {};
    localtime_r(&seconds, &local);
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
        static_cast<int>(millis));
    std::string line;
    line.reserve(message.size() + category.size() + 40);
    line.append("[").append(stamp).append("] [").append(labelOf(level)).append("] [Korvane.");
    line.append(category).append("] ").append(message);
    return line;
}

void AppLogger::log(Level level, std::string_view message) const
{
    // The system log follows the level set at runtime, compared by the enum's order.
    if (level >= systemLogLevel()) {
        std::string tag("Korvane.");
        tag.append(category_);
        writeSystemLog(priorityOf(level), tag, message);
    }
    // The stream ignores that setting and always receives warning, error and fault.
    if (level < Level::warning)
        return;

    const std::string line = formatErrorLine(level, category_, message) + "\n";
    std::FILE *stream = errorStream.load();
    if (!stream)
        stream = stderr;
    std::lock_guard lock(writeMutex);
    // A short write or a failed flush is reported on stdout with the errno text.
    if (std::fwrite(line.data(), 1, line.size(), stream) != line.size() || std::fflush(stream) != 0) {
        const int code = errno;
        std::printf("Failed to write to stderr: %s\n", std::strerror(code));
        std::fflush(stdout);
    }
}

} // namespace korvane
