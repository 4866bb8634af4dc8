// SPDX-License-Identifier: MIT
#pragma once
// TEMPORARY stand-ins for the platform services whose real Linux implementations are
// still being written (recorder and engine host; shortcut, clipboard, keystrokes and
// focused window). They keep the application running with honest, inert behaviour and
// go away as the real classes are wired into LinuxPlatform.

#include "app/AudioInputDevice.h"
#include "app/HotkeyControl.h"
#include "app/ModelLoader.h"
#include "app/platform/AudioDevices.h"
#include "app/platform/KeystrokePoster.h"
#include "app/platform/Pasteboard.h"
#include "app/platform/SoundPlayer.h"
#include "app/platform/Transcriber.h"
#include "app/platform/Workspace.h"

#include <QPointer>

namespace pallex {

class AppState;

// Plain text on the desktop clipboard only.
class StandInPasteboard : public Pasteboard {
public:
    StandInPasteboard();
    std::int64_t changeCount() const override { return changeCount_; }
    int itemCount() const override;
    QStringList types(int item) const override;
    std::optional<QByteArray> data(int item, const QString &type) const override;
    void clearContents() override;
    bool writeString(const QString &text) override;
    bool setString(const QString &text, const QString &type) override;
    std::optional<QString> string(const QString &type) const override;
    bool writeItems(const std::vector<PasteboardItemData> &items) override;

private:
    std::int64_t changeCount_ = 0;
};

// Posts nothing.
class StandInKeystrokePoster : public KeystrokePoster {
public:
    bool postKeyEvent(std::uint16_t, bool, std::uint64_t) override { return false; }
};

// Knows no focused application.
class StandInWorkspace : public Workspace {
public:
    std::optional<QString> frontmostApplicationName() const override { return std::nullopt; }
};

// Lists no input device.
class StandInAudioDevices : public AudioDevices {
public:
    Listing inputDevices() override { return {}; }
    std::optional<std::uint32_t> defaultInputDevice() override { return std::nullopt; }
    std::int32_t setDefaultInputDevice(std::uint32_t) override { return -1; }
};

// Silent.
class StandInSoundPlayer : public SoundPlayer {
public:
    void play(const QString &) override { }
};

// Never records: the models never load, so no dictation starts.
class StandInTranscriber : public Transcriber {
public:
    Task<void> startRecording() override;
    Task<QString> stopRecording() override;
    bool isModelLoaded() const override { return false; }
};

// Reports that speech recognition is not connected.
class StandInModelLoader : public ModelLoader {
public:
    Task<void> initialize(bool forceRedownload) override;
    bool isModelLoaded() const override { return false; }
    QString initializationError() const override { return error_; }
    bool isDownloading() const override { return false; }

private:
    QString error_;
};

// Watches no keys; shows and captures nothing but the stored shortcut's modifiers.
class StandInHotkeyControl : public HotkeyControl {
public:
    explicit StandInHotkeyControl(AppState &appState);
    bool isTrusted() const override { return true; }
    void configure(std::uint16_t, std::uint64_t, bool, std::uint64_t) override { }
    void start(std::function<void()>, std::function<void()>) override { }
    void stop() override { }
    void startCapture() override;
    void stopCapture() override;
    QString displayString() const override;

private:
    QPointer<AppState> appState_;
};

} // namespace pallex
