// SPDX-License-Identifier: MIT
#include "app/support/Log.h"

#include "engine/support/SystemLog.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

namespace pallex {

// Each alternative gets its own text: a bool becomes "true" or "false", a string is copied as it
// is, a double goes through %g (0.5 gives "0.5", 1e20 gives "1e+20"), and both integer kinds go
// through std::to_string.
std::string LogArg::text() const
{
    return std::visit(
        [](const auto &v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, bool>)
                return v ? "true" : "false";
            else if constexpr (std::is_same_v<V, std::string>)
                return v;
            else if constexpr (std::is_same_v<V, double>) {
                char buffer[64];
                std::snprintf(buffer, sizeof buffer, "%g", v);
                return buffer;
            } else
                return std::to_string(v);
        },
        value_);
}

// A text argument reads as 0 and a bool as 1 or 0. A double is truncated toward zero, so 3.7 gives
// 3. An unsigned value above the signed range wraps to a negative number.
long long LogArg::asSigned() const
{
    return std::visit(
        [](const auto &v) -> long long {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>)
                return 0;
            else
                return static_cast<long long>(v);
        },
        value_);
}

// The value goes through asSigned, so a signed -1 prints as 18446744073709551615 under %u and
// ffffffffffffffff under %x. Unsigned values come back unchanged after both conversions.
unsigned long long LogArg::asUnsigned() const
{
    return static_cast<unsigned long long>(asSigned());
}

double LogArg::asDouble() const
{
    return std::visit(
        [](const auto &v) -> double {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, std::string>)
                return 0.0;
            else
                return static_cast<double>(v);
        },
        value_);
}

namespace Log {

namespace {

// The mutex guards only currentSink. writeLine copies the sink under the lock and calls it after
// releasing it, so a sink may log or call setSink without deadlocking.
std::mutex sinkMutex;
Sink currentSink;

std::atomic<bool> &debugLevel()
{
    // The function-local static is initialised once, on first use, so PALLEX_DEBUG is read only
    // once. Only the exact text "1" turns debug on; "true" or "01" leave it off. setDebugEnabled
    // overrides it afterwards.
    static std::atomic<bool> enabled { [] {
        const char *value = std::getenv("PALLEX_DEBUG");
        return value && std::string_view(value) == "1";
    }() };
    return enabled;
}

void writeLine(Channel channel, const std::string &line)
{
    Sink sink;
    {
        std::lock_guard lock(sinkMutex);
        sink = currentSink;
    }
    if (sink) {
        sink(channel, line);
        return;
    }
    // With no sink, each line is flushed at once. The system channel goes both to standard error
    // and to the system log, at notice priority under "Pallex".
    if (channel == Channel::standardOutput) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    } else {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
        korvane::writeSystemLog(korvane::SystemLogPriority::notice, "Pallex", line);
    }
}

} // namespace

void print(std::string_view line)
{
    writeLine(Channel::standardOutput, std::string(line));
}

void systemLine(const std::string &line)
{
    writeLine(Channel::systemLog, line);
}

bool isDebugEnabled()
{
    return debugLevel().load(std::memory_order_relaxed);
}

void setDebugEnabled(bool enabled)
{
    debugLevel().store(enabled, std::memory_order_relaxed);
}

void debugPrint(std::string_view line)
{
    if (isDebugEnabled())
        writeLine(Channel::standardOutput, std::string(line));
}

Sink setSink(Sink sink)
{
    std::lock_guard lock(sinkMutex);
    return std::exchange(currentSink, std::move(sink));
}

namespace {
std::atomic<bool> transcriptsShown { false };
}

bool showsTranscripts()
{
    return transcriptsShown.load(std::memory_order_relaxed);
}

void setShowsTranscripts(bool shows)
{
    transcriptsShown.store(shows, std::memory_order_relaxed);
}

std::string format(std::string_view pattern, std::initializer_list<LogArg> args)
{
    std::string out;
    // The buffer reserves room for the pattern plus a guess of 16 characters per argument.
    out.reserve(pattern.size() + 16 * args.size());
    auto next = args.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        // %[flags][width][.precision][length]conversion
        std::size_t j = i + 1;
        std::string spec = "%";
        // Flags, then width and precision digits, are kept in spec. Length modifiers are dropped
        // because each case below supplies its own "ll" or none. For example, "%08.3lf" gives spec
        // "%08.3" with conversion 'f'.
        while (j < pattern.size() && std::string_view("-+ #0").find(pattern[j]) != std::string_view::npos)
            spec.push_back(pattern[j++]);
        while (
            j < pattern.size() && (std::isdigit(static_cast<unsigned char>(pattern[j])) || pattern[j] == '.'))
            spec.push_back(pattern[j++]);
        while (j < pattern.size() && std::string_view("hlqjzt").find(pattern[j]) != std::string_view::npos)
            ++j; // the argument carries its own width
        // A '%' that is never followed by a conversion is copied as it stands, so "50%" stays
        // "50%".
        if (j >= pattern.size()) {
            out.append(pattern.substr(i));
            break;
        }
        const char conversion = pattern[j];
        // Setting i to j means the loop's ++i resumes just past the conversion character.
        i = j;
        if (conversion == '%') {
            out.push_back('%');
            continue;
        }
        // When there are fewer arguments than placeholders, "(missing)" is written for each extra
        // placeholder. Surplus arguments are ignored.
        if (next == args.end()) {
            out.append("(missing)");
            continue;
        }
        const LogArg &arg = *next++;
        char buffer[128];
        switch (conversion) {
        case 'd':
        case 'i':
            // "%5d" with 42 becomes the pattern "%5lld" and writes "   42".
            std::snprintf(buffer, sizeof buffer, (spec + "lld").c_str(), arg.asSigned());
            out.append(buffer);
            break;
        case 'u':
        case 'x':
        case 'X':
        case 'o':
            std::snprintf(buffer, sizeof buffer, (spec + "ll" + conversion).c_str(), arg.asUnsigned());
            out.append(buffer);
            break;
        case 'c':
            // %c writes only the low byte of the value.
            out.push_back(static_cast<char>(arg.asSigned()));
            break;
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
            std::snprintf(buffer, sizeof buffer, (spec + conversion).c_str(), arg.asDouble());
            out.append(buffer);
            break;
        // Width and precision are not applied here, so "%10s" writes the text without padding.
        default: // %s and anything else: the argument's text
            out.append(arg.text());
            break;
        }
    }
    return out;
}

} // namespace Log

} // namespace pallex
