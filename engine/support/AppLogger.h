// SPDX-License-Identifier: MIT
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace korvane {

// The engine's logger. Each component holds one with its category ("ASR", "TDT",
// "AsrModels", ...). debug, info and notice go to the system log only, when the level
// is enabled; warning, error and fault also go to standard error as
//   [HH:mm:ss.SSS] [WARN|ERROR|FAULT] [Korvane.{category}] {message}
class AppLogger {
public:
    enum class Level { debug, info, notice, warning, error, fault };

    static constexpr std::string_view subsystem = "com.oakhollow";

    explicit AppLogger(std::string category);

    const std::string &category() const { return category_; }

    void debug(std::string_view message) const { log(Level::debug, message); }
    void info(std::string_view message) const { log(Level::info, message); }
    void notice(std::string_view message) const { log(Level::notice, message); }
    void warning(std::string_view message) const { log(Level::warning, message); }
    void error(std::string_view message) const { log(Level::error, message); }
    void fault(std::string_view message) const { log(Level::fault, message); }

    void log(Level level, std::string_view message) const;

    // The lowest level that reaches the system log (default info; KORVANE_LOG_LEVEL
    // = debug|info|notice|warning|error|fault overrides it at start).
    static void setSystemLogLevel(Level level);
    static Level systemLogLevel();

    // Where warning and above are written; standard error unless a test redirects it.
    // Returns the previous stream.
    static std::FILE *setErrorStream(std::FILE *stream);

    // The standard-error line for a message, with the current local time.
    static std::string formatErrorLine(Level level, std::string_view category, std::string_view message);

private:
    std::string category_;
};

} // namespace korvane
