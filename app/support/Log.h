// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace pallex {

// One argument of a log line: a number, a text or a bool, as printf-style
// placeholders take them.
class LogArg {
public:
    LogArg(bool v)
        : value_(v)
    {
    }
    LogArg(int v)
        : value_(static_cast<long long>(v))
    {
    }
    LogArg(long v)
        : value_(static_cast<long long>(v))
    {
    }
    LogArg(long long v)
        : value_(v)
    {
    }
    LogArg(unsigned v)
        : value_(static_cast<unsigned long long>(v))
    {
    }
    LogArg(unsigned long v)
        : value_(static_cast<unsigned long long>(v))
    {
    }
    LogArg(unsigned long long v)
        : value_(v)
    {
    }
    LogArg(unsigned short v)
        : value_(static_cast<unsigned long long>(v))
    {
    }
    LogArg(double v)
        : value_(v)
    {
    }
    LogArg(float v)
        : value_(static_cast<double>(v))
    {
    }
    LogArg(const char *v)
        : value_(std::string(v ? v : "(null)"))
    {
    }
    LogArg(std::string v)
        : value_(std::move(v))
    {
    }
    LogArg(std::string_view v)
        : value_(std::string(v))
    {
    }
    LogArg(const QString &v)
        : value_(v.toStdString())
    {
    }
    LogArg(const QByteArray &v)
        : value_(v.toStdString())
    {
    }

    // The argument as text, the way %s writes it: bools as "true"/"false".
    std::string text() const;
    long long asSigned() const;
    unsigned long long asUnsigned() const;
    double asDouble() const;

private:
    std::variant<bool, long long, unsigned long long, double, std::string> value_;
};

// The application's log. Every line starts with "[Pallex] " (callers write it).
//  - print(): a printed line on standard output.
//  - system(): the system log: printf-style placeholders (%d, %ld, %lld, %u, %llX, %x,
//    %f, %.2f, %s, %%) filled from the arguments, a bool written "true"/"false" where
//    its text is asked for; the line goes to standard error and to the journal where
//    one is present.
//  - debugPrint() and debug(): print() and system() at the debug level, for the
//    step-by-step lines of a bug hunt: written only while the debug level is on
//    (PALLEX_DEBUG=1 in the environment, or pallex --verbose).
namespace Log {

// Whether debug lines are written. Starts as PALLEX_DEBUG=1 says.
bool isDebugEnabled();
void setDebugEnabled(bool enabled);

enum class Channel { standardOutput, systemLog };

void print(std::string_view line);
inline void print(const char *line)
{
    print(std::string_view(line));
}
inline void print(const std::string &line)
{
    print(std::string_view(line));
}
inline void print(const QString &line)
{
    print(line.toStdString());
}

std::string format(std::string_view pattern, std::initializer_list<LogArg> args);

void systemLine(const std::string &line);

template <class... Args> void system(std::string_view pattern, const Args &...args)
{
    systemLine(format(pattern, { LogArg(args)... }));
}

void debugPrint(std::string_view line);
inline void debugPrint(const char *line)
{
    debugPrint(std::string_view(line));
}
inline void debugPrint(const std::string &line)
{
    debugPrint(std::string_view(line));
}
inline void debugPrint(const QString &line)
{
    if (isDebugEnabled())
        debugPrint(line.toStdString());
}

template <class... Args> void debug(std::string_view pattern, const Args &...args)
{
    if (isDebugEnabled())
        systemLine(format(pattern, { LogArg(args)... }));
}

// Tests capture the lines here instead of the terminal; an empty function restores
// the terminal. Returns the previous sink.
using Sink = std::function<void(Channel, const std::string &)>;
Sink setSink(Sink sink);

// Whether log lines may carry transcript text (the preference "logTranscripts"); off by
// default, so that dictated words never reach the journal. Any thread.
bool showsTranscripts();
void setShowsTranscripts(bool shows);

} // namespace Log

} // namespace pallex
