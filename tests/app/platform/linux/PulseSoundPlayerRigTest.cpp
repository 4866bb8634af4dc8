// SPDX-License-Identifier: MIT
// The cue sounds reach the audio server's default output.
#include "app/platform/linux/PulseSoundPlayer.h"
#include "fakes/MainLoopWait.h"
#include "support/TempDir.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

using namespace pallex;
using namespace pallex::test;
using namespace std::chrono_literals;

TEST(PulseSoundPlayerRigTest, CuesAreBuiltInAndPlayedOnTheDefaultOutput)
{
    // PULSE_SERVER points the test at the rig's audio server. Without it the test stops here,
    // before touching any other server.
    ASSERT_TRUE(std::getenv("PULSE_SERVER")) << "run under scripts/rig.sh";
    for (const char *name : { "Pop", "Blow" }) {
        // The cues are read from Qt's resource system (":/"), so they come from the binary, not
        // from the disk.
        QFile file(QStringLiteral(":/sounds/%1.wav").arg(QLatin1String(name)));
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << name;
        const auto clip = PulseSoundPlayer::decode(file.readAll());
        ASSERT_TRUE(clip) << name;
        EXPECT_EQ(clip->sampleRate, 44100);
        EXPECT_EQ(clip->channels, 1);
        // More than 44100 / 20 = 2205 samples means each cue lasts over 50 ms at 44100 Hz.
        EXPECT_GT(clip->samples.size(), 44100u / 20) << name;
    }

    // Listen to the default output (the rig's sink "speaker") while the cues play.
    TempDir dir;
    const auto raw = dir / "heard.raw";
    QProcess listener;
    listener.setStandardOutputFile(QString::fromStdString(raw.string()));
    // parec records the "speaker" sink's monitor as raw mono signed 16-bit little-endian at 44100
    // Hz into the file, so the bytes can be read straight back as samples.
    listener.start(QStringLiteral("parec"),
        { QStringLiteral("--device=speaker.monitor"), QStringLiteral("--format=s16le"),
            QStringLiteral("--rate=44100"), QStringLiteral("--channels=1"), QStringLiteral("--raw") });
    ASSERT_TRUE(listener.waitForStarted());
    // Gives the recorder time to connect, so the start of the first cue is not missed.
    spinFor(300ms);
    PulseSoundPlayer player;
    // A name with no cue must play nothing and must not disturb the two cues that follow.
    player.play(QStringLiteral("Unknown")); // nothing
    player.play(QStringLiteral("Pop"));
    spinFor(200ms);
    player.play(QStringLiteral("Blow"));
    spinFor(800ms);
    listener.terminate();
    listener.waitForFinished();

    const std::string bytes = readFile(raw);
    // More than 44100 bytes is over 22050 samples, that is half a second of recording.
    ASSERT_GT(bytes.size(), 44100u);
    int loud = 0;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        // Joins each byte pair low byte first. For example, 0x18 then 0xFC gives 0xFC18, which as
        // int16 is -1000.
        const auto sample = static_cast<std::int16_t>(
            static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
        // std::abs promotes the int16 to int, so even -32768 counts as loud.
        loud += std::abs(sample) > 1000;
    }
    // 2000 loud samples is about 45 ms of clearly audible sound at 44100 Hz.
    EXPECT_GT(loud, 2000) << "the cues were not heard on the default output";
}
