// The console an operator works in once signed in: a progress indicator
// until the creator home is in, then the top bar and the Live or Advance
// tab. All state and every operation live in ConsoleScreenState.
import QtQuick
import QtQuick.Layouts
import Halvix.Studio

Rectangle {
    id: root
    required property var app
    readonly property alias consoleState: cs

    color: Theme.windowBackground

    ConsoleScreenState {
        id: cs
        objectName: "consoleState"
        app: root.app
    }
    Component.onCompleted: cs.start()
    Component.onDestruction: cs.dispose()

    Spinner {
        objectName: "consoleSpinner"
        anchors.centerIn: parent
        visible: cs.loading
    }

    ColumnLayout {
        objectName: "consoleBody"
        anchors.fill: parent
        visible: !cs.loading
        spacing: 0

        TopBar {
            Layout.fillWidth: true
            consoleState: cs
            userName: root.app && root.app.auth ? root.app.auth.userName : ""
        }

        // Live tab
        ColumnLayout {
            objectName: "liveTabBody"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 16
            visible: cs.tab === "live"
            spacing: 12

            Text {
                objectName: "statusLine"
                Layout.fillWidth: true
                visible: cs.error !== null || cs.status.length > 0
                text: cs.error !== null ? cs.error : cs.status
                color: cs.error !== null ? Theme.error : Theme.textSecondary
                maximumLineCount: 2
                wrapMode: Text.WordWrap
                elide: Text.ElideRight
                font.family: Theme.fontFamily
                font.pixelSize: 14
            }
            BroadcastBar {
                Layout.fillWidth: true
                consoleState: cs
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.fillHeight: true
                spacing: 12
                ConsoleChassis {
                    objectName: "chassis"
                    Layout.fillWidth: true
                    Layout.fillHeight: true
                    consoleState: cs
                }
                MixerPanel {
                    objectName: "libraryPanel"
                    Layout.preferredWidth: 300
                    Layout.fillHeight: true
                    consoleState: cs
                }
            }
        }

        // Advance tab
        AdvancePanel {
            objectName: "advanceTabBody"
            Layout.fillWidth: true
            Layout.fillHeight: true
            Layout.margins: 16
            visible: cs.tab === "advance"
            consoleState: cs
        }
    }

    // Short confirmations ("Listen link copied").
    Rectangle {
        objectName: "snackBar"
        visible: cs.snackMessage.length > 0
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        anchors.horizontalCenter: parent.horizontalCenter
        width: snackText.implicitWidth + 40
        height: 44
        radius: 10
        color: "#1E2B27"
        border.color: Theme.cardBorder
        Text {
            id: snackText
            anchors.centerIn: parent
            text: cs.snackMessage
            font.family: Theme.fontFamily
            font.pixelSize: 14
            color: Theme.text
        }
    }
}
