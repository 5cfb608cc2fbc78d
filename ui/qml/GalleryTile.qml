// One gallery item: the photo (or a reel's play symbol with a REEL badge)
// above its caption and the delete icon.
import QtQuick
import QtQuick.Layouts
import Halvix.Studio

Rectangle {
    id: root
    required property var item       // {id, url, type, isVideo, caption}
    property bool busy: false
    signal deleteRequested()

    radius: 12
    color: "#0E1513"
    border.color: Theme.cardBorder
    clip: true

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 6
        spacing: 4

        Rectangle {
            Layout.fillWidth: true
            Layout.fillHeight: true
            radius: 8
            color: "#060908"
            clip: true

            Image {
                id: photo
                objectName: "galleryImage"
                anchors.fill: parent
                visible: !root.item.isVideo && status === Image.Ready
                source: root.item.isVideo ? "" : root.item.url
                fillMode: Image.PreserveAspectCrop
                asynchronous: true
                cache: true
            }
            Text { // broken image
                objectName: "brokenImage"
                anchors.centerIn: parent
                visible: !root.item.isVideo && photo.status === Image.Error
                text: "\u26a0"
                font.pixelSize: 30
                color: Theme.textSecondary
            }
            Text { // reel
                anchors.centerIn: parent
                visible: root.item.isVideo
                text: "\u25b6"
                font.pixelSize: 42
                color: Theme.primary
            }
            Rectangle {
                objectName: "reelBadge"
                visible: root.item.isVideo
                x: 6; y: 6
                width: badge.implicitWidth + 10
                height: 18
                radius: 4
                color: "#CC000000"
                Text {
                    id: badge
                    anchors.centerIn: parent
                    text: "REEL"
                    font.family: Theme.fontFamily
                    font.pixelSize: 10
                    font.weight: Font.Bold
                    color: Theme.primary
                }
            }
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 2
            Text {
                objectName: "galleryCaption"
                Layout.fillWidth: true
                leftPadding: 4
                text: root.item.caption
                elide: Text.ElideRight
                font.family: Theme.fontFamily
                font.pixelSize: 12
                color: Theme.text
            }
            IconButton {
                objectName: "galleryDelete"
                glyph: "\u2715"
                size: 24
                glyphColor: Theme.error
                tip: "Delete " + root.item.caption
                enabled: !root.busy
                onClicked: root.deleteRequested()
            }
        }
    }
}
