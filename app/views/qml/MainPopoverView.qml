// SPDX-License-Identifier: MIT
import QtQuick
import Pallex
import QtQuick.Controls.Basic
import QtQuick.Layouts

// The popover under the tray icon: status, permissions, model card, activity, search,
// history and the footer's controls; the capture overlay covers it while a new
// shortcut is being recorded.
Rectangle {
    id: root
    required property PopoverViewModel model

    width: 380
    height: 460
    radius: 10
    color: Theme.surface
    focus: true
    Keys.onEscapePressed: (event) => { event.accepted = root.model.handleEscape() }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 8

        // --- 1. header ---
        RowLayout {
            Layout.fillWidth: true
            Layout.bottomMargin: 4
            spacing: 6
            Image {
                source: "qrc:/resources/icons/PallexLogo.svg"
                sourceSize.width: 36
                sourceSize.height: 36
                Layout.preferredWidth: 18
                Layout.preferredHeight: 18
            }
            Text { text: "Pallex"; font.family: Theme.monoVF; font.pixelSize: 15; color: Theme.white(0.85) }
            Item { Layout.preferredWidth: 2 }
            RowLayout {
                spacing: 6
                Rectangle {
                    objectName: "statusDot"
                    width: 8
                    height: 8
                    radius: 2.5
                    color: root.model.isStatusActive ? Theme.purple : Theme.grey
                    opacity: root.model.statusDotOpacity
                }
                Text {
                    objectName: "statusText"
                    text: root.model.statusText
                    font.family: Theme.monoVF
                    font.pixelSize: 12
                    color: Theme.white(0.6)
                }
                Text {
                    visible: root.model.activity === PopoverViewModel.Recording
                    text: root.model.elapsedText
                    font.family: Theme.monoVF
                    font.pixelSize: 13
                    color: Theme.white(0.9)
                }
                Text {
                    visible: root.model.wordCountText.length > 0
                    text: "·"
                    color: Theme.white(0.3)
                }
                Text {
                    visible: root.model.wordCountText.length > 0
                    text: root.model.wordCountText
                    font.family: Theme.monoVF
                    font.pixelSize: 11
                    color: Theme.white(0.4)
                }
            }
            Item { Layout.fillWidth: true }
        }

        // --- 2. permissions ---
        RowLayout {
            visible: !root.model.hasMicPermission
                || (!root.model.hasAccessibilityPermission && root.model.hasShortcutAccessSetup)
            Layout.topMargin: 4
            Layout.bottomMargin: 4
            spacing: 12
            PlainButton {
                visible: !root.model.hasMicPermission
                horizontalInset: 10
                verticalInset: 5
                Text { text: "Grant Mic"; font.family: Theme.mono; font.pixelSize: 11; color: Theme.accent }
            }
            PlainButton {
                objectName: "grantShortcutAccessButton"
                visible: !root.model.hasAccessibilityPermission && root.model.hasShortcutAccessSetup
                onClicked: root.model.openShortcutAccessSetup()
                horizontalInset: 10
                verticalInset: 5
                Text { text: "Grant Shortcut Access"; font.family: Theme.mono; font.pixelSize: 11; color: Theme.accent }
            }
        }

        // --- no microphone ---
        Rectangle {
            objectName: "noMicrophoneNotice"
            visible: !root.model.hasMicrophone
            Layout.fillWidth: true
            implicitHeight: noMicColumn.implicitHeight + 20
            radius: 8
            color: Theme.card
            ColumnLayout {
                id: noMicColumn
                x: 16
                width: parent.width - 32
                anchors.verticalCenter: parent.verticalCenter
                spacing: 4
                RowLayout {
                    spacing: 8
                    Symbol { name: "mic"; color: Theme.accent; size: 12 }
                    Text { text: "No microphone available"; font.family: Theme.mono; font.pixelSize: 12; color: Theme.white(0.85) }
                }
                Text {
                    Layout.fillWidth: true
                    wrapMode: Text.Wrap
                    text: "Connect a microphone, or check that the sound server (PulseAudio or PipeWire) is running."
                    font.pixelSize: 11
                    color: Theme.white(0.5)
                }
            }
        }

        // --- 3. model card ---
        Rectangle {
            objectName: "modelCard"
            visible: root.model.modelCard !== "hidden"
            Layout.fillWidth: true
            implicitHeight: modelColumn.implicitHeight + 48
            radius: 8
            color: Theme.card
            ColumnLayout {
                id: modelColumn
                anchors.centerIn: parent
                width: parent.width - 32
                spacing: 16
                Symbol {
                    visible: root.model.modelCard === "error"
                    Layout.alignment: Qt.AlignHCenter
                    name: "exclamationmark.triangle.fill"
                    color: Theme.accent
                    size: 20
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 6
                    Text {
                        objectName: "modelTitle"
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: root.model.modelTitle
                        font.family: Theme.mono
                        font.pixelSize: 12
                        color: Theme.white(0.85)
                    }
                    Text {
                        objectName: "modelDetail"
                        visible: text.length > 0
                        Layout.fillWidth: true
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        maximumLineCount: 3
                        elide: Text.ElideRight
                        text: root.model.modelCard === "error" ? root.model.modelErrorText : root.model.modelSubtitle
                        font.pixelSize: 11
                        color: root.model.modelCard === "error" ? Theme.white(0.6) : Theme.white(0.4)
                    }
                }
                Rectangle {
                    objectName: "modelProgressBar"
                    visible: root.model.modelCard === "downloading" && root.model.modelProgress >= 0
                    Layout.fillWidth: true
                    implicitHeight: 4
                    radius: 2
                    color: Theme.white(0.1)
                    Rectangle {
                        width: parent.width * Math.max(0, Math.min(1, root.model.modelProgress))
                        height: parent.height
                        radius: parent.radius
                        color: Theme.accent
                    }
                }
                RowLayout {
                    visible: root.model.modelCard === "error"
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 8
                    PlainButton {
                        objectName: "retryButton"
                        horizontalInset: 14
                        verticalInset: 8
                        radius: 8
                        color: Qt.rgba(1, 0.4, 0.008, 0.85)
                        onClicked: root.model.retryModel()
                        Text { text: "Retry"; font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.white(0.95) }
                    }
                    PlainButton {
                        objectName: "importButton"
                        horizontalInset: 14
                        verticalInset: 8
                        radius: 8
                        color: Theme.white(0.1)
                        helpText: "Import a .nemo checkpoint file you already have"
                        onClicked: root.model.chooseCheckpoint()
                        Text { text: "Import a checkpoint…"; font.pixelSize: 11; font.weight: Font.DemiBold; color: Theme.white(0.85) }
                    }
                }
                Text {
                    objectName: "modelNote"
                    visible: root.model.modelCard === "error" && text.length > 0
                    Layout.fillWidth: true
                    horizontalAlignment: Text.AlignHCenter
                    text: root.model.modelNote
                    font.pixelSize: 10
                    color: Theme.white(0.4)
                }
            }
        }

        // --- 4. activity card ---
        Rectangle {
            objectName: "activityCard"
            visible: root.model.activity !== PopoverViewModel.None
            Layout.fillWidth: true
            implicitHeight: activityRow.implicitHeight + 20
            radius: 8
            color: Theme.card
            RowLayout {
                id: activityRow
                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                spacing: 8
                LevelBars {
                    visible: root.model.activity === PopoverViewModel.Recording
                    levels: root.model.audioLevels
                }
                Rectangle {
                    width: 8
                    height: 8
                    radius: 4
                    color: root.model.activity === PopoverViewModel.Processing ? Theme.accent : Theme.purple
                }
                Text {
                    objectName: "activityText"
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                    text: root.model.activityText
                    font.pixelSize: 12
                    font.weight: Font.Medium
                    color: Theme.white(0.6)
                }
                PlainButton {
                    visible: root.model.activity === PopoverViewModel.Recording
                    horizontalInset: 8
                    verticalInset: 4
                    radius: 4
                    color: Qt.rgba(1, 0.23, 0.19, 0.3)
                    onClicked: root.model.stopRecording()
                    Text { text: "Stop"; font.family: Theme.mono; font.pixelSize: 10; color: Theme.white(0.7) }
                }
            }
        }

        // --- 5. search ---
        Rectangle {
            Layout.fillWidth: true
            implicitHeight: searchField.implicitHeight + 20
            radius: 8
            color: Theme.card
            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                spacing: 8
                Symbol { name: "magnifyingglass"; color: Theme.white(0.4); size: 12 }
                TextField {
                    id: searchField
                    objectName: "searchField"
                    Layout.fillWidth: true
                    padding: 0
                    background: null
                    placeholderText: "Search transcripts..."
                    placeholderTextColor: Theme.white(0.3)
                    color: Theme.white(0.85)
                    font.pixelSize: 13
                    selectByMouse: true
                    text: root.model.searchText
                    onTextEdited: root.model.searchText = text
                }
                PlainButton {
                    visible: root.model.searchText.length > 0
                    onClicked: root.model.clearSearch()
                    Symbol { name: "xmark.circle.fill"; color: Theme.white(0.4); size: 12 }
                }
            }
        }

        // --- 6. history ---
        // The newest recording whose transcription failed can be transcribed again.
        Rectangle {
            objectName: "failedRecordingCard"
            visible: root.model.hasFailedRecording
            Layout.fillWidth: true
            implicitHeight: failedRow.implicitHeight + 16
            radius: 8
            color: Theme.card
            RowLayout {
                id: failedRow
                anchors.fill: parent
                anchors.leftMargin: 12
                anchors.rightMargin: 12
                spacing: 8
                Symbol { name: "exclamationmark.triangle.fill"; color: Theme.accent; size: 12 }
                Text {
                    Layout.fillWidth: true
                    elide: Text.ElideRight
                    text: "A dictation couldn’t be transcribed"
                    font.pixelSize: 12
                    color: Theme.white(0.6)
                }
                PlainButton {
                    objectName: "retryRecordingButton"
                    enabled: !root.model.isRetryingRecording
                    horizontalInset: 8
                    verticalInset: 4
                    radius: 4
                    color: Qt.rgba(1, 0.4, 0.008, 0.85)
                    onClicked: root.model.retryFailedRecording()
                    Text {
                        text: root.model.retryRecordingText
                        font.pixelSize: 11
                        font.weight: Font.DemiBold
                        color: Theme.white(0.95)
                    }
                }
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            ColumnLayout {
                objectName: "emptyState"
                visible: root.model.isHistoryEmpty
                anchors.centerIn: parent
                spacing: 8
                Symbol {
                    Layout.alignment: Qt.AlignHCenter
                    name: root.model.emptySymbol
                    color: Theme.white(0.2)
                    size: 28
                }
                Text {
                    Layout.alignment: Qt.AlignHCenter
                    text: root.model.emptyTitle
                    font.pixelSize: 13
                    font.weight: Font.Medium
                    color: Theme.white(0.4)
                }
                Text {
                    Layout.alignment: Qt.AlignHCenter
                    visible: root.model.emptyHint.length > 0
                    text: root.model.emptyHint
                    font.pixelSize: 12
                    color: Theme.white(0.3)
                }
            }

            ListView {
                id: list
                objectName: "historyList"
                visible: !root.model.isHistoryEmpty
                anchors.fill: parent
                clip: true
                spacing: 8
                boundsBehavior: Flickable.StopAtBounds
                model: root.model.history
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded; width: 6 }
                // The delegate and the footer reach the list and the popover's model by id:
                // Qt 6.4 refuses to create them under "pragma ComponentBehavior: Bound".
                // qmllint disable unqualified
                delegate: HistoryRow {
                    width: list.width
                    view: root.model
                }
                footer: Item {
                    width: list.width
                    height: root.model.hasMore ? loadMore.implicitHeight + 8 : 0
                    visible: root.model.hasMore
                    PlainButton {
                        id: loadMore
                        objectName: "loadMoreButton"
                        y: 8
                        width: parent.width
                        verticalInset: 8
                        onClicked: root.model.loadMore()
                        // qmllint enable unqualified
                        Text {
                            width: loadMore.width
                            horizontalAlignment: Text.AlignHCenter
                            text: "Load more..."
                            font.pixelSize: 12
                            font.weight: Font.Medium
                            color: Theme.white(0.5)
                        }
                    }
                }
            }
        }

        // --- 7. footer ---
        ColumnLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4
            spacing: 8
            RowLayout {
                Layout.fillWidth: true
                spacing: 10
                PlainButton {
                    objectName: "shortcutButton"
                    onClicked: root.model.startCapture()
                    Row {
                        spacing: 5
                        Symbol { anchors.verticalCenter: parent.verticalCenter; name: "keyboard"; color: Theme.white(0.6); size: 12 }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: root.model.hotkeyDisplayString
                            font.family: Theme.systemMono
                            font.pixelSize: 11
                            font.weight: Font.Medium
                            color: Theme.white(0.7)
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            leftPadding: 4
                            text: "click to change"
                            font.pixelSize: 9
                            color: Theme.white(0.25)
                        }
                    }
                }
                Item { Layout.fillWidth: true }
                PlainButton {
                    helpText: root.model.soundsToggleText
                    onClicked: root.model.toggleMute()
                    Symbol { name: root.model.soundsSymbol; color: Theme.white(0.4); size: 13 }
                }
                PlainButton {
                    objectName: "settingsButton"
                    helpText: "Open settings"
                    onClicked: root.model.openSettings()
                    Symbol { name: "gearshape"; color: Theme.white(0.4); size: 13 }
                }
                PlainButton {
                    helpText: "Clear history"
                    onClicked: root.model.clearHistory()
                    Symbol { name: "trash"; color: Theme.white(0.4); size: 13 }
                }
                PlainButton {
                    helpText: "Quit Pallex"
                    onClicked: root.model.quit()
                    Symbol { name: "xmark.circle.fill"; color: Theme.white(0.4); size: 13 }
                }
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 6
                PlainButton {
                    id: micButton
                    horizontalInset: 10
                    verticalInset: 5
                    radius: 6
                    color: Theme.card
                    Layout.maximumWidth: 220
                    onClicked: micMenu.popup(micButton, 0, -micMenu.implicitHeight - 4)
                    Row {
                        spacing: 5
                        Symbol { anchors.verticalCenter: parent.verticalCenter; name: "mic"; color: Theme.white(0.6); size: 11 }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            width: Math.min(implicitWidth, 160)
                            elide: Text.ElideRight
                            text: root.model.micDisplayName
                            font.pixelSize: 10
                            font.weight: Font.Medium
                            color: Theme.white(0.6)
                        }
                        Symbol { anchors.verticalCenter: parent.verticalCenter; name: "chevron.up.chevron.down"; color: Theme.white(0.3); size: 8 }
                    }
                }
                Item { Layout.fillWidth: true }
                Text { text: root.model.versionText; font.pixelSize: 10; color: Theme.white(0.3) }
                // Without a release feed the package source brings updates: no link.
                Text { visible: root.model.hasUpdateFeed; text: "•"; font.pixelSize: 10; color: Theme.white(0.2) }
                PlainButton {
                    objectName: "checkForUpdatesButton"
                    visible: root.model.hasUpdateFeed
                    enabled: root.model.canCheckForUpdates
                    onClicked: root.model.checkForUpdates()
                    Text {
                        text: "Check for Updates"
                        font.pixelSize: 10
                        color: Theme.accent
                        opacity: root.model.canCheckForUpdates ? 1.0 : 0.45
                    }
                }
            }
        }
    }

    // The microphone menu, in the popover's colours, as wide as its longest entry (long
    // names wrap within the popover rather than being cut off).
    Menu {
        id: micMenu
        objectName: "micMenu"
        padding: 4
        width: {
            let widest = 0
            for (let i = 0; i < count; ++i) {
                const entry = itemAt(i)
                if (entry)
                    widest = Math.max(widest, entry.implicitWidth)
            }
            return Math.min(root.width - 16, Math.max(160, widest + leftPadding + rightPadding))
        }
        background: Rectangle {
            implicitWidth: 160
            color: Theme.card
            radius: 8
            border.color: Theme.white(0.12)
            border.width: 1
        }
        Repeater {
            model: root.model.micItems
            delegate: MenuItem {
                id: micItem
                required property var modelData
                objectName: micItem.modelData.isDivider ? "micMenuDivider" : "micMenuItem"
                enabled: !micItem.modelData.isDivider
                checkable: !micItem.modelData.isDivider
                checked: micItem.modelData.isSelected === true
                text: micItem.modelData.isDivider ? "" : micItem.modelData.title
                leftPadding: 28
                rightPadding: 12
                topPadding: micItem.modelData.isDivider ? 4 : 6
                bottomPadding: micItem.modelData.isDivider ? 4 : 6
                // The menu's items reach the popover by id, as above.
                // qmllint disable unqualified
                onTriggered: root.model.selectMic(micItem.modelData.uid)
                // qmllint enable unqualified
                indicator: Symbol {
                    x: 10
                    y: (micItem.height - height) / 2
                    visible: micItem.checked
                    name: "checkmark"
                    color: Theme.white(0.85)
                    size: 11
                }
                // The widest a line may grow before it wraps: the popover's width.
                // qmllint disable unqualified
                readonly property real maximumTextWidth: root.width - 16 - micMenu.leftPadding
                    - micMenu.rightPadding - micItem.leftPadding - micItem.rightPadding
                // qmllint enable unqualified
                contentItem: Column {
                    spacing: 2
                    Text {
                        objectName: "micMenuTitle"
                        visible: !micItem.modelData.isDivider
                        width: Math.min(implicitWidth, micItem.maximumTextWidth)
                        wrapMode: Text.Wrap
                        text: micItem.text
                        font.pixelSize: 12
                        color: Theme.white(0.85)
                    }
                    Text {
                        objectName: "micMenuNote"
                        visible: !micItem.modelData.isDivider && text.length > 0
                        width: Math.min(implicitWidth, micItem.maximumTextWidth)
                        wrapMode: Text.Wrap
                        text: micItem.modelData.note || ""
                        font.pixelSize: 10
                        color: Theme.white(0.4)
                    }
                }
                background: Rectangle {
                    radius: 4
                    color: micItem.highlighted ? Theme.white(0.08) : "transparent"
                    Rectangle {
                        visible: micItem.modelData.isDivider === true
                        x: 8
                        width: parent.width - 16
                        y: parent.height / 2
                        height: 1
                        color: Theme.white(0.1)
                    }
                }
            }
        }
    }

    CaptureOverlay {
        anchors.fill: parent
        visible: root.model.isCapturingHotkey
        model: root.model
    }
}
