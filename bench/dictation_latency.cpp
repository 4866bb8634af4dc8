// SPDX-License-Identifier: MIT
// The time a user waits after releasing the shortcut: pallex with the full-size model
// layout (24 encoder layers at full width, random weights from `korvane
// make-test-model`), dictations of 5 s and 15 s of speech into a text field on the test
// rig, and pallex's own timing line for each (key release to paste keystroke, and the
// engine's share of it).
//
//   bash scripts/rig.sh build/bench/dictation_latency [ROUNDS]
//
// ROUNDS (default 2) dictations of each length, alternating, after one warm-up
// dictation. The random weights recognise nothing: the pasted text is noise, the
// work is the real model's.
#include "support/ChildProcess.h"
#include "support/PallexLaunch.h"
#include "support/TempDir.h"
#include "support/X11Desktop.h"

#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using pallex::test::ChildProcess;
using pallex::test::pollUntil;
using pallex::test::runProgram;

struct Timing {
    int releaseToPaste = -1; // ms
    int engine = -1; // ms
};

int fail(const std::string &message, const ChildProcess *pallex = nullptr)
{
    std::fprintf(stderr, "dictation_latency: %s\n", message.c_str());
    if (pallex) {
        std::fprintf(stderr, "--- pallex ---\n%s\n", pallex::test::tailOf(pallex->output(), 4000).c_str());
    }
    return 1;
}

// Speech of exactly `seconds`: the held-out sentences spoken in a row, cut to length.
bool makeSpeech(const std::filesystem::path &folder, double seconds, const std::filesystem::path &wav)
{
    std::string text;
    for (const std::string &line : pallex::test::heldOutSentences())
        text += line + " ";
    return pallex::test::speakInto(
        text, folder / "speech.espeak.wav", wav, { "trim", "0", std::to_string(seconds) });
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    const char *sink = std::getenv("PALLEX_RIG_MIC_SINK");
    if (!sink || !std::getenv("DISPLAY"))
        return fail("run under scripts/rig.sh");
    pallex::test::X11Desktop desktop;
    if (!desktop.isOpen())
        return fail("cannot open the display");

    pallex::test::TempDir dir("pallex-latency");
    const auto environment = pallex::test::pallexX11Environment(dir.path());
    const auto model = pallex::test::modelCache(dir.path());
    std::printf("writing the 24-layer random-weight model...\n");
    std::fflush(stdout);
    std::string ignored;
    if (runProgram({ KORVANE_CLI, "make-test-model", "--layers", "24", "--out", model.string() }, &ignored)
        != 0)
        return fail("korvane make-test-model failed");

    ChildProcess pallex({ PALLEX_APP_BINARY }, environment, dir / "pallex.log");
    const bool ready = pallex::test::waitForLogLines(pallex, pallex::test::kReadyOnX11, 10min);
    if (!ready || !pallex.isRunning())
        return fail("pallex did not load the model and start its shortcut", &pallex);
    ChildProcess editor({ PALLEX_TEST_EDITOR }, environment, dir / "editor.log");
    if (!pollUntil([&] { return editor.output().find("\"ready\"") != std::string::npos; }, 30s))
        return fail("the text field did not get the focus");

    const std::regex timingLine(
        R"(\[Pallex\] Dictation timing: key release to paste keystroke (\d+) ms, engine (\d+) ms)");
    const auto dictate = [&](const std::filesystem::path &wav) -> Timing {
        const std::size_t offset = pallex.output().size();
        desktop.pressKey(XK_Alt_R);
        if (!pollUntil(
                [&] {
                    return pallex.output().find("Recording started successfully", offset)
                        != std::string::npos;
                },
                30s))
            return {};
        runProgram({ "paplay", std::string("--device=") + sink, wav.string() });
        std::this_thread::sleep_for(300ms);
        desktop.releaseKey(XK_Alt_R);
        std::smatch match;
        std::string tail;
        pollUntil(
            [&] {
                tail = pallex.output().substr(offset);
                return std::regex_search(tail, match, timingLine)
                    || tail.find("Audio file kept at") != std::string::npos;
            },
            10min);
        if (match.empty())
            return {};
        // Let the clipboard restore run before the next dictation.
        std::this_thread::sleep_for(1s);
        return { std::stoi(match[1]), std::stoi(match[2]) };
    };

    const std::vector<double> lengths = { 5.0, 15.0 };
    std::vector<std::filesystem::path> speech;
    for (double seconds : lengths) {
        speech.push_back(dir / ("speech" + std::to_string(static_cast<int>(seconds)) + ".wav"));
        if (!makeSpeech(dir.path(), seconds, speech.back()))
            return fail("espeak-ng or sox failed");
    }
    if (dictate(speech[0]).releaseToPaste < 0)
        return fail("the warm-up dictation was not pasted", &pallex);

    std::vector<std::vector<Timing>> results(lengths.size());
    for (int round = 0; round < rounds; ++round)
        for (std::size_t i = 0; i < lengths.size(); ++i) {
            const Timing timing = dictate(speech[i]);
            if (timing.releaseToPaste < 0)
                return fail("a dictation was not pasted", &pallex);
            results[i].push_back(timing);
        }

    std::printf("\n| dictation | key release to paste keystroke (ms) | engine (ms) | engine share |\n");
    std::printf("| --- | --- | --- | --- |\n");
    for (std::size_t i = 0; i < lengths.size(); ++i)
        for (const Timing &t : results[i])
            std::printf("| %.0f s | %d | %d | %.0f%% |\n", lengths[i], t.releaseToPaste, t.engine,
                t.releaseToPaste > 0 ? 100.0 * t.engine / t.releaseToPaste : 0.0);
    const auto median = [](std::vector<Timing> list) {
        std::sort(list.begin(), list.end(),
            [](const Timing &a, const Timing &b) { return a.releaseToPaste < b.releaseToPaste; });
        return list[list.size() / 2].releaseToPaste;
    };
    std::printf("\n15 s dictation waits %.2fx as long as a 5 s one (medians %d and %d ms)\n",
        static_cast<double>(median(results[1])) / std::max(1, median(results[0])), median(results[1]),
        median(results[0]));
    return 0;
}
