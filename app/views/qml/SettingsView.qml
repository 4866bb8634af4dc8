// SPDX-License-Identifier: MIT
pragma ComponentBehavior: Bound
import QtQuick
import Pallex
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The settings window: the recording shortcut, the dictionary of exact replacements,
// and the version with the update check.
Rectangle {
    id: root
    required property SettingsViewModel model

    width: 860
    height: 720
    color: Theme.surface

    component Field: TextField {
        Layout.fillWidth: true
        leftPadding: 13
        rightPadding: 13
        topPadding: 10
        bottomPadding: 10
        font.pixelSize: 13
        color: Theme.white(0.9)
        placeholderTextColor: Theme.white(0.3)
        selectByMouse: true
        background: Rectangle { radius: 10; color: Theme.field; border.color: Theme.border; border.width: 1 }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 28
        spacing: 20

        // --- header ---
        ColumnLayout {
            spacing: 10
            RowLayout {
                spacing: 8
                Image {
                    source: "qrc:/resources/icons/PallexLogo.svg"
                    sourceSize.width: 36
                    sourceSize.height: 36
                    Layout.preferredWidth: 18
                    Layout.preferredHeight: 18
                }
                Text { text: "Pallex"; font.family: Theme.monoVF; font.pixelSize: 15; color: Theme.white(0.92) }
            }
            Text {
                text: "Set the shortcut and manage exact phrase replacements."
                font.pixelSize: 13
                font.weight: Font.Medium
                color: Theme.white(0.54)
            }
        }

        ScrollView {
            id: scroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            ScrollBar.vertical.policy: ScrollBar.AlwaysOff
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
            contentWidth: availableWidth

            ColumnLayout {
                width: scroll.availableWidth
                spacing: 16

                Item { Layout.preferredHeight: 1 }

                // --- shortcut card ---
                SettingsCard {
                    Layout.fillWidth: true
                    symbol: "keyboard.fill"
                    title: "Recording shortcut"
                    subtitle: "Hold to record. Release to transcribe and paste."
                    RowLayout {
                        spacing: 16
                        Rectangle {
                            implicitWidth: Math.max(180, shortcutColumn.implicitWidth + 28)
                            implicitHeight: shortcutColumn.implicitHeight + 24
                            radius: 12
                            color: Theme.field
                            border.color: Theme.border
                            ColumnLayout {
                                id: shortcutColumn
                                x: 14
                                y: 12
                                spacing: 5
                                Text { text: "Current shortcut"; font.family: Theme.monoVF; font.pixelSize: 10; color: Theme.white(0.32) }
                                Text {
                                    objectName: "currentShortcut"
                                    text: root.model.hotkeyDisplayString
                                    font.family: Theme.monoVF
                                    font.pixelSize: 12
                                    color: Theme.white(0.86)
                                }
                            }
                        }
                        PlainButton {
                            objectName: "changeShortcutButton"
                            enabled: !root.model.isCapturingHotkey
                            horizontalInset: 14
                            verticalInset: 10
                            radius: 10
                            color: Theme.field
                            border.width: 1
                            border.color: root.model.isCapturingHotkey ? Qt.rgba(1, 0.4, 0.008, 0.28) : Theme.border
                            onClicked: root.model.startCapture()
                            Row {
                                spacing: 7
                                opacity: root.model.isCapturingHotkey ? 0.9 : 0.82
                                Symbol { anchors.verticalCenter: parent.verticalCenter; name: "keyboard.fill"; color: "white"; size: 11 }
                                Text {
                                    objectName: "changeShortcutLabel"
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: root.model.captureButtonText
                                    font.family: Theme.monoVF
                                    font.pixelSize: 11
                                    color: "white"
                                }
                            }
                        }
                        Text {
                            objectName: "captureMessage"
                            visible: text.length > 0
                            Layout.fillWidth: true
                            wrapMode: Text.WordWrap
                            text: root.model.captureMessage
                            font.pixelSize: 12
                            color: Theme.accent
                        }
                    }
                }

                // --- key binding card (desktops whose own key bindings hand over the shortcut) ---
                SettingsCard {
                    objectName: "keyBindingCard"
                    visible: root.model.keyBindingLines !== ""
                    Layout.fillWidth: true
                    symbol: "keyboard"
                    title: "Key binding for " + root.model.keyBindingDesktop
                    subtitle: "Pallex cannot watch the keyboard here: your desktop hands the shortcut over."
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        Text {
                            objectName: "keyBindingInstructions"
                            Layout.fillWidth: true
                            wrapMode: Text.WordWrap
                            text: root.model.keyBindingInstructions
                            font.pixelSize: 12
                            color: Theme.white(0.7)
                        }
                        Rectangle {
                            Layout.fillWidth: true
                            implicitHeight: bindingLines.implicitHeight + 20
                            radius: 10
                            color: Theme.field
                            border.color: Theme.border
                            TextEdit {
                                id: bindingLines
                                objectName: "keyBindingLines"
                                x: 12
                                y: 10
                                width: parent.width - 24
                                readOnly: true
                                selectByMouse: true
                                wrapMode: TextEdit.WrapAnywhere
                                text: root.model.keyBindingLines
                                font.family: Theme.monoVF
                                font.pixelSize: 11
                                color: Theme.white(0.86)
                            }
                        }
                    }
                }

                // --- text insertion card ---
                SettingsCard {
                    Layout.fillWidth: true
                    symbol: "keyboard"
                    title: "Text insertion"
                    subtitle: "Paste goes through the clipboard, then restores it. Type sends keys, clipboard untouched."
                    RowLayout {
                        spacing: 10
                        Repeater {
                            model: [ { method: "paste", label: "Paste" }, { method: "type", label: "Type" } ]
                            delegate: PlainButton {
                                id: choice
                                required property var modelData
                                readonly property bool isChosen: root.model.insertionMethod === choice.modelData.method
                                objectName: "insertion_" + choice.modelData.method
                                horizontalInset: 14
                                verticalInset: 10
                                radius: 10
                                color: Theme.field
                                border.width: 1
                                border.color: isChosen ? Qt.rgba(1, 0.4, 0.008, 0.28) : Theme.border
                                onClicked: root.model.insertionMethod = choice.modelData.method
                                Text {
                                    text: choice.modelData.label
                                    font.family: Theme.monoVF
                                    font.pixelSize: 11
                                    color: Theme.white(choice.isChosen ? 0.9 : 0.5)
                                }
                            }
                        }
                    }
                }

                // --- keyboard devices card (Wayland sessions) ---
                SettingsCard {
                    Layout.fillWidth: true
                    visible: root.model.offersKeyboardDevices
                    symbol: "keyboard"
                    title: "Read the keyboard devices"
                    subtitle: "Pallex can then see every key you press, in every application. It only looks for your shortcut and never records or sends keys."
                    RowLayout {
                        spacing: 10
                        PlainButton {
                            objectName: "keyboardDevicesSwitch"
                            horizontalInset: 14
                            verticalInset: 10
                            radius: 10
                            color: Theme.field
                            border.width: 1
                            border.color: root.model.readsKeyboardDevices ? Qt.rgba(1, 0.4, 0.008, 0.28) : Theme.border
                            onClicked: root.model.readsKeyboardDevices = !root.model.readsKeyboardDevices
                            Text {
                                text: root.model.readsKeyboardDevices ? "On" : "Off"
                                font.family: Theme.monoVF
                                font.pixelSize: 11
                                color: Theme.white(root.model.readsKeyboardDevices ? 0.9 : 0.5)
                            }
                        }
                        Text {
                            Layout.fillWidth: true
                            visible: !root.model.canReadKeyboardDevices
                            wrapMode: Text.WordWrap
                            text: "Your user cannot read them yet: join the input group (sudo usermod -aG input $USER) and log in again."
                            font.pixelSize: 12
                            color: Theme.white(0.5)
                        }
                    }
                }

                // --- speech model card ---
                SettingsCard {
                    Layout.fillWidth: true
                    symbol: "waveform"
                    title: "Speech model"
                    subtitle: "Release its memory after a while without dictation. The next press records at once while it loads again."
                    RowLayout {
                        spacing: 10
                        Repeater {
                            model: [ { minutes: 0, label: "Keep loaded" }, { minutes: 5, label: "5 min" },
                                { minutes: 15, label: "15 min" }, { minutes: 60, label: "1 hour" } ]
                            delegate: PlainButton {
                                id: releaseChoice
                                required property var modelData
                                readonly property bool isChosen: root.model.releaseModelAfterMinutes === releaseChoice.modelData.minutes
                                objectName: "releaseModel_" + releaseChoice.modelData.minutes
                                horizontalInset: 14
                                verticalInset: 10
                                radius: 10
                                color: Theme.field
                                border.width: 1
                                border.color: isChosen ? Qt.rgba(1, 0.4, 0.008, 0.28) : Theme.border
                                onClicked: root.model.releaseModelAfterMinutes = releaseChoice.modelData.minutes
                                Text {
                                    text: releaseChoice.modelData.label
                                    font.family: Theme.monoVF
                                    font.pixelSize: 11
                                    color: Theme.white(releaseChoice.isChosen ? 0.9 : 0.5)
                                }
                            }
                        }
                    }
                }

                // --- dictionary card ---
                SettingsCard {
                    Layout.fillWidth: true
                    symbol: "book.closed.fill"
                    title: "Dictionary"
                    subtitle: "Add exact replacements Pallex applies locally right before paste."

                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 10
                        Field {
                            objectName: "fromField"
                            placeholderText: "Misheard phrase"
                            text: root.model.newExactFrom
                            onTextEdited: root.model.newExactFrom = text
                        }
                        Symbol { name: "arrow.right"; color: Theme.white(0.34); size: 10 }
                        Field {
                            objectName: "toField"
                            placeholderText: "Preferred text"
                            text: root.model.newExactTo
                            onTextEdited: root.model.newExactTo = text
                        }
                        PlainButton {
                            objectName: "addButton"
                            enabled: root.model.canAdd
                            horizontalInset: 13
                            verticalInset: 10
                            radius: 10
                            color: Theme.field
                            border.width: 1
                            border.color: root.model.canAdd ? Qt.rgba(1, 0.4, 0.008, 0.28) : Theme.border
                            onClicked: root.model.add()
                            Row {
                                spacing: 6
                                opacity: root.model.canAdd ? 0.88 : 0.24
                                Symbol { anchors.verticalCenter: parent.verticalCenter; name: "plus.circle.fill"; color: "white"; size: 11 }
                                Text { anchors.verticalCenter: parent.verticalCenter; text: "Add"; font.family: Theme.monoVF; font.pixelSize: 11; color: "white" }
                            }
                        }
                    }

                    // The empty state, or the rules with "Clear all" below them.
                    Rectangle {
                        objectName: "emptyDictionary"
                        visible: !root.model.hasEntries
                        Layout.fillWidth: true
                        implicitHeight: emptyRow.implicitHeight + 26
                        radius: 12
                        color: Theme.field
                        border.color: Theme.border
                        Row {
                            id: emptyRow
                            x: 14
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 10
                            Symbol { anchors.verticalCenter: parent.verticalCenter; name: "text.badge.plus"; color: Theme.white(0.42); size: 11 }
                            Text { text: "No custom phrases yet."; font.pixelSize: 13; color: Theme.white(0.5) }
                        }
                    }
                    Rectangle {
                        visible: root.model.hasEntries
                        Layout.fillWidth: true
                        implicitHeight: rules.height + clearRow.height + 1
                        radius: 12
                        color: Theme.field
                        border.color: Theme.border
                        ListView {
                            id: rules
                            objectName: "rulesList"
                            width: parent.width
                            // Up to eight rows show at once; longer lists scroll.
                            height: Math.min(contentHeight, 8 * 58)
                            clip: true
                            interactive: contentHeight > height
                            boundsBehavior: Flickable.StopAtBounds
                            model: root.model.entries
                            delegate: Item {
                                id: rule
                                required property int index
                                required property string from
                                required property string to
                                width: rules.width
                                height: ruleRow.implicitHeight + 24
                                Rectangle {
                                    visible: rule.index > 0
                                    x: 14
                                    width: parent.width - 28
                                    height: 1
                                    color: Qt.rgba(1, 1, 1, 0.05)
                                }
                                RowLayout {
                                    id: ruleRow
                                    x: 14
                                    y: 12
                                    width: parent.width - 28
                                    spacing: 10
                                    Symbol { name: "arrow.right.circle.fill"; color: Theme.white(0.42); size: 11 }
                                    ColumnLayout {
                                        Layout.fillWidth: true
                                        spacing: 4
                                        Text {
                                            Layout.fillWidth: true
                                            elide: Text.ElideRight
                                            text: rule.from
                                            font.family: Theme.monoVF
                                            font.pixelSize: 10
                                            color: Theme.white(0.38)
                                        }
                                        Text {
                                            Layout.fillWidth: true
                                            elide: Text.ElideRight
                                            text: rule.to
                                            font.pixelSize: 13
                                            font.weight: Font.Medium
                                            color: Theme.white(0.9)
                                        }
                                    }
                                    PlainButton {
                                        onClicked: root.model.remove(rule.from)
                                        Symbol { name: "xmark.circle.fill"; color: Theme.white(0.34); size: 12 }
                                    }
                                }
                            }
                        }
                        Rectangle {
                            x: 14
                            y: rules.height
                            width: parent.width - 28
                            height: 1
                            color: Qt.rgba(1, 1, 1, 0.05)
                        }
                        RowLayout {
                            id: clearRow
                            y: rules.height + 1
                            width: parent.width
                            Item { Layout.fillWidth: true }
                            PlainButton {
                                objectName: "clearAllButton"
                                horizontalInset: 14
                                verticalInset: 10
                                onClicked: root.model.clearAll()
                                Text { text: "Clear all"; font.family: Theme.monoVF; font.pixelSize: 10; color: Theme.white(0.42) }
                            }
                        }
                    }
                }
                Item { Layout.preferredHeight: 1 }
            }
        }

        // --- footer ---
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Item { Layout.fillWidth: true }
            Text { objectName: "productName"; text: "Pallex"; font.family: Theme.monoVF; font.pixelSize: 10; color: Theme.white(0.34) }
            Text { text: "•"; font.pixelSize: 10; color: Theme.white(0.18) }
            Text { text: root.model.versionText; font.family: Theme.monoVF; font.pixelSize: 10; color: Theme.white(0.34) }
            Text { text: "•"; font.pixelSize: 10; color: Theme.white(0.18) }
            // Without a release feed there is nothing to check: the package source updates it.
            Text {
                objectName: "updatesFromPackageSource"
                visible: !root.model.hasUpdateFeed
                text: "Updates come from your package source"
                font.family: Theme.monoVF
                font.pixelSize: 10
                color: Theme.white(0.34)
            }
            PlainButton {
                objectName: "checkForUpdatesButton"
                visible: root.model.hasUpdateFeed
                enabled: root.model.canCheckForUpdates
                onClicked: root.model.checkForUpdates()
                Text {
                    text: "Check for updates"
                    font.family: Theme.monoVF
                    font.pixelSize: 10
                    color: root.model.canCheckForUpdates ? Theme.white(0.62) : Theme.white(0.24)
                }
            }
        }
    }
}
