// Go live, Pause, End, and the listen link with its copy and e-mail
// controls. Enabling comes from the console state's rules.
import QtQuick
import QtQuick.Layouts
import Halvix.Studio

Rectangle {
    id: root
    required property var consoleState
    readonly property var link: consoleState.listenLink
    readonly property bool hasLink: link !== null && link !== undefined && link.length > 0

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
            enabled: root.consoleState.canGoLive
            Layout.preferredWidth: 120
            Accessible.description: "Ctrl+Shift+L"
            onClicked: root.consoleState.requestGoLive()
        }
        SmallButton {
            objectName: "pauseButton"
            text: "Pause"
            enabled: root.consoleState.canPause
            Accessible.description: "Ctrl+Shift+P"
            onClicked: root.consoleState.requestPause()
        }
        SmallButton {
            objectName: "endButton"
            text: "End"
            outline: Theme.error
            labelColor: Theme.error
            enabled: root.consoleState.canEnd
            Accessible.name: "End event"
            Accessible.description: "Ctrl+Shift+E"
            onClicked: root.consoleState.requestEnd()
        }
        Item { Layout.fillWidth: true }
        Text {
            objectName: "listenLinkText"
            Layout.fillWidth: true
            Layout.maximumWidth: 460
            horizontalAlignment: Text.AlignRight
            text: root.consoleState.listenLinkText
            elide: Text.ElideMiddle
            font.family: Theme.fontFamily
            font.pixelSize: 13
            color: Theme.textSecondary
        }
        IconButton {
            objectName: "copyLinkButton"
            glyph: "copy"
            tip: "Copy listen link"
            enabled: root.hasLink
            onClicked: root.consoleState.requestShare()
        }
        IconButton {
            objectName: "emailLinkButton"
            glyph: "\u2709"
            tip: "Share listen link by e-mail"
            enabled: root.hasLink
            onClicked: root.consoleState.requestShareByEmail()
        }
    }
}
