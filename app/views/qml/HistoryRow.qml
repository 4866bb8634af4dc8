// SPDX-License-Identifier: MIT
pragma ComponentBehavior: Bound
import QtQuick
import Pallex
import QtQuick.Controls.Basic
import QtQuick.Layouts

// One transcript of the history: its text, then the application, the relative time and
// a copy button; a right click offers "Copy" and "Delete".
Rectangle {
    id: row
    required property string text
    required property string appName
    required property string itemId
    required property var timestamp
    property PopoverViewModel view
    // Read through view.now, so that it follows the popover's clock.
    property string relativeTime: view && view.now ? view.relativeTime(timestamp) : ""

    implicitHeight: column.implicitHeight + 24
    radius: 8
    color: Theme.card

    ColumnLayout {
        id: column
        x: 12
        y: 12
        width: row.width - 24
        spacing: 6
        Text {
            Layout.fillWidth: true
            text: row.text
            color: Theme.white(0.85)
            font.pixelSize: 13
            wrapMode: Text.Wrap
            maximumLineCount: 4
            elide: Text.ElideRight
            horizontalAlignment: Text.AlignLeft
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 0
            Text {
                Layout.maximumWidth: column.width - 120
                text: row.appName
                color: Theme.white(0.5)
                font.pixelSize: 11
                elide: Text.ElideRight
            }
            Text { text: " • "; color: Theme.white(0.3); font.pixelSize: 11 }
            Text { objectName: "relativeTime"; text: row.relativeTime; color: Theme.white(0.4); font.pixelSize: 11 }
            Item { Layout.fillWidth: true }
            PlainButton {
                helpText: "Copy"
                onClicked: row.view.copyItem(row.text)
                Symbol { name: "doc.on.doc"; color: Theme.white(0.5); size: 11 }
            }
        }
    }
    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.RightButton
        onClicked: menu.popup()
    }
    Menu {
        id: menu
        MenuItem { text: "Copy"; onTriggered: row.view.copyItem(row.text) }
        MenuItem {
            text: "Delete"
            onTriggered: row.view.deleteItem(row.itemId)
            contentItem: Text { text: "Delete"; color: "#e5484d"; font.pixelSize: 13; leftPadding: 8 }
        }
    }
}
