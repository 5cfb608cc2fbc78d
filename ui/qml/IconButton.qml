// A round icon button drawing a text glyph, with an optional tooltip.
import QtQuick
import QtQuick.Controls.Basic as B
import Halvix.Studio

B.AbstractButton {
    id: control
    property string glyph
    property string tip
    property color glyphColor: Theme.text
    property int size: 30

    implicitWidth: size
    implicitHeight: size
    hoverEnabled: true
    focusPolicy: Qt.StrongFocus
    Accessible.role: Accessible.Button
    Accessible.name: tip

    // glyph "copy" draws two overlapping sheets; anything else is a text glyph.
    contentItem: Text {
        text: control.glyph === "copy" ? "" : control.glyph
        color: control.glyphColor
        opacity: control.enabled ? 1 : 0.35
        font.pixelSize: Math.round(control.size * 0.5)
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    Item {
        visible: control.glyph === "copy"
        anchors.centerIn: parent
        width: 14; height: 16
        opacity: control.enabled ? 1 : 0.35
        Rectangle { x: 4; y: 0; width: 10; height: 12; radius: 2; color: "transparent"; border.width: 1.5; border.color: control.glyphColor }
        Rectangle { x: 0; y: 4; width: 10; height: 12; radius: 2; color: "#121A17"; border.width: 1.5; border.color: control.glyphColor }
    }
    background: Rectangle {
        radius: width / 2
        color: control.enabled && (control.hovered || control.down) ? "#1C2925" : "transparent"
        border.width: control.visualFocus ? 2 : 0
        border.color: Theme.primary
    }
    B.ToolTip.visible: tip.length > 0 && hovered
    B.ToolTip.text: tip
    B.ToolTip.delay: 500
}
