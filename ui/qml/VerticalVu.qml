// A narrow upright level bar on the meter's dB scale (-60 dBFS at the
// bottom, 0 dBFS at the top), filled from the bottom to the level. The fill
// takes the colour of the zone each part of it lies in — teal, amber above
// -18 dBFS, red above -6 dBFS — so amber and red only show when the level
// reaches them. A line holds the peak; the dBFS marks stand beside the bar.
import QtQuick
import Halvix.Studio

Item {
    id: root
    property real level: 0
    property bool showScale: true
    readonly property real clamped: Math.max(0, Math.min(1, level))
    readonly property real peak: hold.peak

    implicitWidth: bar.width + (showScale ? scaleColumn.width + 3 : 0)

    PeakHold {
        id: hold
        level: root.clamped
    }

    Rectangle {
        id: bar
        objectName: "vuBar"
        width: 12
        // Room above and below for the marks' text at the ends of the scale.
        y: 6
        height: Math.max(0, root.height - 12)
        radius: 3
        color: "#0B1311"
        border.color: "#1B2623"
        clip: true

        Item {
            id: fill
            objectName: "vuFill"
            anchors.bottom: parent.bottom
            width: parent.width
            height: parent.height * root.clamped
            clip: true
            Repeater {
                model: [
                    { from: 0, to: MeterLaw.amberPosition, color: MeterLaw.teal },
                    { from: MeterLaw.amberPosition, to: MeterLaw.redPosition, color: MeterLaw.amber },
                    { from: MeterLaw.redPosition, to: 1, color: MeterLaw.red }
                ]
                Rectangle {
                    required property var modelData
                    anchors.bottom: parent.bottom
                    anchors.bottomMargin: bar.height * modelData.from
                    width: fill.width
                    height: bar.height * (modelData.to - modelData.from)
                    color: modelData.color
                }
            }
        }
        Repeater { // faint lines across the bar at the marks
            model: MeterLaw.meterMarks
            Rectangle {
                required property var modelData
                y: (1 - modelData.position) * bar.height
                width: bar.width
                height: 1
                color: "#000000"
                opacity: 0.35
            }
        }
        Rectangle {
            objectName: "vuPeak"
            visible: root.peak > 0
            y: Math.max(0, Math.min(bar.height - height, (1 - root.peak) * bar.height - height / 2))
            width: bar.width
            height: 2
            color: MeterLaw.levelColor(root.peak)
        }
    }

    Item {
        id: scaleColumn
        visible: root.showScale
        anchors.left: bar.right
        anchors.leftMargin: 3
        width: 18
        height: root.height
        Repeater {
            model: MeterLaw.meterMarks
            Text {
                required property var modelData
                readonly property real db: modelData.db
                objectName: "vuMark"
                y: bar.y + (1 - modelData.position) * bar.height - height / 2
                text: modelData.label
                font.family: Theme.fontFamily
                font.pixelSize: 9
                color: Theme.textSecondary
            }
        }
    }
}
