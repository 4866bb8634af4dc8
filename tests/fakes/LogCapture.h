// SPDX-License-Identifier: MIT
#pragma once

#include "app/support/Log.h"

#include <algorithm>
#include <string>
#include <vector>

namespace pallex::test {

// Collects the application's log lines, the debug level's included, while it exists.
struct LogCapture {
    struct Line {
        Log::Channel channel;
        std::string text;
    };
    std::vector<Line> lines;
    bool wasDebugEnabled = Log::isDebugEnabled();

    LogCapture()
    {
        Log::setDebugEnabled(true);
        Log::setSink([this](Log::Channel channel, const std::string &line) {
            lines.push_back({ channel, line });
        });
    }
    ~LogCapture()
    {
        Log::setSink({});
        Log::setDebugEnabled(wasDebugEnabled);
    }

    // The number of lines equal to `text` on the channel.
    int count(Log::Channel channel, const std::string &text) const
    {
        return static_cast<int>(std::count_if(lines.begin(), lines.end(),
            [&](const Line &line) { return line.channel == channel && line.text == text; }));
    }
    bool printed(const std::string &text) const { return count(Log::Channel::standardOutput, text) > 0; }
    bool logged(const std::string &text) const { return count(Log::Channel::systemLog, text) > 0; }
    // Every line's text, in order.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> result;
        for (const auto &line : lines)
            result.push_back(line.text);
        return result;
    }
};

} // namespace pallex::test
