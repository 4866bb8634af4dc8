// SPDX-License-Identifier: MIT
import QtQuick
import Pallex
import QtQuick.Layouts

// Covers the popover while a new shortcut is being recorded.
Rectangle {
    id: overlay
    required property PopoverViewModel model
    radius: 10
    color: Theme.surface

    MouseArea { anchors.fill: parent } // the popover below takes no clicks meanwhile

    ColumnLayout {
        anchors.centerIn: parent
        spacing: 24
        Symbol { Layout.alignment: Qt.AlignHCenter; name: "keyboard"; color: Theme.purple; size: 48 }
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: "Press new shortcut"
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: Theme.white(0.9)
        }
        Rectangle {
            Layout.alignment: Qt.AlignHCenter
            implicitWidth: currentRow.implicitWidth + 32
            implicitHeight: currentRow.implicitHeight + 20
            radius: 8
            color: Theme.card
            RowLayout {
                id: currentRow
                anchors.centerIn: parent
                spacing: 8
                Text { text: "Current"; font.pixelSize: 11; color: Theme.white(0.4) }
                Text {
                    text: overlay.model.hotkeyDisplayString
                    font.family: Theme.systemMono
                    font.pixelSize: 13
                    font.weight: Font.Medium
                    color: Theme.white(0.7)
                }
            }
        }
        Text {
            Layout.alignment: Qt.AlignHCenter
            text: "Press any key combination or modifier"
            font.pixelSize: 11
            color: Theme.white(0.3)
        }
        Text {
            objectName: "captureMessage"
            visible: text.length > 0
            Layout.alignment: Qt.AlignHCenter
            Layout.maximumWidth: overlay.width - 48
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.WordWrap
            text: overlay.model.captureMessage
            font.pixelSize: 11
            color: Theme.accent
        }
        PlainButton {
            objectName: "cancelCaptureButton"
            Layout.alignment: Qt.AlignHCenter
            Layout.bottomMargin: 8
            horizontalInset: 24
            verticalInset: 10
            radius: 8
            color: Theme.card
            onClicked: overlay.model.stopCapture()
            Text { text: "Cancel"; font.pixelSize: 12; font.weight: Font.Medium; color: Theme.white(0.6) }
        }
    }
}
