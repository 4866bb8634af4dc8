// SPDX-License-Identifier: MIT
// Dictation as a user meets it, on the test rig's display and audio server: pallex runs
// with a home of its own whose model cache holds the small trained model; a text field
// of another program has focus; the test holds the default shortcut (right Alt) through
// XTest while espeak-ng speaks into the virtual microphone, releases it, and reads what
// arrived in the field, the preferences file, the clipboard, the overlay and the tray.
#include "app/dictation/PasteboardSnapshot.h"
#include "app/history/TranscriptHistoryItem.h"
#include "app/support/PreferenceKeys.h"
#include "app/support/PreferenceStore.h"
#include "app/vocabulary/VocabularyService.h"
#include "support/ChildProcess.h"
#include "support/PallexLaunch.h"
#include "support/TempDir.h"
#include "support/WordErrors.h"
#include "support/X11Desktop.h"

#include <QBuffer>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using pallex::test::ChildProcess;
using pallex::test::commandExists;
using pallex::test::heldOutSentences;
using pallex::test::installModel;
using pallex::test::pallexX11Environment;
using pallex::test::pollUntil;
using pallex::test::runProgram;
using pallex::test::speakInto;
using pallex::test::tailOf;
using pallex::test::waitForLogLines;
using pallex::test::wordErrorRate;
using pallex::test::wordErrors;
using pallex::test::words;
using pallex::test::X11Desktop;

constexpr double kMaxWordErrorRate = 0.10;
// The 40 s dictation crosses the model's 15 s windows, and where they fall in the speech
// depends on when the recording starts: the small model gave 6.4% to 10.5% over repeated
// runs, and 5.8% to 8.1% from the same speech as a file with 0 to 1 s of silence before it.
constexpr double kMaxLongDictationWordErrorRate = 0.12;
constexpr double kMaxSentenceWordErrorRate = 0.34;

// Upper bounds that only catch hangs: the model runs on the CPU of a shared machine.
constexpr auto kStartLimit = 180s; // launch until the model is loaded and the shortcut listens
constexpr auto kRecordingLimit = 30s; // shortcut down until the recorder runs
constexpr auto kPasteLimit = 120s; // shortcut up until the text is in the field
constexpr auto kRestoreLimit = 30s; // paste until the clipboard is back

// The class of the test's text field; the history files dictations under it.
constexpr const char *kEditorClass = "PallexTestEditor";
// A class the paste recognises as a terminal's (one with Ctrl+Shift+V; xterm is typed into).
constexpr const char *kTerminalClass = "kitty";
constexpr const char *kEditorText = "notes from the clipboard: ünïcödé ✓";

std::string trimmed(const std::string &text)
{
    const auto first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(" \t\n") - first + 1);
}

// A small PNG with a pattern, as a user's copied image.
std::string pngBytes()
{
    QImage image(24, 16, QImage::Format_ARGB32);
    image.fill(QColor(0xff, 0x66, 0x02));
    QPainter painter(&image);
    painter.fillRect(4, 4, 8, 8, QColor(0xa8, 0x3c, 0xf6));
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// What is on the clipboard, read by another client (xclip).
std::vector<std::string> clipboardTargets()
{
    std::string out;
    if (runProgram({ "xclip", "-o", "-selection", "clipboard", "-t", "TARGETS" }, &out) != 0)
        return {};
    return words(out);
}

std::optional<std::string> clipboardBytes(const std::string &target)
{
    std::string out;
    if (runProgram({ "xclip", "-o", "-selection", "clipboard", "-t", target }, &out) != 0)
        return std::nullopt;
    return out;
}

bool contains(const std::vector<std::string> &list, const std::string &item)
{
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The text-editing window of the tests (tests/support/TestEditor.cpp).
class Editor {
public:
    Editor(const std::filesystem::path &folder, const std::vector<std::string> &options,
        const std::map<std::string, std::string> &environment)
        : process_(arguments(options), environment, folder / "editor.log")
    {
    }

    ChildProcess &process() { return process_; }

    // The events the editor printed, in order.
    std::vector<QJsonObject> events() const
    {
        std::vector<QJsonObject> out;
        std::istringstream in(process_.output());
        for (std::string line; std::getline(in, line);) {
            const auto document = QJsonDocument::fromJson(QByteArray::fromStdString(line));
            if (document.isObject())
                out.push_back(document.object());
        }
        return out;
    }
    bool isReady() const
    {
        for (const auto &event : events())
            if (event["event"] == "ready")
                return true;
        return false;
    }
    std::string text() const
    {
        std::string out;
        for (const auto &event : events())
            if (event["event"] == "text")
                out = event["text"].toString().toStdString();
        return out;
    }
    bool sawIgnoredPaste() const
    {
        for (const auto &event : events())
            if (event["event"] == "ignoredPaste")
                return true;
        return false;
    }

private:
    static std::vector<std::string> arguments(const std::vector<std::string> &options)
    {
        std::vector<std::string> out = { PALLEX_TEST_EDITOR };
        out.insert(out.end(), options.begin(), options.end());
        return out;
    }
    ChildProcess process_;
};

class Dictation : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(
            std::getenv("DISPLAY") && std::getenv("PULSE_SERVER") && std::getenv("PALLEX_RIG_MIC_SINK"))
            << "run under scripts/rig.sh";
        for (const char *tool : { "espeak-ng", "sox", "paplay", "xclip" })
            ASSERT_TRUE(commandExists(tool)) << tool << " is needed (scripts/install-deps.sh installs it)";
        ASSERT_TRUE(desktop_.isOpen()) << "cannot open the display";
        sentences_ = heldOutSentences();
        ASSERT_GE(sentences_.size(), 10u);

        environment_ = pallexX11Environment(dir_.path());
        installModel(dir_.path(), pallex::test::smallModelFolder());
    }

    void TearDown() override
    {
        if (referenceWords_ > 0) {
            const double wer = static_cast<double>(wordErrors_) / static_cast<double>(referenceWords_);
            std::printf(
                "  word error rate over the test's %zu words: %.1f%%\n", referenceWords_, 100.0 * wer);
            EXPECT_LE(wer, maxWordErrorRate_);
        }
        desktop_.releaseKey(XK_Alt_R);
        if (pallex_ && pallex_->isStarted()) {
            pallex_->stop();
            if (HasFailure())
                std::printf("--- pallex output ---\n%s\n", tailOf(pallex_->output()).c_str());
        }
    }

    std::filesystem::path preferencesFile() const
    {
        return dir_ / "config" / "com.northquill.pallex" / "preferences.json";
    }

    // Starts pallex and waits until its model is loaded and its shortcut listens.
    void startPallex()
    {
        // Not a first launch: the first launch opens the popover half a second after the
        // start, and on a busy machine that can come after the text field took the focus.
        {
            std::filesystem::create_directories(preferencesFile().parent_path());
            pallex::PreferenceStore store(preferencesFile());
            store.setBool(pallex::PreferenceKeys::hasLaunchedBefore, true);
        }
        pallex_ = std::make_unique<ChildProcess>(
            std::vector<std::string> { PALLEX_APP_BINARY }, environment_, dir_ / "pallex.log");
        ASSERT_TRUE(pallex_->isStarted());
        const bool ready = waitForLogLines(*pallex_, pallex::test::kReadyOnX11, kStartLimit);
        ASSERT_TRUE(pallex_->isRunning()) << "pallex exited with " << pallex_->exitStatus().value_or(-1);
        ASSERT_TRUE(ready) << "pallex did not load its model and start its shortcut";
        trayIcon_ = findTrayIcon();
    }

    // Starts the text field and waits until it has the keyboard focus.
    std::unique_ptr<Editor> startEditor(
        std::vector<std::string> options, const std::string &className = kEditorClass)
    {
        options.insert(options.end(), { "--class", className });
        auto editor = std::make_unique<Editor>(dir_.path(), options, environment_);
        EXPECT_TRUE(pollUntil([&] { return editor->isReady() || !editor->process().isRunning(); }, 30s)
            && editor->isReady())
            << "the editor did not get the focus: " << editor->process().output();
        return editor;
    }

    std::size_t logSize() const { return pallex_->output().size(); }
    bool loggedSince(std::size_t offset, const std::string &line) const
    {
        const std::string log = pallex_->output();
        return log.size() > offset && log.find(line, offset) != std::string::npos;
    }

    // Pallex's icon in the rig's tray: its window sits inside the tray's window.
    std::optional<unsigned long> findTrayIcon()
    {
        std::optional<unsigned long> icon;
        pollUntil(
            [&] {
                for (const auto &window : desktop_.windowsOf(pallex_->pid()))
                    if (!window.isTopLevel && window.isViewable && window.width <= 64 && window.height <= 64)
                        icon = window.id;
                return icon.has_value();
            },
            10s);
        return icon;
    }
    std::optional<std::uint64_t> trayPixels()
    {
        return trayIcon_ ? desktop_.pixelDigest(*trayIcon_) : std::nullopt;
    }

    // The recording overlay: a small top-level window of pallex on screen.
    bool isOverlayShown()
    {
        for (const auto &window : desktop_.windowsOf(pallex_->pid()))
            if (window.isTopLevel && window.isViewable && window.height <= 80 && window.width <= 400)
                return true;
        return false;
    }

    // Speaks the text in the held-out voice into a WAV file for the virtual microphone.
    std::filesystem::path speak(const std::string &text)
    {
        const auto raw = dir_ / ("speech" + std::to_string(++spoken_) + ".espeak.wav");
        const auto wav = dir_ / ("speech" + std::to_string(spoken_) + ".wav");
        EXPECT_TRUE(speakInto(text, raw, wav)) << "espeak-ng or sox failed";
        return wav;
    }

    struct Observed {
        bool overlayShown = false;
        bool trayChanged = false;
        std::size_t logOffset = 0; // the log's size before the shortcut went down
    };

    // Holds the shortcut while the speech plays into the microphone, then releases it.
    Observed holdShortcutAndSpeak(const std::filesystem::path &wav)
    {
        Observed seen;
        const auto idleTray = trayPixels();
        seen.logOffset = logSize();
        EXPECT_TRUE(desktop_.pressKey(XK_Alt_R));
        // Speech played before the recorder runs would be lost.
        EXPECT_TRUE(pollUntil(
            [&] { return loggedSince(seen.logOffset, "Recording started successfully"); }, kRecordingLimit))
            << "the recorder did not start";
        ChildProcess player(
            { "paplay", "--device=" + std::string(std::getenv("PALLEX_RIG_MIC_SINK")), wav.string() }, {},
            dir_ / "paplay.log");
        pollUntil(
            [&] {
                seen.overlayShown = seen.overlayShown || isOverlayShown();
                const auto tray = trayPixels();
                seen.trayChanged = seen.trayChanged || (tray && idleTray && *tray != *idleTray);
                return !player.isRunning();
            },
            5min);
        EXPECT_EQ(player.exitStatus(), 0) << player.output();
        // The microphone's monitor lags the feed slightly.
        std::this_thread::sleep_for(300ms);
        seen.overlayShown = seen.overlayShown || isOverlayShown();
        const auto tray = trayPixels();
        seen.trayChanged = seen.trayChanged || (tray && idleTray && *tray != *idleTray);
        EXPECT_TRUE(desktop_.releaseKey(XK_Alt_R));
        return seen;
    }

    // Waits for the dictation's paste into the editor; returns the text it added.
    std::string waitForPaste(Editor &editor, const std::string &before)
    {
        EXPECT_TRUE(pollUntil([&] { return editor.text().size() > before.size(); }, kPasteLimit))
            << "nothing was pasted";
        // A paste arrives in one piece; give a split one the chance to show.
        std::this_thread::sleep_for(500ms);
        const std::string after = editor.text();
        EXPECT_EQ(after.substr(0, before.size()), before) << "the earlier text changed";
        return after.size() > before.size() ? after.substr(before.size()) : std::string {};
    }

    struct History {
        std::vector<pallex::TranscriptHistoryItem> items;
        std::int64_t totalWords = 0;
    };
    History readPreferences() const
    {
        pallex::PreferenceStore store(preferencesFile());
        History out;
        out.totalWords = store.integer(pallex::PreferenceKeys::totalWordsTranscribed);
        if (const auto data = store.data(pallex::PreferenceKeys::transcriptHistory)) {
            const auto array = QJsonDocument::fromJson(*data).array();
            for (const auto &value : array) {
                const auto object = value.toObject();
                pallex::TranscriptHistoryItem item;
                item.text = object["text"].toString();
                item.appName = object["appName"].toString();
                out.items.push_back(item);
            }
        }
        return out;
    }

    // The dictation's timing line: the engine's time is part of the wait after release.
    void expectTimingLine(std::size_t logOffset)
    {
        const std::string log = pallex_->output().substr(logOffset);
        const std::regex timing(
            R"(\[Pallex\] Dictation timing: key release to paste keystroke (\d+) ms, engine (\d+) ms)");
        std::smatch match;
        ASSERT_TRUE(std::regex_search(log, match, timing)) << "no timing line";
        std::printf("  %s\n", match[0].str().c_str());
        EXPECT_GT(std::stoi(match[2]), 0);
        EXPECT_LE(std::stoi(match[2]), std::stoi(match[1]));
    }

    void expectSentence(const std::string &pasted, const std::string &sentence)
    {
        ASSERT_FALSE(pasted.empty());
        EXPECT_EQ(pasted.back(), ' ') << "'" << pasted << "'";
        EXPECT_NE(pasted.front(), ' ') << "'" << pasted << "'";
        EXPECT_EQ(pasted.find("  "), std::string::npos) << "'" << pasted << "'";
        const double wer = wordErrorRate(sentence, pasted);
        std::printf("  said:   %s\n  pasted: %s\n  word error rate %.1f%%\n", sentence.c_str(),
            pasted.c_str(), 100.0 * wer);
        // One sentence is a handful of words, where a single slip of the small model is
        // 11 to 14%: the bound holds over every word a test dictates (checked in
        // TearDown), while a sentence that lost a third of its words means a broken chain.
        EXPECT_LE(wer, kMaxSentenceWordErrorRate) << "said '" << sentence << "', pasted '" << pasted << "'";
        wordErrors_ += wordErrors(sentence, pasted);
        referenceWords_ += words(sentence).size();
    }

    std::size_t wordErrors_ = 0;
    std::size_t referenceWords_ = 0;
    double maxWordErrorRate_ = kMaxWordErrorRate;

    pallex::test::TempDir dir_ { "pallex-e2e" };
    X11Desktop desktop_;
    std::map<std::string, std::string> environment_;
    std::vector<std::string> sentences_;
    std::unique_ptr<ChildProcess> pallex_;
    std::optional<unsigned long> trayIcon_;
    int spoken_ = 0;
};

TEST_F(Dictation, SpokenSentencesArriveInTheFocusedFieldAndTheClipboardComesBack)
{
    ASSERT_NO_FATAL_FAILURE(startPallex());
    ASSERT_TRUE(trayIcon_.has_value()) << "no tray icon of pallex in the rig's tray";

    const std::string png = pngBytes();
    pallex::test::writeFile(dir_ / "copied.png", png);
    auto editor
        = startEditor({ "--clipboard-text", kEditorText, "--clipboard-png", (dir_ / "copied.png").string() });
    ASSERT_TRUE(editor->isReady());
    const auto targetsBefore = clipboardTargets();
    ASSERT_TRUE(contains(targetsBefore, "image/png") && contains(targetsBefore, "UTF8_STRING"))
        << "the clipboard fixture does not offer text and an image";
    const auto idleTray = trayPixels();
    ASSERT_TRUE(idleTray.has_value());
    EXPECT_EQ(editor->text(), "");

    // First dictation into the empty field.
    const std::string first = sentences_[0];
    const auto seen = holdShortcutAndSpeak(speak(first));
    const std::string pasted = waitForPaste(*editor, "");
    expectSentence(pasted, first);
    EXPECT_TRUE(seen.overlayShown) << "no overlay while recording";
    expectTimingLine(seen.logOffset);
    EXPECT_TRUE(seen.trayChanged) << "the tray icon did not change while recording";

    // The clipboard comes back with both formats and their bytes.
    EXPECT_TRUE(
        pollUntil([&] { return loggedSince(seen.logOffset, "[Pallex] Clipboard restored after auto-paste"); },
            kRestoreLimit))
        << "the clipboard was not restored";
    EXPECT_EQ(clipboardBytes("image/png"), png);
    EXPECT_EQ(clipboardBytes("UTF8_STRING"), std::string(kEditorText));
    EXPECT_TRUE(contains(clipboardTargets(), "image/png"));

    // The overlay went and the idle icon came back once the text was pasted.
    EXPECT_TRUE(pollUntil([&] { return !isOverlayShown(); }, 10s)) << "the overlay stayed on screen";
    EXPECT_TRUE(pollUntil([&] { return trayPixels() == idleTray; }, 10s))
        << "the tray icon stayed in recording form";

    // The history holds the text under the field's application, and the words count.
    auto history = readPreferences();
    ASSERT_EQ(history.items.size(), 1u);
    EXPECT_EQ(history.items[0].text.toStdString(), trimmed(pasted));
    EXPECT_EQ(history.items[0].appName.toStdString(), kEditorClass);
    EXPECT_EQ(history.totalWords, static_cast<std::int64_t>(words(pasted).size()));

    // A second dictation appends, separated by the first one's trailing space.
    const std::string second = sentences_[8];
    const auto seenSecond = holdShortcutAndSpeak(speak(second));
    const std::string pastedSecond = waitForPaste(*editor, pasted);
    expectSentence(pastedSecond, second);
    EXPECT_TRUE(pollUntil(
        [&] { return loggedSince(seenSecond.logOffset, "[Pallex] Clipboard restored after auto-paste"); },
        kRestoreLimit));
    EXPECT_EQ(clipboardBytes("image/png"), png);
    history = readPreferences();
    ASSERT_EQ(history.items.size(), 2u);
    EXPECT_EQ(history.items[0].text.toStdString(), trimmed(pastedSecond));
    EXPECT_EQ(
        history.totalWords, static_cast<std::int64_t>(words(pasted).size() + words(pastedSecond).size()));
}

TEST_F(Dictation, AShortSilentPressPastesNothingAndLeavesTheClipboardAlone)
{
    ASSERT_NO_FATAL_FAILURE(startPallex());
    auto editor = startEditor({ "--clipboard-text", kEditorText });
    ASSERT_TRUE(editor->isReady());

    const std::size_t offset = logSize();
    ASSERT_TRUE(desktop_.pressKey(XK_Alt_R));
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(desktop_.releaseKey(XK_Alt_R));
    // The dictation ends with an empty transcript.
    EXPECT_TRUE(
        pollUntil([&] { return loggedSince(offset, "[Pallex] Transcription complete"); }, kPasteLimit))
        << "the short dictation did not finish";
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(editor->text(), "");
    EXPECT_FALSE(loggedSince(offset, "[Pallex] Auto-pasting transcript..."));
    EXPECT_EQ(clipboardBytes("UTF8_STRING"), std::string(kEditorText));
    EXPECT_TRUE(readPreferences().items.empty());
    EXPECT_EQ(readPreferences().totalWords, 0);
}

TEST_F(Dictation, APhraseReplacementAppliesToThePastedText)
{
    // The settings window's model writes the rule into the preferences pallex reads.
    {
        std::filesystem::create_directories(preferencesFile().parent_path());
        pallex::PreferenceStore store(preferencesFile());
        pallex::VocabularyService vocabulary(store);
        vocabulary.setReplacement(QStringLiteral("a problem"), QStringLiteral("an Issue"));
    }
    ASSERT_NO_FATAL_FAILURE(startPallex());
    auto editor = startEditor({});
    ASSERT_TRUE(editor->isReady());

    holdShortcutAndSpeak(speak("there is a problem with the number"));
    const std::string pasted = waitForPaste(*editor, "");
    expectSentence(pasted, "there is an Issue with the number");
    EXPECT_NE(pasted.find("an Issue"), std::string::npos) << pasted;
    EXPECT_EQ(pasted.find("problem"), std::string::npos) << pasted;
}

TEST_F(Dictation, ALongDictationReachesATerminalWholeThroughItsPasteChord)
{
    ASSERT_NO_FATAL_FAILURE(startPallex());
    // A terminal-class window pastes with Ctrl+Shift+V and ignores Ctrl+V.
    auto editor = startEditor({ "--terminal", "--title", "Terminal" }, kTerminalClass);
    ASSERT_TRUE(editor->isReady());

    // Every held-out sentence and then some again: about 40 s of speech, more than two
    // of the model's 15 s windows.
    maxWordErrorRate_ = kMaxLongDictationWordErrorRate;
    std::string text;
    for (std::size_t i = 0; i < sentences_.size() + 9; ++i)
        text += (text.empty() ? "" : " ") + sentences_[i % sentences_.size()];
    holdShortcutAndSpeak(speak(text));
    const std::string pasted = waitForPaste(*editor, "");
    expectSentence(pasted, text);
    EXPECT_FALSE(editor->sawIgnoredPaste()) << "the terminal got Ctrl+V";
    // The end of the speech arrived too: the last words match.
    const auto lastWords = [](const std::string &words, std::size_t n) {
        const auto list = pallex::test::words(words);
        std::string out;
        for (std::size_t i = list.size() > n ? list.size() - n : 0; i < list.size(); ++i)
            out += list[i] + " ";
        return out;
    };
    EXPECT_LE(wordErrorRate(lastWords(text, 8), lastWords(pasted, 8)), 0.25) << pasted;
}

} // namespace
