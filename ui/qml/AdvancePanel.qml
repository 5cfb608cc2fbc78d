// The Advance tab: the scripture panel for church accounts, where the
// broadcast goes (the service's endpoint or the operator's own WHIP URL and
// stream key), then the live gallery with its uploads and a four-column grid
// of photos and reels.
import QtQuick
import QtQuick.Layouts
import Halvix.Studio

ColumnLayout {
    id: root
    required property var consoleState
    spacing: 12

    Loader {
        id: scripture
        objectName: "scriptureSlot"
        Layout.fillWidth: true
        readonly property url panelUrl: Qt.resolvedUrl("ScripturePanel.qml")
        active: root.consoleState.isChurch && root.consoleState.hasStream && root.consoleState.resourceExists(panelUrl)
        visible: active
        source: active ? panelUrl : ""
        // Bound, not copied at creation: the console learns its stream (and
        // may change it) after this tab exists.
        Binding { target: scripture.item; property: "api"; value: root.consoleState.api; when: scripture.item !== null }
        Binding { target: scripture.item; property: "streamUuid"; value: root.consoleState.streamUuid; when: scripture.item !== null }
    }

    // Where the broadcast goes. The key field never shows a stored key: it
    // only takes a new one, which goes to the system keyring.
    ColumnLayout {
        id: destinationSection
        objectName: "destinationSection"
        readonly property var destination: root.consoleState.destination
        Layout.fillWidth: true
        spacing: 6
        Text {
            text: "PUBLISH DESTINATION"
            font.family: Theme.fontFamily
            font.pixelSize: 13
            font.weight: Font.Bold
            font.letterSpacing: 1.2
            color: Theme.text
        }
        Text {
            objectName: "destinationNow"
            Layout.fillWidth: true
            elide: Text.ElideMiddle
            text: !destinationSection.destination || !destinationSection.destination.usingCustom
                  ? "The service's own endpoint."
                  : destinationSection.destination.customUrl + (destinationSection.destination.hasKey ? " — stream key in the system keyring" : " — no stream key")
            font.family: Theme.fontFamily
            font.pixelSize: 13
            color: Theme.textSecondary
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            StudioTextField {
                id: whipUrlField
                objectName: "whipUrlField"
                Layout.fillWidth: true
                label: "WHIP URL"
                hint: "https://ingest.example.com/whip/…"
                text: destinationSection.destination ? destinationSection.destination.customUrl : ""
                inputMethodHints: Qt.ImhUrlCharactersOnly | Qt.ImhNoAutoUppercase
            }
            StudioTextField {
                id: streamKeyField
                objectName: "streamKeyField"
                Layout.preferredWidth: 240
                label: "Stream key"
                hint: destinationSection.destination && destinationSection.destination.hasKey ? "kept; type to replace" : ""
                echoMode: TextInput.Password
                inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
            }
            SmallButton {
                objectName: "saveDestination"
                text: "Save"
                Accessible.name: "Save the publish destination"
                filled: true
                enabled: !root.consoleState.live && whipUrlField.text.length > 0
                onClicked: {
                    root.consoleState.destination.save(whipUrlField.text, streamKeyField.text)
                    streamKeyField.text = ""
                }
            }
            SmallButton {
                objectName: "useServiceDestination"
                text: "Use the service"
                Accessible.name: "Publish to the service's own endpoint"
                enabled: !root.consoleState.live && destinationSection.destination !== null && destinationSection.destination.usingCustom
                onClicked: {
                    root.consoleState.destination.useService()
                    whipUrlField.text = ""
                    streamKeyField.text = ""
                }
            }
        }
        Text {
            objectName: "destinationMessage"
            Layout.fillWidth: true
            visible: text.length > 0
            text: destinationSection.destination ? destinationSection.destination.message : ""
            wrapMode: Text.WordWrap
            font.family: Theme.fontFamily
            font.pixelSize: 12
            color: Theme.textSecondary
        }
    }

    RowLayout {
        Layout.fillWidth: true
        spacing: 8
        Text {
            text: "LIVE GALLERY & REELS"
            font.family: Theme.fontFamily
            font.pixelSize: 13
            font.weight: Font.Bold
            font.letterSpacing: 1.2
            color: Theme.text
        }
        Item { Layout.fillWidth: true }
        IconButton {
            objectName: "galleryRefresh"
            glyph: "\u27f3"
            tip: "Refresh gallery"
            onClicked: root.consoleState.requestRefreshGallery()
        }
        SmallButton { objectName: "photoButton"; text: "Photo"; Accessible.name: "Post a photo"; enabled: root.consoleState.canUpload; onClicked: root.consoleState.requestUploadPhoto() }
        SmallButton { objectName: "reelButton"; text: "Reel"; Accessible.name: "Post a reel"; enabled: root.consoleState.canUpload; onClicked: root.consoleState.requestUploadReel() }
        SmallButton { objectName: "backgroundButton"; text: "Background"; Accessible.name: "Set the listen page background"; enabled: root.consoleState.canUpload; onClicked: root.consoleState.requestUploadBackground() }
    }

    UploadStatus {
        objectName: "advanceUpload"
        Layout.fillWidth: true
        consoleState: root.consoleState
        tab: "advance"
        result: root.consoleState.advanceUploadResult
        failed: root.consoleState.advanceUploadFailed
    }

    Text {
        Layout.fillWidth: true
        wrapMode: Text.WordWrap
        text: "Same listener gallery as web Studio \u2014 photos and short reels appear on the listen page while you are live."
        font.family: Theme.fontFamily
        font.pixelSize: 13
        color: Theme.textSecondary
    }

    Item {
        Layout.fillWidth: true
        Layout.fillHeight: true
        Text {
            objectName: "galleryEmpty"
            visible: root.consoleState.gallery.length === 0
            anchors.centerIn: parent
            text: "No gallery items yet. Upload a photo or reel."
            font.family: Theme.fontFamily
            font.pixelSize: 13
            color: Theme.textSecondary
        }
        GridView {
            id: grid
            objectName: "galleryGrid"
            anchors.fill: parent
            visible: root.consoleState.gallery.length > 0
            clip: true
            // Four columns; each tile is 0.85 times as wide as it is tall.
            cellWidth: Math.floor(width / 4)
            cellHeight: Math.floor(cellWidth / 0.85)
            model: root.consoleState.gallery
            delegate: Item {
                required property var modelData
                required property int index
                width: grid.cellWidth
                height: grid.cellHeight
                GalleryTile {
                    anchors.fill: parent
                    anchors.margins: 5
                    item: parent.modelData
                    busy: !root.consoleState.canDeleteGalleryItem
                    onDeleteRequested: root.consoleState.requestDeleteGalleryItem(parent.index)
                }
            }
        }
    }
}
