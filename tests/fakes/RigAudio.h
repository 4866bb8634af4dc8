// SPDX-License-Identifier: MIT
#pragma once

#include <QProcess>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pallex::test {

// The fixture of the tests that need the rig's private audio server and its virtual
// microphone (scripts/rig.sh): each test fails at once when run outside the rig.
class AudioRigTest : public ::testing::Test {
public:
    // The sink that feeds the virtual microphone.
    static std::string micSink();
    // The virtual microphone, the server's default source.
    static std::string mic();

protected:
    void SetUp() override;
};

// A shell command's standard output, without the trailing line breaks and spaces.
std::string commandOutput(const std::string &command);
// Runs a shell command; true when it exits with 0.
bool runCommand(const std::string &command);
// Plays a file into the virtual microphone; the process runs until the sound ends.
std::unique_ptr<QProcess> feedMicrophone(const std::filesystem::path &wav);
// Runs the main loop until the process ends, and checks that it succeeded.
void waitForProcess(QProcess &process);

// A sound file's format and its 16-bit samples (interleaved); no samples when it
// cannot be read.
struct Wav {
    SF_INFO info {};
    std::vector<short> samples;
};
Wav readWav(const std::filesystem::path &file);

// The power of one frequency in `count` samples from `begin` at 44.1 kHz (Goertzel).
double tonePower(const std::vector<short> &samples, std::size_t begin, std::size_t count, double frequency);

} // namespace pallex::test
