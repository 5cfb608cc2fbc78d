// The Library panel: header with the queue count, refresh and Upload; the
// queued track cards; the stream's audio library with a Queue button each.
import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic as B
import Halvix.Studio

Rectangle {
    id: root
    required property var consoleState
    readonly property var mixer: consoleState.mixer

    radius: 16
    color: Theme.surface
    border.color: Theme.cardBorder

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 14
        spacing: 10

        RowLayout {
            Layout.fillWidth: true
            spacing: 6
            Text {
                text: "Library"
                font.family: Theme.fontFamily
                font.pixelSize: 16
                font.weight: Font.DemiBold
                color: Theme.text
            }
            Text {
                objectName: "queuedCount"
                visible: root.mixer.trackCount > 0
                text: root.mixer.trackCount + " queued"
                font.family: Theme.fontFamily
                font.pixelSize: 12
                color: Theme.primary
            }
            Item { Layout.fillWidth: true }
            IconButton {
                objectName: "libraryRefresh"
                glyph: "\u27f3"
                tip: "Refresh library"
                onClicked: root.consoleState.requestRefreshLibrary()
            }
            SmallButton {
                objectName: "uploadButton"
                text: "Upload"
                Accessible.name: "Upload audio"
                filled: true
                enabled: root.consoleState.canUpload
                onClicked: root.consoleState.requestUpload()
            }
        }

        UploadStatus {
            objectName: "libraryUpload"
            Layout.fillWidth: true
            consoleState: root.consoleState
            tab: "live"
            result: root.consoleState.libraryUploadResult
            failed: root.consoleState.libraryUploadFailed
        }

        ListView {
            objectName: "trackCards"
            Layout.fillWidth: true
            Layout.preferredHeight: 64
            visible: root.mixer.trackCount > 0
            orientation: ListView.Horizontal
            cacheBuffer: 2000 // a queue is short: keep every card built
            spacing: 8
            clip: true
            model: root.mixer.tracks
            delegate: TrackCard {
                required property var modelData
                track: modelData
                onPlayPause: (id, playing) => root.consoleState.trackPlayPause(id, playing)
                onRestart: (id) => root.consoleState.trackRestart(id)
                onRemove: (id) => root.consoleState.trackRemove(id)
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            Text {
                objectName: "libraryEmpty"
                visible: root.consoleState.library.length === 0
                anchors.centerIn: parent
                width: parent.width - 20
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.WordWrap
                text: "Upload audio to queue into the mix."
                font.family: Theme.fontFamily
                font.pixelSize: 13
                color: Theme.textSecondary
            }
            ListView {
                objectName: "libraryList"
                anchors.fill: parent
                visible: root.consoleState.library.length > 0
                clip: true
                spacing: 6
                model: root.consoleState.library
                delegate: Rectangle {
                    required property var modelData
                    required property int index
                    width: ListView.view.width
                    height: 46
                    radius: 10
                    color: "#0E1513"
                    border.color: Theme.cardBorder
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 12
                        anchors.rightMargin: 6
                        Text {
                            Layout.fillWidth: true
                            text: modelData.title
                            elide: Text.ElideRight
                            font.family: Theme.fontFamily
                            font.pixelSize: 13
                            color: Theme.text
                        }
                        SmallButton {
                            objectName: "queueButton"
                            text: "Queue"
                            Accessible.name: "Queue " + modelData.title
                            topPadding: 4
                            bottomPadding: 4
                            onClicked: root.consoleState.requestQueueAsset(index)
                        }
                    }
                }
            }
        }
    }
}
