// SPDX-License-Identifier: MIT
#include "fakes/RigAudio.h"

#include "fakes/MainLoopWait.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

namespace pallex::test {

// An ASSERT in SetUp ends the test before its body runs.
void AudioRigTest::SetUp()
{
    ASSERT_TRUE(
        std::getenv("PULSE_SERVER") && std::getenv("PALLEX_RIG_MIC_SINK") && std::getenv("PALLEX_RIG_MIC"))
        << "run under scripts/rig.sh";
}

std::string AudioRigTest::micSink()
{
    const char *sink = std::getenv("PALLEX_RIG_MIC_SINK");
    return sink ? sink : "";
}

std::string AudioRigTest::mic()
{
    const char *source = std::getenv("PALLEX_RIG_MIC");
    return source ? source : "";
}

std::string commandOutput(const std::string &command)
{
    std::string text;
    // If popen fails the result is an empty string; a command that runs but fails still returns
    // whatever it printed.
    if (FILE *pipe = popen(command.c_str(), "r")) {
        std::array<char, 256> buffer {};
        while (fgets(buffer.data(), buffer.size(), pipe))
            text += buffer.data();
        pclose(pipe);
    }
    // Only trailing newlines and spaces are trimmed; tabs and leading whitespace stay.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

bool runCommand(const std::string &command)
{
    // std::system returns a wait status, which is non-zero for a non-zero exit, a signal, or a
    // shell that could not run.
    return std::system(command.c_str()) == 0;
}

std::unique_ptr<QProcess> feedMicrophone(const std::filesystem::path &wav)
{
    auto process = std::make_unique<QProcess>();
    process->start(QStringLiteral("paplay"),
        { QStringLiteral("--device=") + QString::fromStdString(AudioRigTest::micSink()),
            QString::fromStdString(wav.string()) });
    // The process is returned even when it failed to start; the failed expectation marks the test.
    EXPECT_TRUE(process->waitForStarted());
    return process;
}

void waitForProcess(QProcess &process)
{
    // The exit code is checked even after a 30-second timeout.
    EXPECT_TRUE(waitUntil([&] { return process.state() == QProcess::NotRunning; }, std::chrono::seconds(30)));
    EXPECT_EQ(process.exitCode(), 0);
}

Wav readWav(const std::filesystem::path &file)
{
    Wav wav;
    SNDFILE *sound = sf_open(file.c_str(), SFM_READ, &wav.info);
    if (!sound)
        return wav;
    // Interleaved: 44100 frames of stereo take 88200 shorts.
    wav.samples.resize(static_cast<std::size_t>(wav.info.frames * wav.info.channels));
    // libsndfile converts any sample format to 16 bit here. The count read is not checked, so a
    // short read leaves zeros at the end.
    sf_readf_short(sound, wav.samples.data(), wav.info.frames);
    sf_close(sound);
    return wav;
}

double tonePower(const std::vector<short> &samples, std::size_t begin, std::size_t count, double frequency)
{
    // The rate is fixed at 44.1 kHz whatever the file says. For 1000 Hz, w = 2π·1000/44100 ≈
    // 0.1425 rad and coefficient ≈ 1.9797.
    const double w = 2.0 * std::numbers::pi * frequency / 44100.0;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = begin; i < begin + count && i < samples.size(); ++i) {
        // Samples are scaled to [-1, 1) before the Goertzel recurrence.
        const double s0 = samples[i] / 32768.0 + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // The squared Goertzel magnitude divided by count², so a full-scale sine at the frequency
    // gives about 0.25. It is divided by count even when the samples ran out before count.
    return (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / double(count * count);
}

} // namespace pallex::test
