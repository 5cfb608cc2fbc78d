// A row of 28 level segments on a common baseline: lit segments rise and
// take their zone colour (teal, amber, red) with a soft glow; the peak
// segment is fully opaque; the rest are short and dark. The laws live in
// MeterLaw; this file only draws them.
import QtQuick
import Halvix.Studio

Item {
    id: root
    property real level: 0
    property real peak: 0
    property int segments: MeterLaw.segmentCount

    implicitWidth: 240
    implicitHeight: MeterLaw.meterHeight
    height: MeterLaw.meterHeight

    readonly property var cells: MeterLaw.segments(level, peak, segments)
    readonly property real segmentWidth: MeterLaw.segmentWidth(width, segments)

    Row {
        anchors.bottom: parent.bottom
        spacing: MeterLaw.gap
        Repeater {
            model: root.segments
            delegate: Item {
                id: cellItem
                required property int index
                readonly property var cell: root.cells[index]
                width: root.segmentWidth
                height: root.height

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
