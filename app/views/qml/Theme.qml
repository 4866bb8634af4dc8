// SPDX-License-Identifier: MIT
pragma Singleton
import QtQuick

// Colours and font families shared by the views.
QtObject {
    readonly property color accent: "#ff6602"
    readonly property color purple: "#a83cf6"
    readonly property color card: "#1f1f1f"
    readonly property color grey: "#555555"
    readonly property color surface: "#2a2a2a"
    readonly property color panel: "#1c1c1c"
    readonly property color field: "#151515"
    readonly property color border: Qt.rgba(1, 1, 1, 0.06)
    readonly property color barColor: Qt.rgba(1, 0.4, 0.008, 0.8)

    // The views' own families; the application maps them to an installed monospaced font.
    readonly property string monoVF: "RMMonoVF-Regular"
    readonly property string mono: "RM-Mono"
    readonly property string systemMono: "RM-Mono"

    function white(opacity) { return Qt.rgba(1, 1, 1, opacity) }
}
