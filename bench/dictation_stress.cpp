// SPDX-License-Identifier: MIT
// Dictation after dictation on the test rig, to catch what happens once in a few
// hundred: pallex with the small trained model, a text field of another program with
// the focus, right Alt held through XTest while a short sentence plays into the
// virtual microphone. Each dictation must start recording and end in a paste (or a
// logged failure) within generous limits; the pause between dictations varies, so the
// stop, paste and clipboard restore of one meet the start of the next at many points.
//
//   bash scripts/rig.sh build/bench/dictation_stress [DICTATIONS] [SEED] [RESTART_EVERY] [TARGET]
//
// DICTATIONS defaults to 200. With RESTART_EVERY (default 0: never), pallex is ended
// with SIGTERM and started again after that many dictations, so the first dictations
// after a start come often; it must end within a limit. When pallex stops answering,
// the program prints the stacks of all its threads (gdb, when installed) and pallex's
// last log lines, and exits with 1. TARGET "tk" types into a Tk text widget (wish)
// instead of the Qt test editor.
#include "support/ChildProcess.h"
#include "support/PallexLaunch.h"
#include "support/TempDir.h"
#include "support/X11Desktop.h"

#include <X11/keysym.h>

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using pallex::test::ChildProcess;
using pallex::test::pollUntil;
using pallex::test::runProgram;
using pallex::test::tailOf;

// Limits that only catch a hang: the machine is shared and may be slow.
constexpr auto kStartLimit = 180s;
constexpr auto kRecordingLimit = 60s;
constexpr auto kResultLimit = 120s;
constexpr auto kQuitLimit = 30s;

int fail(const std::string &message, ChildProcess *pallex = nullptr)
{
    std::fprintf(stderr, "dictation_stress: %s\n", message.c_str());
    if (pallex && pallex->isRunning()) {
        std::string stacks;
        if (runProgram({ "gdb", "-batch", "-ex", "thread apply all bt", "-p", std::to_string(pallex->pid()) },
                &stacks)
            == 0)
            std::fprintf(stderr, "--- pallex's threads ---\n%s\n", stacks.c_str());
    }
    if (pallex)
        std::fprintf(stderr, "--- pallex ---\n%s\n", tailOf(pallex->output()).c_str());
    return 1;
}

// The first words of each held-out sentence: about a second of speech each.
std::vector<std::string> shortSentences()
{
    std::vector<std::string> out;
    for (const std::string &line : pallex::test::heldOutSentences()) {
        std::istringstream words(line);
        std::string word, sentence;
        for (int i = 0; i < 4 && words >> word; ++i)
            sentence += (sentence.empty() ? "" : " ") + word;
        if (!sentence.empty())
            out.push_back(sentence);
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    const int dictations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const unsigned seed = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 1u;
    const char *sink = std::getenv("PALLEX_RIG_MIC_SINK");
    if (!sink || !std::getenv("DISPLAY"))
        return fail("run under scripts/rig.sh");
    pallex::test::X11Desktop desktop;
    if (!desktop.isOpen())
        return fail("cannot open the display");

    pallex::test::TempDir dir("pallex-stress");
    const auto environment = pallex::test::pallexX11Environment(dir.path());
    pallex::test::installModel(dir.path(), pallex::test::smallModelFolder());
    // Not a first launch: the popover would open and take the focus.
    {
        std::filesystem::create_directories(dir / "config" / "com.northquill.pallex");
        std::ofstream(dir / "config" / "com.northquill.pallex" / "preferences.json")
            << R"({"hasLaunchedBefore": true})";
    }

    std::vector<std::filesystem::path> speech;
    for (const std::string &sentence : shortSentences()) {
        speech.push_back(dir / ("speech" + std::to_string(speech.size()) + ".wav"));
        if (!pallex::test::speakInto(sentence, dir / "speech.espeak.wav", speech.back()))
            return fail("espeak-ng or sox failed");
    }
    if (speech.empty())
        return fail("no sentences");

    std::unique_ptr<ChildProcess> pallex;
    int starts = 0;
    const auto startPallex = [&] {
        pallex = std::make_unique<ChildProcess>(std::vector<std::string> { PALLEX_APP_BINARY }, environment,
            dir / ("pallex" + std::to_string(++starts) + ".log"));
        // A press during the audio pre-warm is lost (a separate fault).
        std::vector<std::string> lines = pallex::test::kReadyOnX11;
        lines.emplace_back("[Pallex] Audio system pre-warmed");
        return pallex::test::waitForLogLines(*pallex, lines, kStartLimit) && pallex->isRunning();
    };
    if (!startPallex())
        return fail("pallex did not load the model and start its shortcut", pallex.get());
    // The text field: the test editor (Qt), or with TARGET "tk" a Tk text widget.
    const bool isTk = argc > 4 && std::string(argv[4]) == "tk";
    std::vector<std::string> target = { PALLEX_TEST_EDITOR };
    if (isTk) {
        std::ofstream(dir / "field.tcl") << "text .t\npack .t\nupdate\nfocus -force .t\n"
                                            "after 300 {puts {\"ready\"}; flush stdout}\n";
        target = { "wish", (dir / "field.tcl").string() };
    }
    ChildProcess editor(target, environment, dir / "editor.log");
    if (!pollUntil([&] { return editor.output().find("\"ready\"") != std::string::npos; }, 30s))
        return fail("the text field did not get the focus");

    std::mt19937 random(seed);
    std::uniform_int_distribution<int> pause(0, 1200); // ms between dictations
    const int restartEvery = argc > 3 ? std::max(0, std::atoi(argv[3])) : 0;
    int pasted = 0, failed = 0;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < dictations; ++i) {
        const std::size_t offset = pallex->output().size();
        const auto loggedSince
            = [&](const char *line) { return pallex->output().find(line, offset) != std::string::npos; };
        if (!desktop.pressKey(XK_Alt_R))
            return fail("XTest failed", pallex.get());
        const bool recording = pollUntil(
            [&] {
                return !pallex->isRunning() || loggedSince("Recording started successfully")
                    || loggedSince("Failed to start recording");
            },
            kRecordingLimit);
        if (!pallex->isRunning())
            return fail("pallex ended in dictation " + std::to_string(i + 1), pallex.get());
        if (!recording) {
            desktop.releaseKey(XK_Alt_R);
            return fail("dictation " + std::to_string(i + 1) + " did not start recording", pallex.get());
        }
        runProgram({ "paplay", std::string("--device=") + sink, speech[i % speech.size()].string() });
        desktop.releaseKey(XK_Alt_R);
        const bool ended = pollUntil(
            [&] {
                return !pallex->isRunning() || loggedSince("[Pallex] Dictation timing")
                    || loggedSince("Transcription complete: ...") || loggedSince("Audio file kept at")
                    || loggedSince("Failed to start recording") || loggedSince("Error stopping recording");
            },
            kResultLimit);
        if (!pallex->isRunning())
            return fail("pallex ended in dictation " + std::to_string(i + 1), pallex.get());
        if (!ended)
            return fail("dictation " + std::to_string(i + 1) + " did not end", pallex.get());
        if (loggedSince("[Pallex] Dictation timing"))
            ++pasted;
        else
            ++failed;
        if ((i + 1) % 10 == 0) {
            std::printf("%d dictations: %d pasted, %d without text (%.0f s)\n", i + 1, pasted, failed,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
            std::fflush(stdout);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
        if (restartEvery > 0 && (i + 1) % restartEvery == 0 && i + 1 < dictations) {
            ::kill(pallex->pid(), SIGTERM);
            if (!pollUntil([&] { return !pallex->isRunning(); }, kQuitLimit))
                return fail("pallex did not end on SIGTERM", pallex.get());
            if (!startPallex())
                return fail("pallex did not start again", pallex.get());
        }
    }
    std::printf("%d dictations, %d pasted, %d without text, none hung\n", dictations, pasted, failed);
    return 0;
}
