// A compact console button: filled (accent background) or outlined.
import QtQuick
import QtQuick.Controls.Basic as B
import Halvix.Studio

B.Button {
    id: control
    property bool filled: false
    property color accent: Theme.primary
    property color outline: Qt.rgba(1, 1, 1, 0.18)
    property color labelColor: filled ? Theme.onPrimary : Theme.text

    leftPadding: 16
    rightPadding: 16
    topPadding: 8
    bottomPadding: 8
    font.family: Theme.fontFamily
    font.pixelSize: 13
    font.weight: Font.DemiBold
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: text
    // Enter presses a focused button as Space does.
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()

    contentItem: Text {
        text: control.text
        font: control.font
        color: control.labelColor
        opacity: control.enabled ? 1 : 0.55
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        implicitHeight: 34
        implicitWidth: 64
        radius: 10
        color: control.filled ? control.accent : "transparent"
        opacity: control.enabled ? 1 : 0.45
        border.width: control.visualFocus ? 2 : control.filled ? 0 : 1
        border.color: control.visualFocus ? Theme.accentLight : control.outline
        Rectangle {
            anchors.fill: parent
            radius: parent.radius
            color: "white"
            opacity: !control.enabled ? 0 : control.down ? 0.14 : control.hovered ? 0.06 : 0
        }
    }
}
