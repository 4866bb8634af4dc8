// SPDX-License-Identifier: MIT
import QtQuick

// Five decorative level bars, 3 points wide, up to 14 points high.
Row {
    id: bars
    property var levels: [0.3, 0.3, 0.3, 0.3, 0.3]
    spacing: 2
    height: 14
    Repeater {
        model: 5
        Rectangle {
            required property int index
            anchors.verticalCenter: parent.verticalCenter
            width: 3
            // qmllint disable unqualified
            height: bars.levels[index] * 14
            // qmllint enable unqualified
            radius: 1
            color: Theme.barColor
            Behavior on height { NumberAnimation { duration: 200; easing.type: Easing.InOutQuad } }
        }
    }
}
