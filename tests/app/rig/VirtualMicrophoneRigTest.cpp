// SPDX-License-Identifier: MIT
// The test rig itself: what is played into the virtual microphone's feed sink comes
// back when the microphone (the audio server's default source) is recorded.
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <vector>

namespace {

double goertzelPower(
    const std::vector<int16_t> &samples, std::size_t begin, std::size_t count, double frequency, double rate)
{
    const double w = 2.0 * std::numbers::pi * frequency / rate;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (std::size_t i = begin; i < begin + count; ++i) {
        const double s0 = samples[i] / 32768.0 + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / double(count * count);
}

} // namespace

TEST(VirtualMicrophoneRigTest, RecordingTheMicrophoneFindsTheFedTone)
{
    const char *sink = std::getenv("PALLEX_RIG_MIC_SINK");
    const char *mic = std::getenv("PALLEX_RIG_MIC");
    ASSERT_TRUE(sink && mic && std::getenv("PULSE_SERVER")) << "run under scripts/rig.sh";

    pallex::test::TempDir dir;
    const std::string tone = (dir / "tone.wav").string();
    const std::string raw = (dir / "recorded.raw").string();
    // The recorder runs in the background while the tone is played into the feed sink.
    const auto script = dir / "record.sh";
    pallex::test::writeFile(script,
        "set -e\n"
        "sox -n -r 44100 -c 1 -b 16 -e signed-integer \"$1\" synth 1.0 sine 1000 vol 0.5\n"
        "parec --device=\"$3\" --format=s16le --rate=44100 --channels=1 --raw > \"$2\" &\n"
        "recorder=$!\n"
        "sleep 0.4\n"
        "paplay --device=\"$4\" \"$1\"\n"
        "sleep 0.4\n"
        "kill $recorder\n"
        "wait $recorder || true\n");
    const std::string command
        = "bash '" + script.string() + "' '" + tone + "' '" + raw + "' '" + mic + "' '" + sink + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);

    const std::string bytes = pallex::test::readFile(raw);
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    ASSERT_GT(samples.size(), 44100u) << "the recording is shorter than the tone";

    // Find the loudest 100 ms block: it must be the 1 kHz tone, well above silence and
    // well above a neighbouring frequency.
    const std::size_t block = 4410;
    double bestTone = 0, bestOther = 0;
    for (std::size_t start = 0; start + block <= samples.size(); start += block) {
        const double tonePower = goertzelPower(samples, start, block, 1000, 44100);
        if (tonePower > bestTone) {
            bestTone = tonePower;
            bestOther = goertzelPower(samples, start, block, 2500, 44100);
        }
    }
    EXPECT_GT(bestTone, 0.01) << "no tone in the recording";
    EXPECT_GT(bestTone, 1000 * bestOther) << "the tone is not clean";
}
