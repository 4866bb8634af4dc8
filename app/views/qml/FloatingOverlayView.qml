// SPDX-License-Identifier: MIT
import QtQuick
import Pallex

// The recording capsule: level bars, a pulsing dot, the elapsed time and, after an
// arrow, the application that will receive the text; "Loading model…" while the model
// is still on its way; "until next press" for a recording that a press without a
// release started, the time left near the longest recording. A message (why a press
// did not record) replaces all of it. Fades in over 0.15 s.
Rectangle {
    id: root
    required property FloatingOverlayModel model

    readonly property bool showsMessage: root.model.message !== ""
    width: (showsMessage ? messageText.implicitWidth : row.implicitWidth) + 36
    height: (showsMessage ? messageText.implicitHeight : row.implicitHeight) + 24
    radius: 10
    color: Theme.surface
    opacity: 0
    Component.onCompleted: opacity = 1
    Behavior on opacity { NumberAnimation { duration: 150; easing.type: Easing.OutCubic } }

    Text {
        id: messageText
        objectName: "message"
        anchors.centerIn: parent
        visible: root.showsMessage
        text: root.model.message
        font.pixelSize: 13
        font.weight: Font.Medium
        color: Theme.white(0.9)
    }

    Row {
        id: row
        anchors.centerIn: parent
        visible: !root.showsMessage
        spacing: 12
        LevelBars {
            anchors.verticalCenter: parent.verticalCenter
            levels: root.model.audioLevels
        }
        Rectangle {
            objectName: "dot"
            anchors.verticalCenter: parent.verticalCenter
            width: 8
            height: 8
            radius: 4
            color: Theme.purple
            opacity: root.model.dotOpacity
            Behavior on opacity { NumberAnimation { duration: 400; easing.type: Easing.InOutQuad } }
        }
        Text {
            objectName: "time"
            anchors.verticalCenter: parent.verticalCenter
            text: root.model.timeText
            font.family: Theme.systemMono
            font.pixelSize: 13
            font.weight: Font.Medium
            color: Theme.white(0.9)
        }
        Symbol {
            anchors.verticalCenter: parent.verticalCenter
            name: "arrow.right"
            color: Theme.white(0.5)
            size: 11
        }
        Text {
            objectName: "appName"
            anchors.verticalCenter: parent.verticalCenter
            width: Math.min(implicitWidth, 240)
            elide: Text.ElideRight
            text: root.model.activeAppName
            font.pixelSize: 13
            font.weight: Font.Medium
            color: Theme.white(0.9)
        }
        Text {
            objectName: "limit"
            anchors.verticalCenter: parent.verticalCenter
            visible: text !== ""
            text: root.model.limitText
            font.family: Theme.systemMono
            font.pixelSize: 13
            font.weight: Font.Medium
            color: Theme.white(0.6)
        }
        Text {
            objectName: "status"
            anchors.verticalCenter: parent.verticalCenter
            visible: text !== ""
            text: root.model.statusText
            font.pixelSize: 13
            font.weight: Font.Medium
            color: Theme.accent
        }
    }
}
