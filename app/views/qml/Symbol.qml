// SPDX-License-Identifier: MIT
import QtQuick

// A symbol drawing in a colour, `size` points square.
Item {
    id: symbol
    property string name
    property color color: "white"
    property real size: 12
    implicitWidth: size
    implicitHeight: size

    Image {
        anchors.fill: parent
        sourceSize.width: Math.ceil(symbol.size * 2)
        sourceSize.height: Math.ceil(symbol.size * 2)
        source: symbol.name.length > 0 ? "image://symbol/" + symbol.name + "?" + symbol.color : ""
        smooth: true
        fillMode: Image.PreserveAspectFit
    }
}
