// An upload's place on its tab: while it runs, what is sent with a bar and
// a Cancel button; afterwards the result line (red when it failed).
import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic as B
import Halvix.Studio

ColumnLayout {
    id: root
    required property var consoleState
    property string tab                 // "live" or "advance"
    property string result              // the tab's last result
    property bool failed: false
    readonly property bool running: consoleState.uploadTab === tab
    spacing: 4
    visible: running || result.length > 0

    RowLayout {
        Layout.fillWidth: true
        visible: root.running
        spacing: 8
        Text {
            objectName: "uploadLabel"
            Layout.fillWidth: true
            text: root.consoleState.uploadLabel
            elide: Text.ElideMiddle
            font.family: Theme.fontFamily
            font.pixelSize: 12
            color: Theme.textSecondary
        }
        SmallButton {
            objectName: "uploadCancel"
            text: "Cancel"
            topPadding: 3
            bottomPadding: 3
            Accessible.name: "Cancel upload"
            onClicked: root.consoleState.cancelUpload()
        }
    }
    B.ProgressBar {
        objectName: "uploadProgress"
        Layout.fillWidth: true
        visible: root.running
        value: Math.max(0, root.consoleState.uploadProgress)
        Accessible.role: Accessible.ProgressBar
        Accessible.name: root.consoleState.uploadLabel
        background: Rectangle { implicitHeight: 4; radius: 2; color: "#0B1311" }
        contentItem: Item {
            Rectangle {
                width: parent.width * parent.parent.visualPosition
                height: parent.height
                radius: 2
                color: Theme.primary
            }
        }
    }
    Text {
        objectName: "uploadResult"
        Layout.fillWidth: true
        visible: !root.running && root.result.length > 0
        text: root.result
        wrapMode: Text.WordWrap
        maximumLineCount: 2
        elide: Text.ElideRight
        font.family: Theme.fontFamily
        font.pixelSize: 12
        color: root.failed ? Theme.error : Theme.primary
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
}
