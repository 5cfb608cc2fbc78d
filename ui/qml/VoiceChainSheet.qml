// The microphone's voice chain, reached from the Mic strip: high-pass,
// noise gate and compressor, each with its switch and one or two controls.
// Everything goes to the console state, which keeps it and tells the engine.
import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic as B
import Halvix.Studio

B.Popup {
    id: root
    required property var consoleState
    readonly property var settings: consoleState.processing
    modal: true
    focus: true
    padding: 16
    width: 320
    closePolicy: B.Popup.CloseOnEscape | B.Popup.CloseOnPressOutside

    background: Rectangle { radius: 12; color: "#111A17"; border.color: Theme.cardBorder }

    component Control: ColumnLayout {
        id: control
        property string label
        property string unit: " dB"
        property string key
        property real from
        property real to
        property real step: 1
        spacing: 2
        Layout.fillWidth: true
        RowLayout {
            Layout.fillWidth: true
            Text { text: control.label; color: Theme.textSecondary; font.family: Theme.fontFamily; font.pixelSize: 12 }
            Item { Layout.fillWidth: true }
            Text {
                text: Number(root.settings[control.key]).toFixed(control.step < 1 ? 1 : 0) + control.unit
                color: Theme.text
                font.family: Theme.fontFamily
                font.pixelSize: 12
            }
        }
        B.Slider {
            objectName: control.key + "Slider"
            Layout.fillWidth: true
            from: control.from
            to: control.to
            stepSize: control.step
            value: root.settings[control.key]
            Accessible.name: control.label
            onMoved: root.consoleState.setProcessing(control.key, value)
        }
    }

    component Unit: RowLayout {
        id: unit
        property string title
        property string note
        property string key
        Layout.fillWidth: true
        ColumnLayout {
            spacing: 0
            Layout.fillWidth: true
            Text { text: unit.title; color: Theme.text; font.family: Theme.fontFamily; font.pixelSize: 14; font.weight: Font.DemiBold }
            Text { text: unit.note; color: Theme.textSecondary; font.family: Theme.fontFamily; font.pixelSize: 11 }
        }
        Pad {
            objectName: unit.key + "Pad"
            label: root.settings[unit.key] ? "ON" : "OFF"
            accessibleName: unit.title
            active: root.settings[unit.key] === true
            onTapped: root.consoleState.setProcessing(unit.key, !root.settings[unit.key])
        }
    }

    contentItem: ColumnLayout {
        spacing: 12
        Text {
            text: "Voice chain"
            color: Theme.text
            font.family: Theme.fontFamily
            font.pixelSize: 16
            font.weight: Font.DemiBold
        }
        Unit { key: "highPass"; title: "High-pass"; note: "80 Hz: rumble, stand and handling noise" }
        Unit { key: "gate"; title: "Noise gate"; note: "quiets the room between phrases" }
        Control { key: "gateThreshold"; label: "Opens above"; from: -80; to: -20; enabled: root.settings.gate === true }
        Unit { key: "compressor"; title: "Compressor"; note: "keeps a moving voice at one level" }
        Control { key: "compressorThreshold"; label: "Threshold"; from: -40; to: -6; enabled: root.settings.compressor === true }
        Control {
            key: "compressorRatio"; label: "Ratio"; unit: ":1"; from: 1.5; to: 8; step: 0.5
            enabled: root.settings.compressor === true
        }
    }
}
