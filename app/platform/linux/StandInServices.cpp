// SPDX-License-Identifier: MIT
#include "app/platform/linux/StandInServices.h"

#include "app/AppState.h"
#include "app/TranscriptionError.h"
#include "app/support/Log.h"

#include <QClipboard>
#include <QGuiApplication>

namespace pallex {

StandInPasteboard::StandInPasteboard()
{
    // Counts every change of the clipboard's data.
    QObject::connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, [this] { ++changeCount_; });
}

int StandInPasteboard::itemCount() const
{
    // Empty text counts as no item, even when the clipboard holds other types.
    return QGuiApplication::clipboard()->text().isEmpty() ? 0 : 1;
}

QStringList StandInPasteboard::types(int) const
{
    // Always reports plain text, whatever the clipboard holds.
    return { plainTextType };
}

std::optional<QByteArray> StandInPasteboard::data(int, const QString &type) const
{
    if (type != plainTextType)
        return std::nullopt;
    return QGuiApplication::clipboard()->text().toUtf8();
}

void StandInPasteboard::clearContents()
{
    QGuiApplication::clipboard()->clear();
}

bool StandInPasteboard::writeString(const QString &text)
{
    QGuiApplication::clipboard()->setText(text);
    return true;
}

bool StandInPasteboard::setString(const QString &text, const QString &type)
{
    // Any other type is refused without touching the clipboard.
    return type == plainTextType && writeString(text);
}

std::optional<QString> StandInPasteboard::string(const QString &type) const
{
    if (type != plainTextType)
        return std::nullopt;
    return QGuiApplication::clipboard()->text();
}

bool StandInPasteboard::writeItems(const std::vector<PasteboardItemData> &items)
{
    // The first plain-text entry across all items is written and the rest ignored. With none, the
    // clipboard is cleared and the call still reports success.
    for (const auto &item : items)
        for (const auto &[type, bytes] : item)
            if (type == plainTextType)
                return writeString(QString::fromUtf8(bytes));
    clearContents();
    return true;
}

Task<void> StandInTranscriber::startRecording()
{
    // Throws when the body runs, so starting a recording fails with modelsNotLoaded.
    throw TranscriptionError::modelsNotLoaded();
    co_return;
}

Task<QString> StandInTranscriber::stopRecording()
{
    co_return QString();
}

Task<void> StandInModelLoader::initialize(bool)
{
    // forceRedownload is ignored; every call sets the same error and notifies listeners.
    error_ = QStringLiteral("Speech recognition is not connected in this build yet.");
    emit stateChanged();
    co_return;
}

StandInHotkeyControl::StandInHotkeyControl(AppState &appState)
    : appState_(&appState)
{
}

void StandInHotkeyControl::startCapture()
{
    // appState_ becomes null once the AppState is destroyed, and these calls then do nothing.
    if (!appState_)
        return;
    appState_->setCapturingHotkey(true);
    Log::print("[Pallex] GlobalHotkeyManager: capture mode STARTED");
}

void StandInHotkeyControl::stopCapture()
{
    if (!appState_)
        return;
    Log::print("[Pallex] GlobalHotkeyManager: capture mode STOPPED");
    appState_->setCapturingHotkey(false);
}

QString StandInHotkeyControl::displayString() const
{
    if (!appState_)
        return {};
    struct Modifier {
        std::uint64_t mask;
        std::uint64_t leftFlag;
        std::uint64_t rightFlag;
        const char *name;
    };
    // Each entry tests one modifier bit of the stored mask, then its left and right device flags.
    // The order here fixes the order of the names.
    static constexpr Modifier modifiers[] = {
        { 0x40000, 0x1, 0x2000, "Ctrl" },
        { 0x80000, 0x20, 0x40, "Alt" },
        { 0x20000, 0x2, 0x4, "Shift" },
        { 0x100000, 0x8, 0x10, "Super" },
    };
    const auto mask = static_cast<std::uint64_t>(appState_->hotkeyModifierRaw());
    const auto device = static_cast<std::uint64_t>(appState_->hotkeyDeviceFlags());
    QStringList parts;
    for (const auto &modifier : modifiers) {
        if (!(mask & modifier.mask))
            continue;
        const bool left = device & modifier.leftFlag;
        const bool right = device & modifier.rightFlag;
        // Both sides or neither give the bare name; exactly one side gives a prefix, e.g. Alt with
        // only its left flag shows "Left Alt".
        const char *side = left == right ? "" : (left ? "Left " : "Right ");
        parts << QString::fromLatin1(side) + QString::fromLatin1(modifier.name);
    }
    // A key shortcut appends the raw key code, e.g. Ctrl and Shift with no side flags and key 12
    // show "Ctrl Shift Key 12".
    if (!appState_->isModifierOnlyHotkey())
        parts << QStringLiteral("Key %1").arg(appState_->hotkeyCode());
    return parts.join(QLatin1Char(' '));
}

} // namespace pallex
