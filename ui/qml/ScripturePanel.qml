// The scripture panel on the console's Advance tab: type a reference (with
// suggestions) or listen for one, confirm a heard reference, take a verse
// down. All logic lives in ScripturePanelState; this file only draws it.
import QtQuick
import QtQuick.Controls.Basic as B
import QtQuick.Layouts
import Halvix.Studio
import Halvix.Scripture

Rectangle {
    id: root
    // Given by the console: the session's ApiClient and the stream's uuid.
    property var api
    property string streamUuid
    readonly property alias panelState: panelState

    implicitHeight: column.implicitHeight + 32
    radius: 14
    color: Theme.surface
    border.width: 1
    border.color: Theme.cardBorder

    ScripturePanelState {
        id: panelState
        api: root.api ?? null
        streamUuid: root.streamUuid
    }
    VoiceEnrolmentState {
        id: enrolment
        panel: panelState
    }
    readonly property alias enrolmentState: enrolment
    property bool training: false

    // A microphone drawn as a capsule on a stand; filled or outlined.
    component MicIcon: Item {
        property bool filled: false
        property color tint: Theme.text
        implicitWidth: 14
        implicitHeight: 16
        Rectangle {
            x: 3; y: 0; width: 8; height: 11; radius: 4
            color: parent.filled ? parent.tint : "transparent"
            border.width: parent.filled ? 0 : 1.5
            border.color: parent.tint
        }
        Rectangle { x: 6; y: 12; width: 2; height: 3; color: parent.tint }
        Rectangle { x: 3; y: 14; width: 8; height: 2; radius: 1; color: parent.tint }
    }

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.margins: 16
        spacing: 10

        Text {
            text: "SCRIPTURE"
            font.family: Theme.fontFamily
            font.pixelSize: 13
            font.weight: Font.Bold
            font.letterSpacing: 1.2
            color: Theme.text
        }
        Text {
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: "Show KJV verses on the listen page left panel. Type a reference or listen for spoken scripture."
            font.family: Theme.fontFamily
            font.pixelSize: 13
            color: Theme.textSecondary
        }

        StudioTextField {
            id: field
            objectName: "scriptureField"
            Layout.fillWidth: true
            hint: "e.g. John 3:16"
            text: panelState.query
            onTextEdited: panelState.query = text
            onAccepted: panelState.showQuery()
        }

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            SmallButton {
                objectName: "scriptureShow"
                text: "Show on listen"
                filled: true
                enabled: !panelState.busy
                onClicked: panelState.showQuery()
            }
            SmallButton {
                objectName: "scriptureClear"
                text: "Clear"
                enabled: !panelState.busy
                onClicked: panelState.clearVerse()
            }
            SmallButton {
                id: listenButton
                objectName: "scriptureListen"
                readonly property bool on: panelState.speechActive || panelState.listening
                text: on ? "Stop listening" : "Listen for scripture"
                filled: on
                enabled: !panelState.busy
                leftPadding: 34
                onClicked: panelState.toggleListenClicked()
                MicIcon {
                    x: 13
                    anchors.verticalCenter: parent.verticalCenter
                    filled: listenButton.on
                    tint: listenButton.labelColor
                }
            }
            Item { Layout.fillWidth: true }
        }

        Rectangle {
            objectName: "scriptureConfirm"
            visible: panelState.hasPending
            Layout.fillWidth: true
            implicitHeight: confirmRow.implicitHeight + 16
            radius: 10
            color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.14)
            border.width: 1
            border.color: Theme.primary
            RowLayout {
                id: confirmRow
                anchors.fill: parent
                anchors.margins: 8
                spacing: 8
                Text {
                    Layout.fillWidth: true
                    objectName: "scriptureConfirmText"
                    // A reading sure of itself counts down to the listen page;
                    // any other waits for the operator.
                    text: panelState.pendingWaits ? "Heard: " + panelState.pendingRef + " \u2014 Show?"
                                                  : "Show " + panelState.pendingRef + " on listen?"
                    font.family: Theme.fontFamily
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    color: Theme.text
                    elide: Text.ElideRight
                }
                SmallButton {
                    objectName: "scriptureConfirmShow"
                    text: "Show"
                    filled: true
                    onClicked: panelState.confirmPending()
                }
                SmallButton {
                    objectName: "scriptureConfirmDismiss"
                    text: "Dismiss"
                    onClicked: panelState.dismissPending()
                }
            }
        }

        // Below every button: suggestions come and go as the operator types,
        // and must not move a button from under the pointer.
        ListView {
            id: suggestionList
            objectName: "scriptureSuggestions"
            visible: panelState.suggestions.length > 0
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(contentHeight, 180)
            clip: true
            spacing: 4
            model: panelState.suggestions
            B.ScrollBar.vertical: B.ScrollBar {}
            delegate: Rectangle {
                required property var modelData
                width: ListView.view.width
                implicitHeight: entry.implicitHeight + 12
                radius: 8
                color: tap.containsMouse && tap.enabled ? Qt.rgba(1, 1, 1, 0.06) : "transparent"
                Column {
                    id: entry
                    x: 8; y: 6
                    width: parent.width - 16
                    spacing: 2
                    Text {
                        text: modelData.ref
                        font.family: Theme.fontFamily
                        font.pixelSize: 14
                        font.weight: Font.Bold
                        color: Theme.primary
                    }
                    Text {
                        visible: modelData.preview.length > 0
                        width: parent.width
                        text: modelData.preview
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                        color: Theme.textSecondary
                        wrapMode: Text.WordWrap
                        maximumLineCount: 2
                        elide: Text.ElideRight
                    }
                }
                MouseArea {
                    id: tap
                    anchors.fill: parent
                    hoverEnabled: true
                    enabled: !panelState.busy
                    onClicked: panelState.showRef(modelData.ref)
                }
            }
        }

        Rectangle {
            objectName: "scriptureTranscript"
            visible: panelState.listening
            Layout.fillWidth: true
            implicitHeight: transcriptColumn.implicitHeight + 20
            radius: 10
            color: Theme.fieldFill
            RowLayout {
                anchors.fill: parent
                anchors.margins: 10
                spacing: 10
                // An equaliser: three bars, lit while the recognizer listens.
                Row {
                    id: equaliser
                    Layout.alignment: Qt.AlignTop
                    spacing: 2
                    height: 14
                    readonly property color tint: panelState.speechActive ? Theme.primary : Theme.textSecondary
                    Rectangle { width: 3; height: 8; anchors.bottom: parent.bottom; radius: 1; color: equaliser.tint }
                    Rectangle { width: 3; height: 14; anchors.bottom: parent.bottom; radius: 1; color: equaliser.tint }
                    Rectangle { width: 3; height: 10; anchors.bottom: parent.bottom; radius: 1; color: equaliser.tint }
                }
                ColumnLayout {
                    id: transcriptColumn
                    Layout.fillWidth: true
                    spacing: 4
                    Text {
                        text: panelState.transcript.length > 0 ? "Hearing\u2026" : "Live transcript"
                        font.family: Theme.fontFamily
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        color: Theme.textSecondary
                    }
                    Row {
                        Layout.fillWidth: true
                        spacing: 4
                        Text {
                            objectName: "scriptureTranscriptText"
                            width: Math.min(implicitWidth, transcriptColumn.width - 12)
                            text: panelState.transcript.length > 0 ? panelState.transcript : "Listening\u2026"
                            font.family: Theme.fontFamily
                            font.pixelSize: 14
                            font.italic: !panelState.transcriptFinal
                            color: Theme.text
                            opacity: panelState.transcriptFinal ? 1 : 0.75
                            wrapMode: Text.WordWrap
                            maximumLineCount: 3
                            elide: Text.ElideRight
                        }
                        Rectangle {
                            visible: panelState.speechActive && panelState.transcript.length === 0
                            width: 7
                            height: 14
                            color: Theme.primary
                        }
                    }
                }
            }
        }

        Text {
            objectName: "scriptureStatus"
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: panelState.status
            font.family: Theme.fontFamily
            font.pixelSize: 13
            color: Theme.textSecondary
        }

        // The voice listening uses, and training on a new one. Last in the
        // panel: the sheet opens below it and moves nothing.
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Text {
                text: "Voice"
                font.family: Theme.fontFamily
                font.pixelSize: 13
                color: Theme.textSecondary
            }
            B.ComboBox {
                id: voicePicker
                objectName: "scriptureVoice"
                Layout.preferredWidth: 200
                readonly property var choices: [{ id: "", name: "Standard voice" }].concat(enrolment.profiles)
                model: choices
                textRole: "name"
                font.family: Theme.fontFamily
                font.pixelSize: 13
                // The desk's dark fields, not the style's light ones.
                palette.button: Theme.fieldFill
                palette.buttonText: Theme.text
                palette.text: Theme.text
                palette.window: Theme.surface
                palette.base: Theme.surface
                palette.highlight: Theme.primary
                currentIndex: Math.max(0, choices.findIndex(c => c.id === enrolment.profile))
                onActivated: index => enrolment.choose(choices[index].id)
            }
            SmallButton {
                objectName: "scriptureTrain"
                text: "Train on this voice"
                enabled: enrolment.available && !root.training && enrolment.state === "idle"
                onClicked: root.training = true
            }
            Item { Layout.fillWidth: true }
        }

        EnrolmentSheet {
            objectName: "scriptureEnrolment"
            visible: root.training || enrolment.state !== "idle"
            Layout.fillWidth: true
            enrolment: enrolment
            onDone: root.training = false
        }
        // Height the panel is given beyond its own goes below everything; a
        // layout would otherwise share it out between the rows, and every
        // row would move whenever the suggestions come or go.
        Item { Layout.fillHeight: true }
    }
}
