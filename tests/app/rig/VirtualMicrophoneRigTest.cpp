// SPDX-License-Identifier: MIT
// The test rig itself: what is played into the virtual microphone's feed sink comes
// back when the microphone (the audio server's default source) is recorded.
#include "fakes/RigAudio.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

using namespace pallex::test;

class VirtualMicrophoneRigTest : public AudioRigTest { };

TEST_F(VirtualMicrophoneRigTest, RecordingTheMicrophoneFindsTheFedTone)
{
    TempDir dir;
    const std::string tone = (dir / "tone.wav").string();
    const std::string raw = (dir / "recorded.raw").string();
    // The recorder runs in the background while the tone is played into the feed sink.
    const auto script = dir / "record.sh";
    writeFile(script,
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
        = "bash '" + script.string() + "' '" + tone + "' '" + raw + "' '" + mic() + "' '" + micSink() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);

    const std::string bytes = readFile(raw);
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    ASSERT_GT(samples.size(), 44100u) << "the recording is shorter than the tone";

    // Find the loudest 100 ms block: it must be the 1 kHz tone, well above silence and
    // well above a neighbouring frequency.
    const std::size_t block = 4410;
    double bestTone = 0, bestOther = 0;
    for (std::size_t start = 0; start + block <= samples.size(); start += block) {
        const double tonePower = pallex::test::tonePower(samples, start, block, 1000);
        if (tonePower > bestTone) {
            bestTone = tonePower;
            bestOther = pallex::test::tonePower(samples, start, block, 2500);
        }
    }
    EXPECT_GT(bestTone, 0.01) << "no tone in the recording";
    EXPECT_GT(bestTone, 1000 * bestOther) << "the tone is not clean";
}
