// The fader cap: a grey metallic cap twice as wide across the track as it
// is tall, with a soft shadow, three grip lines and a small teal centre mark.
import QtQuick
import Halvix.Studio

Item {
    id: root
    implicitWidth: 36
    implicitHeight: 18

    Rectangle { // soft shadow
        x: 1; y: 3
        width: root.width; height: root.height
        radius: 4
        color: "#000000"
        opacity: 0.45
    }
    Rectangle {
        anchors.fill: parent
        radius: 4
        border.color: "#5B6663"
        gradient: Gradient {
            GradientStop { position: 0.0; color: "#D5DBD9" }
            GradientStop { position: 0.48; color: "#9AA4A1" }
            GradientStop { position: 0.52; color: "#8B9592" }
            GradientStop { position: 1.0; color: "#C3CAC8" }
        }
    }
    Column {
        anchors.centerIn: parent
        spacing: 3
        Repeater {
            model: 3
            Rectangle { width: root.width - 10; height: 1; color: "#4A5451"; opacity: 0.8 }
        }
    }
    Rectangle { // centre mark
        anchors.centerIn: parent
        width: 8; height: 2; radius: 1
        color: Theme.primary
    }
}
