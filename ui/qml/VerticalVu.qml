// A narrow upright level bar: filled from the bottom to the level with a
// gradient from teal through light teal to amber at the top of the fill.
import QtQuick
import Halvix.Studio

Rectangle {
    id: root
    property real level: 0
    readonly property real clamped: Math.max(0, Math.min(1, level))

    implicitWidth: 12
    radius: 3
    color: "#0B1311"
    border.color: "#1B2623"
    clip: true

    Rectangle {
        objectName: "vuFill"
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        width: parent.width
        height: parent.height * root.clamped
        radius: 3
        gradient: Gradient {
            GradientStop { position: 0.0; color: MeterLaw.amber }
            GradientStop { position: 0.45; color: MeterLaw.lightTeal }
            GradientStop { position: 1.0; color: MeterLaw.teal }
        }
    }
}
