// One strip of the desk: label with CUE and M pads, the fader beside its
// level bar, an optional accessory under them (a readout or a small panel a
// strip needs), and a footer. The highlighted strip (Master) is framed in
// teal.
import QtQuick
import QtQuick.Layouts
import Halvix.Studio

Rectangle {
    id: root
    property string label
    property real level: 0
    property real gain: 1.0
    property bool muted: false
    property bool cued: false
    property bool showCue: true
    property bool showMute: true
    property bool highlighted: false
    property Component accessory
    property Component footer
    signal gainMoved(real gain)
    signal muteTapped()
    signal cueTapped()

    radius: 14
    color: "#0E1513"
    border.width: 1
    border.color: highlighted ? Theme.primary : Theme.cardBorder

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 14
        spacing: 12

        RowLayout {
            Layout.fillWidth: true
            Layout.preferredHeight: 24
            spacing: 6
            Text {
                text: root.label
                font.family: Theme.fontFamily
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: root.highlighted ? Theme.primary : Theme.text
                Layout.fillWidth: true
            }
            Pad {
                objectName: root.label + "CuePad"
                visible: root.showCue
                label: "CUE"
                accessibleName: root.label + " cue"
                active: root.cued
                accent: Theme.primary
                onTapped: root.cueTapped()
            }
            Pad {
                objectName: root.label + "MutePad"
                visible: root.showMute
                label: "M"
                accessibleName: root.label + " mute"
                active: root.muted
                accent: Theme.error
                onTapped: root.muteTapped()
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 10
            DbFader {
                objectName: root.label + "Fader"
                Layout.fillHeight: true
                Layout.fillWidth: true
                Layout.maximumWidth: 90
                accessibleName: root.label + " fader"
                gain: root.gain
                onGainMoved: (g) => root.gainMoved(g)
            }
            VerticalVu {
                objectName: root.label + "Vu"
                Layout.fillHeight: true
                level: root.level
            }
            Item { Layout.fillWidth: true }
        }

        Loader {
            objectName: root.label + "Accessory"
            Layout.fillWidth: true
            active: root.accessory !== null
            visible: active
            sourceComponent: root.accessory
        }

        Loader {
            Layout.fillWidth: true
            sourceComponent: root.footer
        }
    }
}
