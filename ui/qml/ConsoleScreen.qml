// The console an operator works in once signed in: a progress indicator
// until the creator home is in, then the top bar and the Live or Advance
// tab. All state, every enabling rule and every text live in
// ConsoleScreenState; this file binds them and routes keys.
import QtQuick
import QtQuick.Layouts
import QtQuick.Window
import QtQuick.Controls.Basic as B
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

    // Closing the window while an event is open waits for the operator's
    // word; once given, the event ends and the window closes for real.
    Connections {
        target: root.Window.window
        function onClosing(close) {
            if (cs.interceptClose()) close.accepted = false
        }
    }
    Connections {
        target: cs
        function onQuitRequested() {
            if (root.Window.window) root.Window.window.close()
        }
    }

    // Keyboard: go live, pause (asks first), end (asks first), mute and cue
    // the microphone. Ctrl+Shift keeps them away from typing in fields.
    Shortcut {
        objectName: "goLiveShortcut"
        sequence: "Ctrl+Shift+L"
        enabled: cs.canGoLive && cs.confirmKind === ""
        onActivated: cs.requestGoLive()
    }
    Shortcut {
        sequence: "Ctrl+Shift+P"
        enabled: cs.canPause && cs.confirmKind === ""
        onActivated: cs.requestPauseConfirmed()
    }
    Shortcut {
        sequence: "Ctrl+Shift+E"
        enabled: cs.canEnd && cs.confirmKind === ""
        onActivated: cs.requestEnd()
    }
    Shortcut {
        sequence: "Ctrl+Shift+M"
        enabled: !cs.loading && cs.confirmKind === ""
        onActivated: cs.toggleMicMute()
    }
    Shortcut {
        sequence: "Ctrl+Shift+K"
        enabled: !cs.loading && cs.confirmKind === ""
        onActivated: cs.toggleMicCue()
    }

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

            // The broadcast's state (never replaced), then the last error in
            // red, then what the engine last reported and a kept notice
            // about virtual devices.
            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Text {
                    objectName: "statusLine"
                    Layout.fillWidth: true
                    visible: text.length > 0
                    text: cs.broadcastStatus
                    color: cs.deadAir ? Theme.error : cs.live ? Theme.text : Theme.textSecondary
                    font.weight: cs.live ? Font.DemiBold : Font.Normal
                    elide: Text.ElideRight
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                Text {
                    objectName: "errorLine"
                    Layout.fillWidth: true
                    visible: cs.error !== null
                    text: cs.error !== null ? cs.error : ""
                    color: Theme.error
                    maximumLineCount: 2
                    wrapMode: Text.WordWrap
                    elide: Text.ElideRight
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                }
                RowLayout {
                    Layout.fillWidth: true
                    spacing: 16
                    Text {
                        objectName: "engineLine"
                        Layout.fillWidth: true
                        visible: text.length > 0
                        text: cs.engineStatus.length > 0 ? "Engine: " + cs.engineStatus : ""
                        color: Theme.textSecondary
                        elide: Text.ElideRight
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                    }
                    Text {
                        objectName: "deviceNoticeLine"
                        visible: cs.deviceNotice.length > 0 && cs.deviceNotice !== cs.engineStatus
                        text: cs.deviceNotice
                        color: "#E0B04A"
                        elide: Text.ElideRight
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                    }
                }
            }
            BroadcastBar {
                Layout.fillWidth: true
                consoleState: cs
            }
            StreamHealth {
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

    // Questions before actions listeners would notice. Modal: nothing else
    // reacts until it is answered; Escape says no.
    B.Popup {
        id: confirmDialog
        objectName: "confirmDialog"
        parent: root
        anchors.centerIn: parent
        width: Math.min(460, root.width - 48)
        modal: true
        focus: true
        padding: 24
        visible: cs.confirmKind !== ""
        closePolicy: B.Popup.CloseOnEscape
        onClosed: cs.dismissConfirm()
        onOpened: confirmCancel.forceActiveFocus()
        background: Rectangle { radius: 16; color: Theme.surface; border.color: Theme.cardBorder }
        contentItem: ColumnLayout {
            spacing: 14
            Accessible.role: Accessible.Dialog
            Accessible.name: cs.confirmTitle
            Text {
                objectName: "confirmTitle"
                Layout.fillWidth: true
                text: cs.confirmTitle
                font.family: Theme.fontFamily
                font.pixelSize: 18
                font.weight: Font.DemiBold
                color: Theme.text
                wrapMode: Text.WordWrap
            }
            Text {
                objectName: "confirmText"
                Layout.fillWidth: true
                text: cs.confirmText
                font.family: Theme.fontFamily
                font.pixelSize: 14
                color: Theme.textSecondary
                wrapMode: Text.WordWrap
            }
            RowLayout {
                Layout.fillWidth: true
                Layout.topMargin: 6
                spacing: 10
                Item { Layout.fillWidth: true }
                SmallButton {
                    id: confirmCancel
                    objectName: "confirmCancel"
                    text: "Cancel"
                    KeyNavigation.tab: confirmAccept
                    Keys.onReturnPressed: clicked()
                    onClicked: cs.dismissConfirm()
                }
                SmallButton {
                    id: confirmAccept
                    objectName: "confirmAccept"
                    text: cs.confirmAction
                    filled: true
                    accent: Theme.error
                    labelColor: "white"
                    KeyNavigation.tab: confirmCancel
                    Keys.onReturnPressed: clicked()
                    onClicked: cs.acceptConfirm()
                }
            }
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
