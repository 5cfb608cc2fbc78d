// "Train on this voice": the speaker reads the script shown here line by
// line while the recognizer records, then it adapts to the voice in the
// background. Drawn inside the scripture panel, below everything else in it,
// so nothing above moves while the sheet comes and goes.
import QtQuick
import QtQuick.Controls.Basic as B
import QtQuick.Layouts
import Halvix.Studio

Rectangle {
    id: sheet
    // The panel's VoiceEnrolmentState.
    required property var enrolment
    signal done()

    readonly property string step: enrolment.state
    implicitHeight: content.implicitHeight + 24
    radius: 10
    color: Theme.fieldFill
    border.width: 1
    border.color: Theme.cardBorder

    ColumnLayout {
        id: content
        anchors.fill: parent
        anchors.margins: 12
        spacing: 8

        Text {
            text: "Train on this voice"
            font.family: Theme.fontFamily
            font.pixelSize: 14
            font.weight: Font.Bold
            color: Theme.text
        }
        Text {
            visible: sheet.step === "idle"
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: "The speaker reads " + Math.max(sheet.enrolment.lineCount, 40) + " short lines into the desk's microphone "
                  + "(about two minutes). Listening then uses a model of that voice."
            font.family: Theme.fontFamily
            font.pixelSize: 13
            color: Theme.textSecondary
        }
        RowLayout {
            visible: sheet.step === "idle" || sheet.step === "failed"
            Layout.fillWidth: true
            spacing: 8
            StudioTextField {
                id: speakerField
                objectName: "enrolSpeaker"
                Layout.fillWidth: true
                hint: "Speaker's name"
                onAccepted: sheet.enrolment.startClicked(text)
            }
            SmallButton {
                objectName: "enrolStart"
                text: "Start"
                filled: true
                onClicked: sheet.enrolment.startClicked(speakerField.text)
            }
        }

        // Reading: the line, then the buttons under it at a fixed place.
        Text {
            objectName: "enrolLineNumber"
            visible: sheet.step === "reading"
            text: "Line " + sheet.enrolment.lineNumber + " of " + sheet.enrolment.lineCount + " \u2014 read it aloud"
            font.family: Theme.fontFamily
            font.pixelSize: 12
            color: Theme.textSecondary
        }
        Text {
            objectName: "enrolLine"
            visible: sheet.step === "reading"
            Layout.fillWidth: true
            Layout.preferredHeight: 3 * 24
            wrapMode: Text.WordWrap
            maximumLineCount: 3
            elide: Text.ElideRight
            text: sheet.enrolment.line
            font.family: Theme.fontFamily
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: Theme.text
        }
        RowLayout {
            visible: sheet.step === "reading"
            spacing: 8
            SmallButton {
                objectName: "enrolNext"
                text: sheet.enrolment.lineNumber < sheet.enrolment.lineCount ? "Next line" : "Finish"
                filled: true
                onClicked: sheet.enrolment.nextLine()
            }
            SmallButton {
                objectName: "enrolFinish"
                text: "Finish now"
                enabled: sheet.enrolment.canFinishEarly
                onClicked: sheet.enrolment.finishNow()
            }
        }

        B.ProgressBar {
            objectName: "enrolProgress"
            visible: sheet.step === "adapting"
            Layout.fillWidth: true
            from: 0
            to: 1
            value: sheet.enrolment.progress
        }
        Text {
            objectName: "enrolMessage"
            visible: text.length > 0
            Layout.fillWidth: true
            wrapMode: Text.WordWrap
            text: sheet.enrolment.message
            font.family: Theme.fontFamily
            font.pixelSize: 13
            color: sheet.step === "failed" ? Theme.error : Theme.textSecondary
        }
        RowLayout {
            spacing: 8
            SmallButton {
                objectName: "enrolCancel"
                visible: sheet.step !== "ready"
                enabled: sheet.step !== "adapting"
                text: "Cancel"
                onClicked: {
                    sheet.enrolment.cancel()
                    sheet.done()
                }
            }
            SmallButton {
                objectName: "enrolClose"
                visible: sheet.step === "ready"
                text: "Close"
                onClicked: {
                    sheet.enrolment.close()
                    sheet.done()
                }
            }
        }
    }
}
