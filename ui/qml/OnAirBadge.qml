// The red pill of the top bar while on air: a dot, the badge text and the
// running clock in equal-width figures. When listeners hear nothing (the
// publish path died, or dead air) the text says so, the pill turns solid
// red and its dot blinks.
import QtQuick
import QtQuick.Layouts
import Halvix.Studio

Rectangle {
    id: root
    property string label: "ON AIR"
    property string clock: "00:00"
    property bool lost: false

    implicitWidth: row.implicitWidth + 24
    implicitHeight: 30
    radius: height / 2
    color: Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, root.lost ? 0.28 : 0.14)
    border.color: Qt.rgba(Theme.error.r, Theme.error.g, Theme.error.b, root.lost ? 1.0 : 0.55)
    border.width: root.lost ? 2 : 1

    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: 8
        Rectangle {
            width: 8; height: 8; radius: 4
            color: Theme.error
            SequentialAnimation on opacity {
                running: root.lost && root.visible
                loops: Animation.Infinite
                NumberAnimation { to: 0.2; duration: 450 }
                NumberAnimation { to: 1.0; duration: 450 }
            }
        }
        Text {
            objectName: "onAirText"
            text: root.label
            font.family: Theme.fontFamily
            font.pixelSize: 12
            font.weight: Font.Bold
            font.letterSpacing: 1.0
            color: Theme.error
        }
        // Tabular figures: every digit sits in a cell as wide as the widest
        // digit, so the badge (and the top bar) never shift as time runs.
        Row {
            id: clockRow
            objectName: "onAirClock"
            readonly property string text: root.clock
            Accessible.role: Accessible.Clock
            Accessible.name: "On air for " + root.clock
            TextMetrics {
                id: digit
                font: clockFont.font
                text: "0"
            }
            readonly property real cell: Math.ceil(Math.max(digit.advanceWidth, widest.advanceWidth))
            TextMetrics { id: widest; font: clockFont.font; text: "8" }
            Text { id: clockFont; visible: false; font.family: Theme.fontFamily; font.pixelSize: 13; font.weight: Font.DemiBold }
            Repeater {
                model: root.clock.split("")
                Text {
                    required property string modelData
                    width: modelData === ":" ? implicitWidth : clockRow.cell
                    horizontalAlignment: Text.AlignHCenter
                    text: modelData
                    font: clockFont.font
                    color: Theme.error
                }
            }
        }
    }
}
