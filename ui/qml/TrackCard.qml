// One queued track: title over its state word, and play/pause, restart and
// remove. Framed in teal while playing.
import QtQuick
import QtQuick.Layouts
import Halvix.Studio

Rectangle {
    id: root
    required property var track          // {id, title, ready, playing}
    signal playPause(string id, bool playing)
    signal restart(string id)
    signal remove(string id)

    width: 236
    height: 64
    radius: 12
    color: "#0E1513"
    border.color: track.playing ? Theme.primary : Theme.cardBorder

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 4
        spacing: 2
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                Layout.fillWidth: true
                text: root.track.title
                elide: Text.ElideRight
                font.family: Theme.fontFamily
                font.pixelSize: 13
                font.weight: Font.DemiBold
                color: Theme.text
            }
            Text {
                objectName: "trackState"
                text: !root.track.ready ? "Loading\u2026" : root.track.playing ? "Playing" : "Ready"
                font.family: Theme.fontFamily
                font.pixelSize: 11
                color: root.track.playing ? Theme.primary : Theme.textSecondary
            }
        }
        IconButton {
            objectName: "trackPlayPause"
            glyph: root.track.playing ? "\u275a\u275a" : "\u25b6"
            size: 28
            tip: (root.track.playing ? "Pause " : "Play ") + root.track.title
            enabled: root.track.ready
            onClicked: root.playPause(root.track.id, root.track.playing)
        }
        IconButton {
            objectName: "trackRestart"
            glyph: "\u21ba"
            tip: "Restart " + root.track.title
            size: 28
            enabled: root.track.ready
            onClicked: root.restart(root.track.id)
        }
        IconButton {
            objectName: "trackRemove"
            glyph: "\u2715"
            tip: "Remove " + root.track.title
            size: 28
            onClicked: root.remove(root.track.id)
        }
    }
}
