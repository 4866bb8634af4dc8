// SPDX-License-Identifier: MIT
// The shortcut in a Wayland session (scripts/rig.sh --wayland): pallex runs in sway with
// the small trained model; sway gets the key binding lines the settings window shows for
// it; the test holds right Alt on a virtual keyboard of its own while espeak-ng speaks
// into the virtual microphone, and reads what arrives in a native Wayland text field.
// Then `pallex --toggle` twice, and a press whose release never comes.
//
// sway runs as another user when the rig runs as root, so its bindings run a relay that
// writes the command's argument to a file; the test runs `pallex` with it, as the
// binding would.
//
// Under KWin (PALLEX_RIG_COMPOSITOR=kwin) the shortcut comes through KDE Plasma's own
// desktop portal instead: xdg-desktop-portal with its KDE backend on KWin's bus, which
// registers the shortcut with KWin's global shortcuts; the test holds the trigger down
// through KWin's fake input.
#include "app/platform/linux/WaylandConnection.h"
#include "app/shortcut/KeyBindings.h"
#include "app/support/PreferenceKeys.h"
#include "app/support/PreferenceStore.h"
#include "support/ChildProcess.h"
#include "support/PallexLaunch.h"
#include "support/TempDir.h"
#include "support/WordErrors.h"

#include "fake-input-client-protocol.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace pallex::test {
namespace {

using namespace std::chrono_literals;

constexpr double kMaxSentenceWordErrorRate = 0.34;
// The longest recording, short for the test.
constexpr int kLongestRecordingSeconds = 5;
constexpr std::uint32_t kRightAlt = 100; // KEY_RIGHTALT
constexpr std::uint32_t kLeftControl = 29; // KEY_LEFTCTRL
constexpr std::uint32_t kLeftAlt = 56; // KEY_LEFTALT
constexpr std::uint32_t kSpace = 57; // KEY_SPACE
constexpr const char *kDesktopPortal = "org.freedesktop.portal.Desktop";
constexpr const char *kKdePortalBackend = "org.freedesktop.impl.portal.desktop.kde";

// The program that serves a D-Bus name, from the service file of its package.
std::string serviceProgram(const std::string &name)
{
    std::istringstream file(readFile("/usr/share/dbus-1/services/" + name + ".service"));
    for (std::string line; std::getline(file, line);)
        if (line.rfind("Exec=", 0) == 0)
            return line.substr(5);
    return {};
}

bool isWaylandRig()
{
    const char *mode = std::getenv("PALLEX_RIG_MODE");
    return mode && std::string(mode) == "wayland";
}

// A keyboard of the test's own in the compositor's seat, with a US layout, whose keys
// the compositor handles like those of a real one (its key bindings included).
class VirtualKeyboard {
public:
    VirtualKeyboard()
        : connection_(WaylandConnection::open())
    {
        if (!connection_ || !connection_->seat())
            return;
        manager_ = static_cast<zwp_virtual_keyboard_manager_v1 *>(
            connection_->bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
        if (!manager_)
            return;
        keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(manager_, connection_->seat());
        context_ = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        const xkb_rule_names names { "evdev", "pc105", "us", "", "" };
        keymap_ = xkb_keymap_new_from_names(context_, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
        state_ = xkb_state_new(keymap_);
        char *text = xkb_keymap_get_as_string(keymap_, XKB_KEYMAP_FORMAT_TEXT_V1);
        const std::size_t size = std::strlen(text) + 1;
        const int fd = memfd_create("test-keymap", MFD_CLOEXEC);
        const bool written = fd >= 0 && ::write(fd, text, size) == static_cast<ssize_t>(size);
        std::free(text);
        if (written)
            zwp_virtual_keyboard_v1_keymap(
                keyboard_, XKB_KEYMAP_FORMAT_TEXT_V1, fd, static_cast<std::uint32_t>(size));
        if (fd >= 0)
            ::close(fd);
        isReady_ = written && connection_->roundtrip();
        // Clients learn of a new keyboard before its first key counts.
        std::this_thread::sleep_for(300ms);
    }
    ~VirtualKeyboard()
    {
        if (keyboard_)
            zwp_virtual_keyboard_v1_destroy(keyboard_);
        if (manager_)
            wl_proxy_destroy(reinterpret_cast<wl_proxy *>(manager_));
        if (connection_)
            connection_->roundtrip();
        xkb_state_unref(state_);
        xkb_keymap_unref(keymap_);
        xkb_context_unref(context_);
    }
    bool isReady() const { return isReady_; }

    bool key(std::uint32_t evdevCode, bool down)
    {
        const auto time = static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
                                                         .count());
        zwp_virtual_keyboard_v1_key(keyboard_, time, evdevCode, down ? 1 : 0);
        xkb_state_update_key(state_, evdevCode + 8, down ? XKB_KEY_DOWN : XKB_KEY_UP);
        zwp_virtual_keyboard_v1_modifiers(keyboard_,
            xkb_state_serialize_mods(state_, XKB_STATE_MODS_DEPRESSED),
            xkb_state_serialize_mods(state_, XKB_STATE_MODS_LATCHED),
            xkb_state_serialize_mods(state_, XKB_STATE_MODS_LOCKED),
            xkb_state_serialize_layout(state_, XKB_STATE_LAYOUT_EFFECTIVE));
        return connection_->roundtrip();
    }

private:
    std::shared_ptr<WaylandConnection> connection_;
    zwp_virtual_keyboard_manager_v1 *manager_ = nullptr;
    zwp_virtual_keyboard_v1 *keyboard_ = nullptr;
    xkb_context *context_ = nullptr;
    xkb_keymap *keymap_ = nullptr;
    xkb_state *state_ = nullptr;
    bool isReady_ = false;
};

// KWin's fake input: keys go in as if from a real keyboard, KWin's global shortcuts
// included. The rig turns KWin's permission check for it off.
class FakeInputKeyboard {
public:
    FakeInputKeyboard()
        : connection_(WaylandConnection::open())
    {
        if (!connection_)
            return;
        fakeInput_ = static_cast<org_kde_kwin_fake_input *>(
            connection_->bind(&org_kde_kwin_fake_input_interface, 4));
        if (fakeInput_ == nullptr || wl_proxy_get_version(reinterpret_cast<wl_proxy *>(fakeInput_)) < 4)
            return;
        org_kde_kwin_fake_input_authenticate(fakeInput_, "Pallex tests", "Hold the dictation shortcut");
        isReady_ = connection_->roundtrip();
    }
    ~FakeInputKeyboard()
    {
        if (fakeInput_ != nullptr)
            org_kde_kwin_fake_input_destroy(fakeInput_);
        if (connection_)
            connection_->roundtrip();
    }
    bool isReady() const { return isReady_; }
    bool key(std::uint32_t evdevCode, bool down)
    {
        org_kde_kwin_fake_input_keyboard_key(fakeInput_, evdevCode, down ? 1 : 0);
        return connection_->roundtrip();
    }

private:
    std::shared_ptr<WaylandConnection> connection_;
    org_kde_kwin_fake_input *fakeInput_ = nullptr;
    bool isReady_ = false;
};

// The program sway's bindings run: it writes its argument to a file that anyone may
// write; a thread of the test runs `pallex` with each argument that arrives.
class BindingRelay {
public:
    explicit BindingRelay(std::map<std::string, std::string> environment)
        : environment_(std::move(environment))
    {
        namespace fs = std::filesystem;
        fs::permissions(dir_.path(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
                | fs::perms::others_exec);
        writeFile(events(), "");
        fs::permissions(events(),
            fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
        writeFile(program(), "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + events().string() + "'\n");
        fs::permissions(program(),
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
                | fs::perms::others_exec);
        thread_ = std::thread([this] { run(); });
    }
    ~BindingRelay()
    {
        stopping_ = true;
        thread_.join();
    }
    std::filesystem::path program() const { return dir_ / "relay.sh"; }
    // The commands passed on so far, and the exit status of each `pallex` run.
    std::vector<std::pair<std::string, int>> relayed() const
    {
        std::lock_guard guard(lock_);
        return relayed_;
    }

private:
    std::filesystem::path events() const { return dir_ / "events"; }
    void run()
    {
        std::size_t done = 0;
        while (!stopping_) {
            std::istringstream lines(readFile(events()));
            std::size_t index = 0;
            for (std::string line; std::getline(lines, line); ++index) {
                if (index < done)
                    continue;
                const int status = runProgram({ PALLEX_APP_BINARY, line }, nullptr, environment_);
                std::lock_guard guard(lock_);
                relayed_.emplace_back(line, status);
                ++done;
            }
            std::this_thread::sleep_for(10ms);
        }
    }

    TempDir dir_ { "pallex-relay" };
    std::map<std::string, std::string> environment_;
    mutable std::mutex lock_;
    std::vector<std::pair<std::string, int>> relayed_;
    std::atomic<bool> stopping_ = false;
    std::thread thread_;
};

class WaylandShortcutRigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!isWaylandRig())
            GTEST_SKIP() << "runs under scripts/rig.sh --wayland";
        for (const char *tool : { "espeak-ng", "sox", "paplay" })
            ASSERT_TRUE(commandExists(tool)) << tool << " is needed (scripts/install-deps.sh installs it)";
        environment_ = pallexEnvironment(dir_.path());
        installModel(dir_.path(), smallModelFolder());
        // Pallex's socket, apart from anything else in the rig.
        std::filesystem::create_directories(dir_ / "run");
        std::filesystem::permissions(dir_ / "run", std::filesystem::perms::owner_all);
        environment_["XDG_RUNTIME_DIR"] = (dir_ / "run").string();
        // Pallex's own windows through XWayland: a toplevel of a native Wayland client
        // gets the focus in sway, and the overlay would take it from the text field.
        environment_["QT_QPA_PLATFORM"] = "xcb";
    }

    void TearDown() override
    {
        for (const std::string &line : bound_)
            runProgram({ "swaymsg", "un" + line.substr(0, line.find(" exec ")) });
        if (pallex_ && pallex_->isStarted()) {
            pallex_->stop();
            if (HasFailure())
                std::printf("--- pallex output ---\n%s\n", tailOf(pallex_->output(), 8000).c_str());
        }
        for (auto *portal : { &portal_, &portalBackend_ }) {
            if (*portal && (*portal)->isStarted()) {
                (*portal)->stop();
                if (HasFailure())
                    std::printf("--- %s ---\n%s\n", portal == &portal_ ? "portal" : "portal backend",
                        tailOf((*portal)->output(), 4000).c_str());
            }
        }
    }

    static bool isKwin() { return qEnvironmentVariable("PALLEX_RIG_COMPOSITOR") == QStringLiteral("kwin"); }

    // KDE Plasma's desktop portal on KWin's bus, where KWin serves its global shortcuts;
    // Pallex then talks to the portal on that bus.
    void startKdePortal()
    {
        const char *bus = std::getenv("PALLEX_RIG_COMPOSITOR_BUS");
        ASSERT_NE(bus, nullptr) << "the rig did not say where KWin's bus is";
        const std::string portalProgram = serviceProgram(kDesktopPortal);
        const std::string backendProgram = serviceProgram(kKdePortalBackend);
        ASSERT_FALSE(portalProgram.empty() || backendProgram.empty())
            << "xdg-desktop-portal and xdg-desktop-portal-kde are needed (scripts/install-deps.sh installs "
               "them)";
        // The backend opens the system settings with xdg-open: nothing to open here.
        const auto bin = dir_ / "bin";
        std::filesystem::create_directories(bin);
        writeFile(bin / "xdg-open", "#!/bin/sh\nexit 0\n");
        std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
        environment_["DBUS_SESSION_BUS_ADDRESS"] = bus;
        environment_["XDG_CURRENT_DESKTOP"] = "KDE";
        auto portalEnvironment = environment_;
        portalEnvironment["PATH"]
            = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
        // Its dialogs are never shown here.
        portalEnvironment["QT_QPA_PLATFORM"] = "offscreen";
        portalBackend_ = std::make_unique<ChildProcess>(
            std::vector<std::string> { backendProgram }, portalEnvironment, dir_ / "portal-kde.log");
        ASSERT_TRUE(pollUntil([&] { return busHasName(bus, kKdePortalBackend); }, 30s))
            << "the KDE portal backend did not start: " << portalBackend_->output();
        portal_ = std::make_unique<ChildProcess>(
            std::vector<std::string> { portalProgram, "--replace" }, portalEnvironment, dir_ / "portal.log");
        ASSERT_TRUE(pollUntil([&] { return busHasName(bus, kDesktopPortal); }, 30s))
            << "the desktop portal did not start: " << portal_->output();
    }

    static bool busHasName(const std::string &bus, const std::string &name)
    {
        std::string names;
        runProgram({ "dbus-send", "--bus=" + bus, "--print-reply", "--dest=org.freedesktop.DBus",
                       "/org/freedesktop/DBus", "org.freedesktop.DBus.ListNames" },
            &names);
        return names.find('"' + name + '"') != std::string::npos;
    }

    void startPallex(
        const std::string &routeLine = "[Pallex] The shortcut comes through the desktop key binding")
    {
        const auto preferences = dir_ / "config" / "com.northquill.pallex" / "preferences.json";
        std::filesystem::create_directories(preferences.parent_path());
        {
            PreferenceStore store(preferences);
            store.setBool(PreferenceKeys::hasLaunchedBefore, true);
            store.setInteger(PreferenceKeys::maxRecordingSeconds, kLongestRecordingSeconds);
        }
        pallex_ = std::make_unique<ChildProcess>(
            std::vector<std::string> { PALLEX_APP_BINARY }, environment_, dir_ / "pallex.log");
        ASSERT_TRUE(pallex_->isStarted());
        const bool ready = waitForLogLines(
            *pallex_, { "[Pallex] Models loaded successfully! isModelLoaded=true", routeLine }, 180s);
        ASSERT_TRUE(pallex_->isRunning()) << "pallex exited with " << pallex_->exitStatus().value_or(-1);
        ASSERT_TRUE(ready) << "pallex did not load its model and start its shortcut";
    }

    bool logged(std::size_t offset, const std::string &line) const
    {
        const std::string log = pallex_->output();
        return log.size() > offset && log.find(line, offset) != std::string::npos;
    }
    std::size_t logSize() const { return pallex_->output().size(); }

    // The text field: a native Wayland window with the keyboard focus.
    void startEditor()
    {
        auto environment = environment_;
        environment["QT_QPA_PLATFORM"] = "wayland";
        editor_ = std::make_unique<ChildProcess>(
            std::vector<std::string> { PALLEX_TEST_EDITOR, "--title", "Wayland target" }, environment,
            dir_ / "editor.log");
        ASSERT_TRUE(pollUntil([&] { return editorSaid("ready"); }, 30s)) << editor_->output();
    }
    bool editorSaid(const std::string &event) const
    {
        std::istringstream in(editor_->output());
        for (std::string line; std::getline(in, line);)
            if (QJsonDocument::fromJson(QByteArray::fromStdString(line))
                    .object()["event"]
                    .toString()
                    .toStdString()
                == event)
                return true;
        return false;
    }
    std::string editorText() const
    {
        std::string text;
        std::istringstream in(editor_->output());
        for (std::string line; std::getline(in, line);) {
            const QJsonObject event = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
            if (event["event"] == QStringLiteral("text"))
                text = event["text"].toString().toStdString();
        }
        return text;
    }

    std::filesystem::path speak(const std::string &text)
    {
        const auto raw = dir_ / ("speech" + std::to_string(++spoken_) + ".espeak.wav");
        const auto wav = dir_ / ("speech" + std::to_string(spoken_) + ".wav");
        EXPECT_TRUE(speakInto(text, raw, wav)) << "espeak-ng or sox failed";
        return wav;
    }

    // Plays the speech once the recorder runs (logged after `offset`).
    void playWhenRecording(std::size_t offset, const std::filesystem::path &wav)
    {
        ASSERT_TRUE(pollUntil([&] { return logged(offset, "Recording started successfully"); }, 30s))
            << "the recorder did not start";
        ChildProcess player(
            { "paplay", "--device=" + std::string(std::getenv("PALLEX_RIG_MIC_SINK")), wav.string() }, {},
            dir_ / "paplay.log");
        pollUntil([&] { return !player.isRunning(); }, 2min);
        EXPECT_EQ(player.exitStatus(), 0) << player.output();
        std::this_thread::sleep_for(300ms); // the microphone's monitor lags the feed slightly
    }

    // The text the next dictation adds to the field.
    std::string waitForPaste(const std::string &before, std::chrono::milliseconds limit = 120s)
    {
        EXPECT_TRUE(pollUntil([&] { return editorText().size() > before.size(); }, limit))
            << "nothing was pasted";
        std::this_thread::sleep_for(500ms);
        const std::string after = editorText();
        EXPECT_EQ(after.substr(0, before.size()), before) << "the earlier text changed";
        return after.size() > before.size() ? after.substr(before.size()) : std::string();
    }

    void expectSentence(const std::string &pasted, const std::string &sentence)
    {
        ASSERT_FALSE(pasted.empty());
        EXPECT_EQ(pasted.back(), ' ') << "'" << pasted << "'";
        const double wer = wordErrorRate(sentence, pasted);
        std::printf("  said:   %s\n  pasted: %s\n  word error rate %.1f%%\n", sentence.c_str(),
            pasted.c_str(), 100.0 * wer);
        EXPECT_LE(wer, kMaxSentenceWordErrorRate) << "said '" << sentence << "', pasted '" << pasted << "'";
    }

    // Runs `pallex ARGUMENT` as a key binding would; its exit status.
    int pallexCommand(const std::string &argument, const std::map<std::string, std::string> &environment)
    {
        return runProgram({ PALLEX_APP_BINARY, argument }, nullptr, environment);
    }

    TempDir dir_ { "pallex-wayland-shortcut" };
    std::map<std::string, std::string> environment_;
    std::unique_ptr<ChildProcess> pallex_;
    std::unique_ptr<ChildProcess> editor_;
    std::unique_ptr<ChildProcess> portalBackend_;
    std::unique_ptr<ChildProcess> portal_;
    std::vector<std::string> bound_;
    int spoken_ = 0;
};

TEST_F(WaylandShortcutRigTest, SwayBindingsHeldKeyToggleAndALostReleaseAllDictate)
{
    if (isKwin())
        GTEST_SKIP() << "the key bindings are sway's; KWin binds through the shortcut portal";
    ASSERT_TRUE(commandExists("swaymsg")) << "swaymsg is needed (scripts/install-deps.sh installs it)";
    // Without a running Pallex the command fails at once, and says why.
    std::string output;
    const int status
        = runProgram({ "sh", "-c", std::string(PALLEX_APP_BINARY) + " --press 2>&1" }, &output, environment_);
    EXPECT_EQ(status, 1);
    EXPECT_NE(output.find("Pallex is not running"), std::string::npos) << output;

    ASSERT_NO_FATAL_FAILURE(startPallex());
    BindingRelay relay(environment_);
    // The lines the settings window shows in sway, with the relay for the program.
    const KeyBindings bindings = KeyBindings::forDesktop(KeyBindings::Desktop::sway,
        QString::fromStdString(relay.program().string()), Shortcut::storedDefault());
    ASSERT_EQ(
        KeyBindings::detectDesktop(QProcessEnvironment::systemEnvironment()), KeyBindings::Desktop::sway);
    for (const QString &line : bindings.lines.split(QLatin1Char('\n'))) {
        bound_.push_back(line.toStdString());
        ASSERT_EQ(runProgram({ "swaymsg", line.toStdString() }), 0) << line.toStdString();
    }
    ASSERT_NO_FATAL_FAILURE(startEditor());
    VirtualKeyboard keyboard;
    ASSERT_TRUE(keyboard.isReady());

    // Sentences of the small model's held-out set (tools/train-small-model/held_out.txt)
    // that it takes down well in this voice.
    const std::string sentences[] = {
        "the report is due on august fifteen",
        "there is a problem with the number",
        "the report is due on august fifteen",
    };
    std::string text;

    // 1. Right Alt held through sway's bindings.
    {
        SCOPED_TRACE("held right Alt");
        const auto wav = speak(sentences[0]);
        const std::size_t offset = logSize();
        ASSERT_TRUE(keyboard.key(kRightAlt, true));
        playWhenRecording(offset, wav);
        ASSERT_TRUE(keyboard.key(kRightAlt, false));
        const std::string pasted = waitForPaste(text);
        expectSentence(pasted, sentences[0]);
        text += pasted;
        EXPECT_TRUE(logged(
            offset, "[Pallex] The shortcut works: the first event came through the desktop key binding"));
        const auto commands = relay.relayed();
        ASSERT_EQ(commands.size(), 2u);
        EXPECT_EQ(commands[0], std::make_pair(std::string("--press"), 0));
        EXPECT_EQ(commands[1], std::make_pair(std::string("--release"), 0));
    }

    // 2. A tap shorter than the recorder's minimum: it records that minimum and pastes
    //    nothing of silence.
    {
        SCOPED_TRACE("short tap");
        const std::size_t offset = logSize();
        ASSERT_TRUE(keyboard.key(kRightAlt, true));
        ASSERT_TRUE(keyboard.key(kRightAlt, false));
        // A whole dictation of silence, however short the tap (the commands' own start-up
        // may make the hold longer than the recorder's minimum).
        EXPECT_TRUE(pollUntil([&] { return logged(offset, "*** HOTKEY UP ***"); }, 30s));
        EXPECT_TRUE(pollUntil([&] { return logged(offset, "[Pallex] Transcription complete"); }, 60s));
        std::this_thread::sleep_for(2s);
        const std::string after = editorText();
        EXPECT_EQ(after.substr(0, text.size()), text);
        text = after;
    }

    // 3. `pallex --toggle` twice.
    {
        SCOPED_TRACE("toggle");
        const auto wav = speak(sentences[1]);
        const std::size_t offset = logSize();
        ASSERT_EQ(pallexCommand("--toggle", environment_), 0);
        playWhenRecording(offset, wav);
        EXPECT_TRUE(logged(offset, "(recording until the next press)"));
        ASSERT_EQ(pallexCommand("--toggle", environment_), 0);
        const std::string pasted = waitForPaste(text);
        expectSentence(pasted, sentences[1]);
        text += pasted;
    }

    // 4. A press whose release never comes ends at the longest recording, pasted.
    {
        SCOPED_TRACE("lost release");
        const auto wav = speak(sentences[2]);
        const std::size_t offset = logSize();
        const auto pressedAt = std::chrono::steady_clock::now();
        ASSERT_EQ(pallexCommand("--press", environment_), 0);
        playWhenRecording(offset, wav);
        const std::string pasted = waitForPaste(text, 120s);
        expectSentence(pasted, sentences[2]);
        EXPECT_GE(
            std::chrono::steady_clock::now() - pressedAt, std::chrono::seconds(kLongestRecordingSeconds));
        EXPECT_TRUE(logged(offset,
            "[Pallex] The dictation reached its longest length (" + std::to_string(kLongestRecordingSeconds)
                + " s) without a release; it ends"));
    }
}

TEST_F(WaylandShortcutRigTest, PlasmasPortalBindsTheShortcutAndAHeldTriggerDictates)
{
    if (!isKwin())
        GTEST_SKIP() << "KDE Plasma's portal runs on KWin (PALLEX_RIG_COMPOSITOR=kwin)";
    ASSERT_NO_FATAL_FAILURE(startKdePortal());
    ASSERT_NO_FATAL_FAILURE(startPallex("[Pallex] The shortcut comes through the desktop shortcut portal"));
    // Plasma 5.27 registers the shortcut from the session's options and reports the
    // trigger it was given.
    ASSERT_TRUE(pollUntil([&] { return logged(0, "[Pallex] Shortcut portal: "); }, 30s));
    ASSERT_TRUE(pollUntil([&] { return logged(0, " bound to "); }, 30s))
        << "the portal did not bind the shortcut";
    const std::string log = pallex_->output();
    const std::size_t bound = log.find(" bound to ");
    const std::string trigger = log.substr(bound + 10, log.find('\n', bound) - bound - 10);
    std::printf("  the desktop assigned: %s\n", trigger.c_str());
    EXPECT_NE(trigger.find("Space"), std::string::npos) << trigger;
    ASSERT_NO_FATAL_FAILURE(startEditor());
    FakeInputKeyboard keyboard;
    ASSERT_TRUE(keyboard.isReady());

    const std::string sentence = "there is a problem with the number";
    const auto wav = speak(sentence);
    const std::size_t offset = logSize();
    ASSERT_TRUE(keyboard.key(kLeftControl, true));
    ASSERT_TRUE(keyboard.key(kLeftAlt, true));
    ASSERT_TRUE(keyboard.key(kSpace, true));
    // Held longer than KWin's repeat delay: the repeated activations are one press.
    playWhenRecording(offset, wav);
    ASSERT_TRUE(keyboard.key(kSpace, false));
    ASSERT_TRUE(keyboard.key(kLeftAlt, false));
    ASSERT_TRUE(keyboard.key(kLeftControl, false));
    const std::string pasted = waitForPaste("");
    expectSentence(pasted, sentence);
    EXPECT_TRUE(logged(
        offset, "[Pallex] The shortcut works: the first event came through the desktop shortcut portal"));
    const std::string dictation = pallex_->output().substr(offset);
    std::size_t presses = 0;
    for (std::size_t at = dictation.find("*** HOTKEY DOWN ***"); at != std::string::npos;
         at = dictation.find("*** HOTKEY DOWN ***", at + 1))
        ++presses;
    EXPECT_EQ(presses, 1u) << "the repeated activations started more than one dictation";
}

} // namespace
} // namespace pallex::test
