// SPDX-License-Identifier: MIT
import QtQuick
import QtQuick.Layouts

// A card of the settings window: a symbol, a title and a subtitle above its content.
Rectangle {
    id: card
    property string symbol
    property string title
    property string subtitle
    default property alias content: body.data

    implicitHeight: column.implicitHeight + 40
    radius: 16
    color: Theme.panel
    border.color: Theme.border
    border.width: 1

    ColumnLayout {
        id: column
        x: 20
        y: 20
        width: card.width - 40
        spacing: 16
        RowLayout {
            spacing: 10
            Symbol {
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: 2
                name: card.symbol
                color: Theme.white(0.72)
                size: 14
            }
            ColumnLayout {
                spacing: 2
                Text { text: card.title; font.pixelSize: 15; font.weight: Font.DemiBold; color: Theme.white(0.92) }
                Text { text: card.subtitle; font.pixelSize: 12; color: Theme.white(0.48) }
            }
        }
        ColumnLayout {
            id: body
            Layout.fillWidth: true
            spacing: 10
        }
    }
}
