// SPDX-License-Identifier: MIT
#pragma once

// What the tests and benchmarks that run the real application share: a home of its own
// with the model in its cache, the start-up milestones in its log, and speech for the
// rig's virtual microphone.
#include "support/ChildProcess.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace pallex::test {

// A voice and a speed the small model never heard in training.
inline constexpr const char *kHeldOutVoice = "en-us+m6";
inline constexpr int kHeldOutSpeed = 172;

// The lines pallex logs once its model is loaded and its shortcut listens on X11.
inline const std::vector<std::string> kReadyOnX11 = {
    "[Pallex] Models loaded successfully! isModelLoaded=true",
    "[Pallex] GlobalHotkeyManager STARTED",
};

// The small trained model of the tests (PALLEX_SOURCE_DIR: the source tree).
inline std::filesystem::path smallModelFolder()
{
    return std::filesystem::path(PALLEX_SOURCE_DIR) / "tests" / "data" / "small-model"
        / "parakeet-tdt-0.6b-v3";
}

// The sentences held out of the small model's training, one a line.
inline std::vector<std::string> heldOutSentences()
{
    std::ifstream in(
        std::filesystem::path(PALLEX_SOURCE_DIR) / "tools" / "train-small-model" / "held_out.txt");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            out.push_back(line);
    return out;
}

inline bool commandExists(const std::string &name)
{
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string tailOf(const std::string &text, std::size_t bytes = 6000)
{
    return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

// Makes the folders home, config, data and cache in `folder`: pallex's home, with the
// start-up milestones (on the debug level) in its log.
inline std::map<std::string, std::string> pallexEnvironment(const std::filesystem::path &folder)
{
    for (const char *name : { "home", "config", "data", "cache" })
        std::filesystem::create_directories(folder / name);
    return {
        { "HOME", (folder / "home").string() },
        { "XDG_CONFIG_HOME", (folder / "config").string() },
        { "XDG_DATA_HOME", (folder / "data").string() },
        { "XDG_CACHE_HOME", (folder / "cache").string() },
        { "PALLEX_DEBUG", "1" },
    };
}

// pallexEnvironment, with a temporary folder of its own (tmp), on the X11 rig's display.
inline std::map<std::string, std::string> pallexX11Environment(const std::filesystem::path &folder)
{
    auto environment = pallexEnvironment(folder);
    std::filesystem::create_directories(folder / "tmp");
    environment["TMPDIR"] = (folder / "tmp").string();
    environment["QT_QPA_PLATFORM"] = "xcb";
    // The tray is the rig's XEmbed tray, not a desktop session's.
    environment["DBUS_SESSION_BUS_ADDRESS"] = "";
    return environment;
}

// Where pallex looks for the model in the data home of pallexEnvironment.
inline std::filesystem::path modelCache(const std::filesystem::path &folder)
{
    return folder / "data" / "Korvane" / "Models" / "parakeet-tdt-0.6b-v3";
}

// Copies a model folder into pallex's model cache.
inline void installModel(const std::filesystem::path &folder, const std::filesystem::path &model)
{
    std::filesystem::create_directories(modelCache(folder));
    std::filesystem::copy(model, modelCache(folder), std::filesystem::copy_options::recursive);
}

// Waits until the program logged every one of `lines`, or ended; whether they all came
// within `limit` (the caller tells an ended program apart).
inline bool waitForLogLines(
    ChildProcess &program, const std::vector<std::string> &lines, std::chrono::milliseconds limit)
{
    return pollUntil(
        [&] {
            if (!program.isRunning())
                return true;
            const std::string log = program.output();
            for (const std::string &line : lines)
                if (log.find(line) == std::string::npos)
                    return false;
            return true;
        },
        limit);
}

// Speaks `text` in the held-out voice into `wav` for the virtual microphone (44.1 kHz,
// mono, 16 bit), through espeak-ng's own file `raw`; `effects` go to sox after the output
// (e.g. trim 0 5).
inline bool speakInto(const std::string &text, const std::filesystem::path &raw,
    const std::filesystem::path &wav, const std::vector<std::string> &effects = {})
{
    std::vector<std::string> sox
        = { "sox", raw.string(), "-r", "44100", "-c", "1", "-b", "16", "-e", "signed-integer", wav.string() };
    sox.insert(sox.end(), effects.begin(), effects.end());
    return runProgram({ "espeak-ng", "-v", kHeldOutVoice, "-s", std::to_string(kHeldOutSpeed), "-w",
               raw.string(), text })
        == 0
        && runProgram(sox) == 0;
}

} // namespace pallex::test
