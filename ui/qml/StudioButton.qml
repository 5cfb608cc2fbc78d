// The filled button of the theme: teal with dark text, 35 % teal when
// disabled, label in the theme's typeface at 15 px weight 700.
import QtQuick
import QtQuick.Controls.Basic as T
import Halvix.Studio

T.Button {
    id: control

    leftPadding: Theme.buttonPaddingH
    rightPadding: Theme.buttonPaddingH
    topPadding: Theme.buttonPaddingV
    bottomPadding: Theme.buttonPaddingV

    font.family: Theme.fontFamily
    font.pixelSize: Theme.buttonFontSize
    font.weight: Theme.buttonFontWeight
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: text
    Keys.onReturnPressed: if (enabled) clicked()
    Keys.onEnterPressed: if (enabled) clicked()

    contentItem: Text {
        text: control.text
        font: control.font
        color: Theme.buttonText
        opacity: control.enabled ? 1.0 : 0.6
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        implicitHeight: 52
        radius: Theme.buttonRadius
        color: control.enabled ? Theme.buttonBackground : Theme.buttonDisabledBackground
        border.width: control.visualFocus ? 2 : 0
        border.color: Theme.accentLight
        Rectangle {
            // hover and press feedback over the fill
            anchors.fill: parent
            radius: parent.radius
            color: "white"
            opacity: !control.enabled ? 0 : control.down ? 0.16 : control.hovered ? 0.08 : 0
        }
    }
}
