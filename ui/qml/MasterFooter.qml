// The Master strip's footer: the loudness readout with the limiter's
// switch, MONO / STEREO pads, then the HEADPHONES output list, usable once
// a microphone is armed.
import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic as B
import Halvix.Studio

ColumnLayout {
    id: root
    property bool mono: true
    property var outputs: []
    property var selectedId: null
    property bool armed: false
    property var consoleState: null // loudness and limiter; none: no readout
    signal monitorMode(bool mono)
    signal selectOutput(string deviceId)
    spacing: 6

    LoudnessReadout {
        objectName: "loudnessReadout"
        visible: root.consoleState !== null
        Layout.fillWidth: true
        Layout.bottomMargin: 4
        readonly property var mixer: root.consoleState ? root.consoleState.mixer : null
        integrated: mixer ? mixer.integratedLufs : null
        shortTerm: mixer ? mixer.shortTermLufs : null
        momentary: mixer ? mixer.momentaryLufs : null
        truePeak: mixer ? mixer.truePeakDbtp : null
        target: root.consoleState ? root.consoleState.loudnessTarget : -16
        limiter: root.consoleState ? root.consoleState.processing.limiter === true : true
        onLimiterTapped: root.consoleState.setProcessing("limiter", !limiter)
    }

    RowLayout {
        spacing: 6
        Pad { objectName: "monoPad"; label: "MONO"; accessibleName: "Mono monitoring"; active: root.mono; onTapped: root.monitorMode(true) }
        Pad { objectName: "stereoPad"; label: "STEREO"; accessibleName: "Stereo monitoring"; active: !root.mono; onTapped: root.monitorMode(false) }
    }

    FooterCaption { text: "HEADPHONES" }

    B.ComboBox {
        id: outputList
        objectName: "headphonesList"
        Layout.fillWidth: true
        implicitHeight: 34
        model: root.outputs
        textRole: "label"
        valueRole: "deviceId"
        readonly property int selectedIndex: ChassisLogic.outputIndex(root.outputs, root.selectedId)
        currentIndex: selectedIndex
        enabled: ChassisLogic.outputEnabled(root.armed, root.outputs.length)
        displayText: selectedIndex >= 0 ? currentText : ChassisLogic.outputHint(root.armed)
        onActivated: (index) => root.selectOutput(root.outputs[index].deviceId)
        font.family: Theme.fontFamily
        font.pixelSize: 13
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.ComboBox
        Accessible.name: "Headphones output"

        background: Rectangle {
            radius: 8
            color: "transparent"
            border.color: outputList.selectedIndex >= 0 ? Theme.primary : Theme.cardBorder
            opacity: outputList.enabled ? 1 : 0.6
        }
        contentItem: Text {
            leftPadding: 10
            rightPadding: outputList.indicator.width
            text: outputList.displayText
            font: outputList.font
            color: outputList.selectedIndex >= 0 ? Theme.text : Theme.textSecondary
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
        indicator: Text {
            x: outputList.width - width - 8
            anchors.verticalCenter: parent.verticalCenter
            text: "\u25be"
            color: Theme.textSecondary
            font.pixelSize: 12
        }
        popup.background: Rectangle { radius: 8; color: "#111A17"; border.color: Theme.cardBorder }
        delegate: B.ItemDelegate {
            required property var modelData
            required property int index
            width: outputList.width
            contentItem: Text {
                text: modelData.label
                color: Theme.text
                font: outputList.font
                elide: Text.ElideRight
            }
            highlighted: outputList.highlightedIndex === index
        }
    }
}
