// A row of level segments (2 dB each) on a common baseline: lit segments
// rise and take their zone colour (teal, amber above -18 dBFS, red above
// -6 dBFS) with a soft glow; the peak segment is fully opaque; the rest are
// short and dark. The peak is held unless the caller gives one. With
// `showScale` the dBFS marks stand under the segment edges they name. The
// laws live in MeterLaw; this file only draws them.
import QtQuick
import Halvix.Studio

Item {
    id: root
    property real level: 0
    property real peak: hold.peak
    property int segments: MeterLaw.segmentCount
    property bool showScale: false

    implicitWidth: 240
    implicitHeight: MeterLaw.meterHeight + (showScale ? scaleRow.height : 0)
    height: implicitHeight

    readonly property var cells: MeterLaw.segments(level, peak, segments)
    readonly property real segmentWidth: MeterLaw.segmentWidth(width, segments)

    PeakHold {
        id: hold
        level: root.level
    }

    Item {
        id: scaleRow
        visible: root.showScale
        anchors.bottom: parent.bottom
        width: root.width
        height: 12
        Repeater {
            model: MeterLaw.meterMarks
            Text {
                required property var modelData
                readonly property real db: modelData.db
                // The edge between the segments below and above the level.
                readonly property real edge: Math.min(root.width, Math.max(0,
                    modelData.position * root.segments * (root.segmentWidth + MeterLaw.gap) - MeterLaw.gap / 2))
                objectName: "meterMark"
                x: Math.min(root.width - width, Math.max(0, edge - width / 2))
                anchors.bottom: parent.bottom
                text: modelData.label
                font.family: Theme.fontFamily
                font.pixelSize: 9
                color: Theme.textSecondary
            }
        }
    }

    Row {
        anchors.top: parent.top
        height: MeterLaw.meterHeight
        spacing: MeterLaw.gap
        Repeater {
            model: root.segments
            delegate: Item {
                id: cellItem
                required property int index
                readonly property var cell: root.cells[index]
                width: root.segmentWidth
                height: MeterLaw.meterHeight

                // The glow: the zone colour at 35 % spread a few pixels
                // around the lit segment.
                Rectangle {
                    visible: cellItem.cell.glow
                    anchors.horizontalCenter: bar.horizontalCenter
                    anchors.bottom: bar.bottom
                    anchors.bottomMargin: -3
                    width: bar.width + 6
                    height: bar.height + 6
                    radius: 5
                    color: cellItem.cell.zoneColor
                    opacity: 0.35 * 0.45
                }
                Rectangle {
                    visible: cellItem.cell.glow
                    anchors.horizontalCenter: bar.horizontalCenter
                    anchors.bottom: bar.bottom
                    anchors.bottomMargin: -1.5
                    width: bar.width + 3
                    height: bar.height + 3
                    radius: 4
                    color: cellItem.cell.zoneColor
                    opacity: 0.35
                }
                Rectangle {
                    id: bar
                    anchors.bottom: parent.bottom
                    width: parent.width
                    height: cellItem.cell.height
                    radius: 3
                    color: cellItem.cell.color
                    opacity: cellItem.cell.on ? cellItem.cell.opacity : 1.0
                    Behavior on height { NumberAnimation { duration: MeterLaw.animationMs } }
                    Behavior on color { ColorAnimation { duration: MeterLaw.animationMs } }
                }
            }
        }
    }
}
