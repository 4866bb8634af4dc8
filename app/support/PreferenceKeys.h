// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace pallex {

// Every key of the preference store with its stored type and its default.
enum class PreferenceType { integer, boolean, string, data };

struct PreferenceKey {
    std::string_view name;
    PreferenceType type;
    std::int64_t integerDefault = 0;
    bool boolDefault = false;
    std::string_view stringDefault = {};
};

namespace PreferenceKeys {
inline constexpr std::string_view hotkeyCode = "hotkeyCode";
inline constexpr std::string_view hotkeyModifierRaw = "hotkeyModifierRaw";
inline constexpr std::string_view hotkeyDeviceFlags = "hotkeyDeviceFlags";
inline constexpr std::string_view isModifierOnlyHotkey = "isModifierOnlyHotkey";
inline constexpr std::string_view totalWordsTranscribed = "totalWordsTranscribed";
inline constexpr std::string_view selectedMicUID = "selectedMicUID";
inline constexpr std::string_view transcriptHistory = "transcriptHistory";
inline constexpr std::string_view hasLaunchedBefore = "hasLaunchedBefore";
inline constexpr std::string_view soundEffectsEnabled = "soundEffectsEnabled";
inline constexpr std::string_view vocabularyExact = "vocabulary_exact";
// The paste chord per window class: a JSON object, see PasteChord.
inline constexpr std::string_view pasteChordByWindowClass = "pasteChordByWindowClass";
// How dictated text reaches a window: "paste" or "type" (see InsertionMethod).
inline constexpr std::string_view insertionMethod = "insertionMethod";
// Whether log lines carry transcript text (for debugging; off by default).
inline constexpr std::string_view logTranscripts = "logTranscripts";
// Whether the shortcut may be read from the keyboard devices where the desktop offers no
// other way (Wayland sessions; the user must also be in the `input` group). Off by default.
inline constexpr std::string_view readKeyboardDevices = "readKeyboardDevices";
// The longest a dictation runs when its release never comes (a desktop's key binding
// lost it, or a toggle that is never pressed again), in seconds.
inline constexpr std::string_view maxRecordingSeconds = "maxRecordingSeconds";
// Minutes without dictation after which the speech model is released from memory (the
// next press records at once while it loads again); 0 keeps it loaded.
inline constexpr std::string_view releaseModelAfterIdleMinutes = "releaseModelAfterIdleMinutes";

// With no stored shortcut: the right Alt key held alone.
inline constexpr std::int64_t defaultHotkeyModifierRaw = 0x80000;
inline constexpr std::int64_t defaultHotkeyDeviceFlags = 0x40;
inline constexpr std::string_view defaultSelectedMicUID = "builtin_auto";

inline constexpr std::int64_t defaultMaxRecordingSeconds = 300;

inline constexpr std::array<PreferenceKey, 16> all = { {
    { hotkeyCode, PreferenceType::integer, 0 },
    { hotkeyModifierRaw, PreferenceType::integer, defaultHotkeyModifierRaw },
    { hotkeyDeviceFlags, PreferenceType::integer, defaultHotkeyDeviceFlags },
    { isModifierOnlyHotkey, PreferenceType::boolean, 0, true },
    { totalWordsTranscribed, PreferenceType::integer, 0 },
    { selectedMicUID, PreferenceType::string, 0, false, defaultSelectedMicUID },
    { transcriptHistory, PreferenceType::data },
    { hasLaunchedBefore, PreferenceType::boolean, 0, false },
    { soundEffectsEnabled, PreferenceType::boolean, 0, true },
    { vocabularyExact, PreferenceType::data },
    { pasteChordByWindowClass, PreferenceType::data },
    { insertionMethod, PreferenceType::string, 0, false, "paste" },
    { logTranscripts, PreferenceType::boolean, 0, false },
    { readKeyboardDevices, PreferenceType::boolean, 0, false },
    { maxRecordingSeconds, PreferenceType::integer, defaultMaxRecordingSeconds },
    { releaseModelAfterIdleMinutes, PreferenceType::integer, 0 },
} };

// Keys of earlier versions, removed at every start, in this order.
inline constexpr std::array<std::string_view, 5> obsolete = { "autoPaste", "enableVocabularyCorrections",
    "selectedLanguage", "geminiApiKey", "enablePostProcessing" };

// The table entry of a key, or nullptr for a key that is not in the table.
constexpr const PreferenceKey *find(std::string_view name)
{
    for (const auto &key : all)
        if (key.name == name)
            return &key;
    return nullptr;
}
} // namespace PreferenceKeys

} // namespace pallex
