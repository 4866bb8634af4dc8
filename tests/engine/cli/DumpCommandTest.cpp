// SPDX-License-Identifier: MIT
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <sys/wait.h>

using pallex::test::TempDir;

namespace {

// A 16-bit PCM WAV of `frames` silent frames.
std::string wav(int sampleRate, int channels, int frames)
{
    // Each lambda writes its value in little-endian order, one low byte per char, so u32(36) gives
    // the bytes 36, 0, 0, 0 and u16(1) gives 1, 0.
    auto u32 = [](uint32_t v) { return std::string { char(v), char(v >> 8), char(v >> 16), char(v >> 24) }; };
    auto u16 = [](uint16_t v) { return std::string { char(v), char(v >> 8) }; };
    // Payload bytes at two bytes per sample, e.g. the stereo file below has 16000 frames × 2
    // channels × 2 = 64000 bytes.
    const uint32_t data = static_cast<uint32_t>(frames * channels * 2);
    // The RIFF size counts all bytes after its own 8-byte header: 36 for "WAVE", the 16-byte fmt
    // body and the chunk headers, plus the payload. The byte rate is sampleRate × channels × 2 and
    // the block align is channels × 2.
    return "RIFF" + u32(36 + data) + "WAVEfmt " + u32(16) + u16(1) + u16(channels) + u32(sampleRate)
        + u32(sampleRate * channels * 2) + u16(channels * 2) + u16(16) + "data" + u32(data)
        + std::string(data, '\0');
}

struct CliRun {
    int exitCode;
    std::string output;
};

CliRun korvane(const std::string &arguments)
{
    CliRun run { -1, {} };
    // Standard error is merged into the pipe, so a message the tool prints on either stream shows
    // up in output.
    FILE *pipe = ::popen((std::string(KORVANE_CLI) + " " + arguments + " 2>&1").c_str(), "r");
    if (!pipe)
        return run;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        run.output += buffer;
    const int status = ::pclose(pipe);
    // exitCode stays -1 when popen fails or when the process ends by a signal.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

} // namespace

TEST(DumpCommand, ReportsBadUsageAndUnusableInputs)
{
    TempDir dir;
    pallex::test::writeFile(dir / "stereo.wav", wav(16000, 2, 16000));
    // 240001 frames is one more than the 240000 that the expected message names.
    pallex::test::writeFile(dir / "long.wav", wav(16000, 1, 240001));
    pallex::test::writeFile(dir / "ok.wav", wav(16000, 1, 16000));
    const std::string out = " --out '" + (dir / "out").string() + "'";
    const std::string models = " --models '" + (dir / "models").string() + "'";

    const struct {
        std::string arguments;
        int exitCode;
        const char *message;
    } cases[] = {
        { "dump", 2, "error: --models, --wav and --out are required" },
        { "dump --frobnicate" + out, 2, "unexpected argument '--frobnicate'" },
        { "dump" + models + out + " --wav '" + (dir / "stereo.wav").string() + "'", 1,
            "16000 Hz mono is expected" },
        { "dump" + models + out + " --wav '" + (dir / "long.wav").string() + "'", 1,
            "more than one window of 240000" },
        { "dump" + models + out + " --wav '" + (dir / "ok.wav").string() + "'", 1,
            "error: Missing coremldata.bin in model folder" },
    };
    // Each case checks the exit code and looks for its message anywhere in the combined output,
    // not only at its start.
    for (const auto &c : cases) {
        const CliRun run = korvane(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.arguments << "\n" << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    }
    EXPECT_EQ(korvane("dump --help").exitCode, 0);
}
