// SPDX-License-Identifier: MIT
#include "engine/support/AppLogger.h"

#include <gtest/gtest.h>
#include <regex>

using korvane::AppLogger;

namespace {

// Points the logger's error stream at a temporary file for the body. The previous stream is
// restored before reading, so later errors go where they did before.
std::string captureErrors(const std::function<void()> &body)
{
    std::FILE *file = std::tmpfile();
    std::FILE *previous = AppLogger::setErrorStream(file);
    body();
    AppLogger::setErrorStream(previous);
    // Writing left the position at the end of the file; rewinding lets fgets read from the start.
    std::rewind(file);
    std::string out;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, file))
        out += buffer;
    std::fclose(file);
    return out;
}

} // namespace

// Debug, info and notice must print nothing. The regex must match the whole output, so exactly
// three lines may appear, each with a millisecond timestamp, a level tag and the Korvane. prefix
// before the logger's name.
TEST(AppLoggerTest, WarningsAndAboveReachStandardErrorInTheFixedFormat)
{
    AppLogger logger("ASR");
    const std::string out = captureErrors([&] {
        logger.debug("quiet");
        logger.info("quiet");
        logger.notice("quiet");
        logger.warning("first load failed");
        logger.error("broken");
        logger.fault("worse");
    });
    const std::regex expected(R"(\[\d\d:\d\d:\d\d\.\d\d\d\] \[WARN\] \[Korvane\.ASR\] first load failed
\[\d\d:\d\d:\d\d\.\d\d\d\] \[ERROR\] \[Korvane\.ASR\] broken
\[\d\d:\d\d:\d\d\.\d\d\d\] \[FAULT\] \[Korvane\.ASR\] worse
)");
    EXPECT_TRUE(std::regex_match(out, expected)) << out;
}

TEST(AppLoggerTest, UnwritableStandardErrorFallsBackToStandardOutput)
{
    AppLogger logger("TDT");
    // A stream opened for reading fails every write, which stands for an unwritable standard
    // error.
    std::FILE *readOnly = std::fopen("/dev/null", "r");
    ASSERT_NE(readOnly, nullptr);
    testing::internal::CaptureStdout();
    std::FILE *previous = AppLogger::setErrorStream(readOnly);
    logger.error("lost");
    AppLogger::setErrorStream(previous);
    const std::string out = testing::internal::GetCapturedStdout();
    std::fclose(readOnly);
    // rfind with a start position of 0 checks that the output begins with the fallback prefix.
    EXPECT_EQ(out.rfind("Failed to write to stderr: ", 0), 0u) << out;
}
