// A top-bar tab; the selected one is highlighted in teal.
import QtQuick
import Halvix.Studio

Rectangle {
    id: root
    property string label
    property bool selected: false
    signal tapped()

    activeFocusOnTab: true
    Accessible.role: Accessible.PageTab
    Accessible.name: label
    Accessible.selected: selected
    Accessible.onPressAction: tapped()
    Keys.onSpacePressed: tapped()
    Keys.onReturnPressed: tapped()
    Keys.onEnterPressed: tapped()

    implicitWidth: caption.implicitWidth + 28
    implicitHeight: 34
    radius: 10
    color: selected ? Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.14) : "transparent"
    border.width: activeFocus ? 2 : 1
    border.color: activeFocus ? Theme.accentLight
                : selected ? Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.5) : "transparent"

    Text {
        id: caption
        anchors.centerIn: parent
        text: root.label
        font.family: Theme.fontFamily
        font.pixelSize: 14
        font.weight: Font.DemiBold
        color: root.selected ? Theme.primary : Theme.textSecondary
    }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: root.tapped()
    }
}
