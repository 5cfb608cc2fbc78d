// The mixing desk of the Live tab: a header with the programme meter —
// what is sent, the master — (and the "Allow mic" button when access is
// still needed), then the Mic, Playlist and Master strips side by side.
// Draws the console state and the bridge; every action goes back to the
// console state.
import QtQuick
import QtQuick.Layouts
import Halvix.Studio

Rectangle {
    id: root
    required property var consoleState     // ConsoleScreenState
    readonly property var mixer: consoleState.mixer
    readonly property bool showAllowMic: ChassisLogic.showAllowMic(mixer.micPermission, mixer.armed)

    radius: 16
    color: Theme.surface
    border.color: Theme.cardBorder

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 14

        RowLayout {
            Layout.fillWidth: true
            spacing: 14
            Text {
                text: "Console"
                font.family: Theme.fontFamily
                font.pixelSize: 18
                font.weight: Font.DemiBold
                color: Theme.text
            }
            Text {
                text: "PROGRAMME"
                font.family: Theme.fontFamily
                font.pixelSize: 10
                font.letterSpacing: 1
                color: Theme.textSecondary
                Layout.alignment: Qt.AlignVCenter
            }
            LevelMeter {
                objectName: "headerMeter"
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignVCenter
                showScale: true
                level: root.mixer.masterLevel
            }
            SmallButton {
                objectName: "allowMicButton"
                visible: root.showAllowMic
                text: root.consoleState.allowMicLabel
                enabled: root.consoleState.canArm
                filled: true
                onClicked: root.consoleState.requestEnableMic()
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.fillHeight: true
            spacing: 12

            ChannelStrip {
                objectName: "micStrip"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                label: "Mic"
                level: root.consoleState.micMuted ? 0 : root.mixer.micLevel
                gain: root.consoleState.micGain
                muted: root.consoleState.micMuted
                cued: root.consoleState.micCue
                onGainMoved: (g) => root.consoleState.setMicGain(g)
                onMuteTapped: root.consoleState.toggleMicMute()
                onCueTapped: root.consoleState.toggleMicCue()
                footer: Component {
                    MicSourceFooter {
                        consoleState: root.consoleState
                        inputs: root.mixer.inputs
                        selectedId: root.mixer.selectedInputId
                        showAllowMic: root.showAllowMic
                        busy: root.consoleState.busy
                        onSelectMic: (id) => root.consoleState.requestSelectMic(id)
                        onReloadDevices: root.consoleState.requestReloadDevices()
                        onEnableMic: root.consoleState.requestEnableMic()
                    }
                }
            }
            ChannelStrip {
                objectName: "playlistStrip"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                label: "Playlist"
                level: root.consoleState.playlistMuted ? 0 : root.mixer.playlistLevel
                gain: root.consoleState.playlistGain
                muted: root.consoleState.playlistMuted
                cued: root.consoleState.playlistCue
                onGainMoved: (g) => root.consoleState.setPlaylistGain(g)
                onMuteTapped: root.consoleState.togglePlaylistMute()
                onCueTapped: root.consoleState.togglePlaylistCue()
                footer: Component {
                    StaticFooter {
                        caption: "QUEUE"
                        text: ChassisLogic.queueText(root.mixer.trackCount)
                    }
                }
            }
            ChannelStrip {
                objectName: "masterStrip"
                Layout.fillWidth: true
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                label: "Master"
                level: root.mixer.masterLevel
                gain: root.consoleState.masterGain
                showCue: false
                showMute: false
                highlighted: true
                onGainMoved: (g) => root.consoleState.setMasterGain(g)
                footer: Component {
                    MasterFooter {
                        consoleState: root.consoleState
                        mono: root.consoleState.mono
                        outputs: root.mixer.outputs
                        selectedId: root.mixer.selectedOutputId
                        armed: root.mixer.armed
                        onMonitorMode: (m) => root.consoleState.setMonitorMode(m)
                        onSelectOutput: (id) => root.consoleState.requestSelectOutput(id)
                    }
                }
            }
        }
    }
}
