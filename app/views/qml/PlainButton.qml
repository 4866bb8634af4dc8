// SPDX-License-Identifier: MIT
import QtQuick
import QtQuick.Controls.Basic

// A borderless button: any content, a filled rounded background, a hand cursor.
Rectangle {
    id: button
    property real horizontalInset: 0
    property real verticalInset: 0
    property bool enabled: true
    property string helpText
    signal clicked()
    default property alias content: holder.data

    implicitWidth: holder.childrenRect.width + 2 * horizontalInset
    implicitHeight: holder.childrenRect.height + 2 * verticalInset
    color: "transparent"

    Item {
        id: holder
        x: button.horizontalInset
        y: button.verticalInset
        width: childrenRect.width
        height: childrenRect.height
    }
    MouseArea {
        id: area
        anchors.fill: parent
        enabled: button.enabled
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
    ToolTip.visible: helpText.length > 0 && area.containsMouse
    ToolTip.text: helpText
    ToolTip.delay: 600
}
