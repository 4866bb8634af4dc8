// SPDX-License-Identifier: MIT
#include "app/support/Log.h"

#include <gtest/gtest.h>

using namespace pallex;

// Each case pairs the expected text with the output of Log::format, which takes a printf-style
// pattern and a brace list of arguments. Bools print as "true" or "false" under %s but as 1 under
// %d. A doubled percent sign prints one percent sign, so "%%zu" prints "%zu" literally. A
// placeholder with no argument prints "(missing)". The length modifiers l, ll and z, width and
// zero padding, and %x versus %X are also covered.
TEST(LogTest, FormatsPrintfPlaceholdersAndBools)
{
    struct Case {
        std::string expected;
        std::string actual;
    };
    const Case cases[] = {
        { "[Pallex] id 42", Log::format("[Pallex] id %d", { 42 }) },
        { "flags 0x80040", Log::format("flags 0x%llX", { 0x80040ULL }) },
        { "hex ff / FF", Log::format("hex %x / %X", { 255, 255 }) },
        { "held true, idle false", Log::format("held %s, idle %s", { true, false }) },
        { "bool as number 1", Log::format("bool as number %d", { true }) },
        { "name \"Mic\" at 2.50 ms", Log::format("name \"%s\" at %.2f ms", { "Mic", 2.5 }) },
        { "padded [  7] [007]", Log::format("padded [%3d] [%03d]", { 7, 7 }) },
        { "100% sure", Log::format("100%% sure", {}) },
        { "size %zu -> 12", Log::format("size %%zu -> %zu", { 12UL }) },
        { "missing (missing)", Log::format("missing %s", {}) },
        { "unicode ✓ ok", Log::format("unicode %s ok", { QStringLiteral("✓") }) },
        { "negative -5 long -6", Log::format("negative %ld long %lld", { -5L, -6LL }) },
    };
    // Every actual string is built when the table is built, so all the formatting runs before the
    // first comparison.
    for (const auto &c : cases)
        EXPECT_EQ(c.actual, c.expected);
}

// setSink installs a callback that receives every emitted line with its channel. print sends text
// as given to standardOutput, and system formats its arguments like format and sends the result to
// systemLog.
TEST(LogTest, ChannelsReachTheSink)
{
    std::vector<std::pair<Log::Channel, std::string>> lines;
    Log::setSink([&](Log::Channel channel, const std::string &line) { lines.emplace_back(channel, line); });
    Log::print("[Pallex] printed");
    Log::system("[Pallex] logged %s", true);
    // The sink is cleared before the asserts, because the lambda holds a reference to the local
    // vector. A sink left installed after the test would write into a destroyed object.
    Log::setSink({});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], std::make_pair(Log::Channel::standardOutput, std::string("[Pallex] printed")));
    EXPECT_EQ(lines[1], std::make_pair(Log::Channel::systemLog, std::string("[Pallex] logged true")));
}

TEST(LogTest, DebugLinesAreWrittenOnlyAtTheDebugLevel)
{
    // The debug flag is process-wide, so its value is saved here and restored below for any test
    // that runs later.
    const bool was = Log::isDebugEnabled();
    std::vector<std::pair<Log::Channel, std::string>> lines;
    Log::setSink([&](Log::Channel channel, const std::string &line) { lines.emplace_back(channel, line); });
    Log::setDebugEnabled(false);
    Log::debug("[Pallex] step %d", 1);
    Log::debugPrint("[Pallex] printed step");
    // With debug off, neither debug (the systemLog variant) nor debugPrint (the standardOutput
    // variant) reaches the sink.
    EXPECT_TRUE(lines.empty());

    Log::setDebugEnabled(true);
    Log::debug("[Pallex] step %d", 2);
    Log::debugPrint("[Pallex] printed step");
    Log::setSink({});
    Log::setDebugEnabled(was);
    // With debug on, each call produces one line on its own channel, in call order.
    const std::vector<std::pair<Log::Channel, std::string>> expected
        = { { Log::Channel::systemLog, "[Pallex] step 2" },
              { Log::Channel::standardOutput, "[Pallex] printed step" } };
    EXPECT_EQ(lines, expected);
}
