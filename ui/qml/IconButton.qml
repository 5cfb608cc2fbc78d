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

    contentItem: Text {
        text: control.glyph
        color: control.glyphColor
        opacity: control.enabled ? 1 : 0.35
        font.pixelSize: Math.round(control.size * 0.5)
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
    }
    background: Rectangle {
        radius: width / 2
        color: control.enabled && (control.hovered || control.down) ? "#1C2925" : "transparent"
    }
    B.ToolTip.visible: tip.length > 0 && hovered
    B.ToolTip.text: tip
    B.ToolTip.delay: 500
}
