// A gain fader on the dB law of MeterLaw: -60 dB at the bottom, +6 dB at
// the top, unity at 60/66 of the travel. Every move reports the new linear
// gain at once.
import QtQuick
import QtQuick.Controls.Basic as B
import Halvix.Studio

Item {
    id: root
    property real gain: 1.0
    property string accessibleName: "Fader"
    signal gainMoved(real gain)

    implicitWidth: 70
    implicitHeight: 200

    // Scale labels spread evenly from the top edge to the bottom edge.
    Item {
        id: scaleColumn
        width: 24
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        Repeater {
            model: ["+6", "0", "-10", "-20", "-\u221e"]
            Text {
                required property int index
                required property string modelData
                anchors.right: parent.right
                y: index * (scaleColumn.height - height) / 4
                text: modelData
                font.family: Theme.fontFamily
                font.pixelSize: 10
                color: Theme.textSecondary
            }
        }
    }

    B.Slider {
        id: slider
        objectName: "faderSlider"
        anchors.left: scaleColumn.right
        anchors.leftMargin: 4
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        orientation: Qt.Vertical
        from: 0
        to: 1
        padding: 0
        topPadding: handle.height / 2
        bottomPadding: handle.height / 2
        value: Math.max(0, Math.min(1, MeterLaw.gainToFader(root.gain)))
        focusPolicy: Qt.StrongFocus
        stepSize: 0.01
        Accessible.role: Accessible.Slider
        Accessible.name: root.accessibleName
        onMoved: root.gainMoved(MeterLaw.faderToGain(value))

        background: Item {
            x: slider.leftPadding + slider.availableWidth / 2 - 3
            y: slider.topPadding
            width: 6
            height: slider.availableHeight
            Rectangle {
                anchors.fill: parent
                radius: 3
                color: "#0B1311"
                border.color: "#1F2B27"
            }
            Rectangle { // active part: from the bottom to the cap
                anchors.bottom: parent.bottom
                width: parent.width
                height: parent.height * slider.position
                radius: 3
                color: Theme.primary
            }
        }
        handle: CapFaderThumb {
            x: slider.leftPadding + slider.availableWidth / 2 - width / 2
            y: slider.topPadding + slider.visualPosition * slider.availableHeight - height / 2
        }
    }
}
