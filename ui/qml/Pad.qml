// A small rounded pad with a short bold label. Active: tinted fill, border
// and label in the accent colour; inactive: faint border, grey label.
import QtQuick
import Halvix.Studio

Rectangle {
    id: root
    property string label
    property bool active: false
    property color accent: Theme.primary
    // What a screen reader calls it, e.g. "Mic mute"; the label otherwise.
    property string accessibleName: label
    signal tapped()

    activeFocusOnTab: visible
    Accessible.role: Accessible.Button
    Accessible.name: accessibleName
    Accessible.checkable: true
    Accessible.checked: active
    Accessible.onPressAction: tapped()
    Accessible.onToggleAction: tapped()
    Keys.onSpacePressed: tapped()
    Keys.onReturnPressed: tapped()
    Keys.onEnterPressed: tapped()

    implicitWidth: Math.max(36, caption.implicitWidth + 16)
    implicitHeight: 24
    radius: 6
    color: active ? Qt.rgba(accent.r, accent.g, accent.b, 0.18) : "transparent"
    border.width: activeFocus ? 2 : 1
    border.color: activeFocus ? Theme.accentLight : active ? accent : Qt.rgba(1, 1, 1, 0.14)
    Behavior on color { ColorAnimation { duration: 160 } }
    Behavior on border.color { ColorAnimation { duration: 160 } }

    Text {
        id: caption
        anchors.centerIn: parent
        text: root.label
        font.family: Theme.fontFamily
        font.pixelSize: 11
        font.weight: Font.Bold
        font.letterSpacing: 0.6
        color: root.active ? root.accent : Theme.textSecondary
        Behavior on color { ColorAnimation { duration: 160 } }
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: root.tapped()
    }
}
