// SPDX-License-Identifier: MIT
#include "app/platform/KeyChord.h"

#include <array>
#include <utility>

namespace pallex {

namespace {

// Key code and name. Names of keys a Linux keyboard labels with a word use the word
// (Enter, Tab, Backspace, Esc).
constexpr std::pair<std::uint16_t, const char *> keyNames[] = {
    { 0, "A" },
    { 1, "S" },
    { 2, "D" },
    { 3, "F" },
    { 4, "H" },
    { 5, "G" },
    { 6, "Z" },
    { 7, "X" },
    { 8, "C" },
    { 9, "V" },
    { 11, "B" },
    { 12, "Q" },
    { 13, "W" },
    { 14, "E" },
    { 15, "R" },
    { 16, "Y" },
    { 17, "T" },
    { 18, "1" },
    { 19, "2" },
    { 20, "3" },
    { 21, "4" },
    { 22, "6" },
    { 23, "5" },
    { 24, "=" },
    { 25, "9" },
    { 26, "7" },
    { 27, "-" },
    { 28, "8" },
    { 29, "0" },
    { 30, "]" },
    { 31, "O" },
    { 32, "U" },
    { 33, "[" },
    { 34, "I" },
    { 35, "P" },
    { 36, "Enter" },
    { 37, "L" },
    { 38, "J" },
    { 39, "'" },
    { 40, "K" },
    { 41, ";" },
    { 42, "\\" },
    { 43, "," },
    { 44, "/" },
    { 45, "N" },
    { 46, "M" },
    { 47, "." },
    { 48, "Tab" },
    { 49, "Space" },
    { 50, "`" },
    { 51, "Backspace" },
    { 53, "Esc" },
    { 96, "F5" },
    { 97, "F6" },
    { 98, "F7" },
    { 99, "F3" },
    { 100, "F8" },
    { 101, "F9" },
    { 103, "F11" },
    { 105, "F13" },
    { 107, "F14" },
    { 109, "F10" },
    { 111, "F12" },
    { 113, "F15" },
    { 118, "F4" },
    { 120, "F2" },
    { 122, "F1" },
    { 123, "←" },
    { 124, "→" },
    { 125, "↓" },
    { 126, "↑" },
};

// A modifier's bit in modifiers, its left and right bits in deviceFlags, and the word shown for
// it.
struct ModifierName {
    std::uint64_t bit;
    std::uint64_t leftBit;
    std::uint64_t rightBit;
    const char *word;
};

// In the order the texts list them.
constexpr std::array<ModifierName, 4> modifierNames = { {
    { KeyChord::controlBit, KeyChord::leftControlBit, KeyChord::rightControlBit, "Ctrl" },
    { KeyChord::altBit, KeyChord::leftAltBit, KeyChord::rightAltBit, "Alt" },
    { KeyChord::shiftBit, KeyChord::leftShiftBit, KeyChord::rightShiftBit, "Shift" },
    { KeyChord::superBit, KeyChord::leftSuperBit, KeyChord::rightSuperBit, "Super" },
} };

} // namespace

// Linear search through keyNames; a code without an entry gets a generic name, for example code 10
// gives "Key10".
QString KeyChord::keyName(std::uint16_t keyCode)
{
    for (const auto &[code, name] : keyNames)
        if (code == keyCode)
            return QString::fromUtf8(name);
    return QStringLiteral("Key") + QString::number(keyCode);
}

QString KeyChord::displayText() const
{
    // A modifier-only chord names just the first modifier set, in Ctrl, Alt, Shift, Super order,
    // together with its side.
    if (isModifierOnly) {
        for (const auto &m : modifierNames) {
            if (!(modifiers & m.bit))
                continue;
            QString side;
            // Right is checked before left, so when both device bits are set the text says
            // "Right".
            if (deviceFlags & m.rightBit)
                side = QStringLiteral("Right ");
            else if (deviceFlags & m.leftBit)
                side = QStringLiteral("Left ");
            return side + QString::fromUtf8(m.word);
        }
        // With no modifier bit set, there is nothing to name.
        return QStringLiteral("None");
    }
    QString text;
    // Every modifier set is listed, each followed by "+", without its side; example: control and
    // shift with code 40 give "Ctrl+Shift+K".
    for (const auto &m : modifierNames)
        if (modifiers & m.bit)
            text += QString::fromUtf8(m.word) + QLatin1Char('+');
    return text + keyName(keyCode);
}

} // namespace pallex
