// Go live, Pause, End, and the listen link with its copy control.
import QtQuick
import QtQuick.Layouts
import Halvix.Studio

Rectangle {
    id: root
    required property var consoleState
    readonly property var link: consoleState.listenLink

    implicitHeight: 58
    radius: 14
    color: Theme.surface
    border.color: Theme.cardBorder

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 12
        anchors.rightMargin: 8
        spacing: 10

        SmallButton {
            objectName: "goLiveButton"
            text: root.consoleState.goLiveLabel
            filled: true
            accent: root.consoleState.live ? Theme.error : Theme.primary
            labelColor: root.consoleState.live ? "white" : Theme.onPrimary
            enabled: root.consoleState.goLiveAllowed && !root.consoleState.busy && !root.consoleState.live
            Layout.preferredWidth: 120
            onClicked: root.consoleState.requestGoLive()
        }
        SmallButton {
            objectName: "pauseButton"
            text: "Pause"
            enabled: root.consoleState.live && !root.consoleState.busy
            onClicked: root.consoleState.requestPause()
        }
        SmallButton {
            objectName: "endButton"
            text: "End"
            outline: Theme.error
            labelColor: Theme.error
            enabled: !root.consoleState.busy
            onClicked: root.consoleState.requestEnd()
        }
        Item { Layout.fillWidth: true }
        Text {
            objectName: "listenLinkText"
            Layout.fillWidth: true
            Layout.maximumWidth: 460
            horizontalAlignment: Text.AlignRight
            text: root.link === null || root.link === undefined ? "No listen link" : root.link
            elide: Text.ElideMiddle
            font.family: Theme.fontFamily
            font.pixelSize: 13
            color: Theme.textSecondary
        }
        IconButton {
            objectName: "copyLinkButton"
            glyph: "copy"
            tip: "Copy listen link"
            enabled: root.link !== null && root.link !== undefined
            onClicked: root.consoleState.requestShare()
        }
    }
}
