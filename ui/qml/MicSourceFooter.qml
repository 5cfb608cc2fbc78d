// The Mic strip's footer: "SOURCE" over a button naming the current input;
// the button opens the device menu, built afresh each time it opens. The
// VOICE pad beside the caption opens the voice chain.
import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic as B
import QtQuick.Templates as T
import Halvix.Studio

ColumnLayout {
    id: root
    property var inputs: []
    property var selectedId: null
    property bool showAllowMic: false
    property bool busy: false
    property var consoleState: null // for the voice chain; none: no VOICE pad
    signal selectMic(string deviceId)
    signal reloadDevices()
    signal enableMic()
    spacing: 6

    RowLayout {
        Layout.fillWidth: true
        FooterCaption { text: "SOURCE" }
        Item { Layout.fillWidth: true }
        Pad {
            objectName: "voicePad"
            visible: root.consoleState !== null
            label: "VOICE"
            accessibleName: "Voice chain"
            active: voiceSheet.opened
            onTapped: voiceSheet.open()
        }
    }
    VoiceChainSheet {
        id: voiceSheet
        objectName: "voiceChainSheet"
        consoleState: root.consoleState ? root.consoleState : ({ processing: ({}) })
        parent: T.Overlay.overlay
        x: parent ? (parent.width - width) / 2 : 0
        y: parent ? (parent.height - height) / 2 : 0
    }

    Rectangle {
        id: sourceButton
        objectName: "micSourceButton"
        Layout.fillWidth: true
        implicitHeight: 34
        radius: 8
        color: sourceMouse.containsMouse ? "#15201D" : "transparent"
        border.width: activeFocus ? 2 : 1
        border.color: activeFocus ? Theme.accentLight
                    : ChassisLogic.sourceHighlighted(root.selectedId) ? Theme.primary : Theme.cardBorder
        activeFocusOnTab: true
        Accessible.role: Accessible.ButtonMenu
        Accessible.name: "Microphone: " + micSourceText.text
        Accessible.onPressAction: root.openMenu()
        Keys.onSpacePressed: root.openMenu()
        Keys.onReturnPressed: root.openMenu()
        Keys.onEnterPressed: root.openMenu()
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 8
            Text {
                id: micSourceText
                objectName: "micSourceText"
                Layout.fillWidth: true
                text: ChassisLogic.sourceButtonText(root.inputs, root.selectedId)
                elide: Text.ElideRight
                font.family: Theme.fontFamily
                font.pixelSize: 13
                color: Theme.text
            }
            Text { text: "\u25be"; color: Theme.textSecondary; font.pixelSize: 12 }
        }
        MouseArea {
            id: sourceMouse
            anchors.fill: parent
            hoverEnabled: true
            cursorShape: Qt.PointingHandCursor
            onClicked: root.openMenu()
        }
        B.ToolTip.visible: sourceMouse.containsMouse && !menu.visible
        B.ToolTip.text: "Microphone"
        B.ToolTip.delay: 600
    }

    function openMenu() {
        menu.entries = ChassisLogic.micMenu(root.inputs, root.selectedId, root.showAllowMic, root.busy);
        menu.open();
        menu.focusEntry(0, 1);
    }

    function choose(value) {
        menu.close();
        if (value === "__reload__") root.reloadDevices();
        else if (value === "__arm__") root.enableMic();
        else root.selectMic(value);
    }

    B.Popup {
        id: menu
        objectName: "micMenu"
        property var entries: []
        focus: true
        onClosed: sourceButton.forceActiveFocus()
        // Moves the keyboard focus to the next choosable entry from `from`
        // in direction `step` (1 down, -1 up).
        function focusEntry(from, step) {
            for (let i = from; i >= 0 && i < menuEntries.count; i += step) {
                const e = menuEntries.itemAt(i);
                if (e && e.choosable) { e.forceActiveFocus(); return; }
            }
        }
        y: sourceButton.y + sourceButton.height + 4
        margins: 8 // stays inside the window (opens upwards near the bottom)
        width: Math.max(sourceButton.width, 240)
        padding: 6
        background: Rectangle {
            radius: 10
            color: "#111A17"
            border.color: Theme.cardBorder
        }
        contentItem: Column {
            Repeater {
                id: menuEntries
                model: menu.entries
                delegate: Item {
                    id: entry
                    required property var modelData
                    readonly property bool choosable: modelData.kind === "device" || modelData.kind === "action"
                    objectName: "micMenuEntry"
                    required property int index
                    width: menu.availableWidth
                    activeFocusOnTab: choosable
                    Accessible.role: choosable ? Accessible.MenuItem : Accessible.StaticText
                    Accessible.name: modelData.text || ""
                    Accessible.checkable: modelData.kind === "device"
                    Accessible.checked: !!modelData.checked
                    Accessible.onPressAction: if (choosable) root.choose(modelData.value)
                    Keys.onSpacePressed: if (choosable) root.choose(modelData.value)
                    Keys.onReturnPressed: if (choosable) root.choose(modelData.value)
                    Keys.onEnterPressed: if (choosable) root.choose(modelData.value)
                    Keys.onDownPressed: menu.focusEntry(index + 1, 1)
                    Keys.onUpPressed: menu.focusEntry(index - 1, -1)
                    height: modelData.kind === "divider" ? 9 : 30
                    Rectangle {
                        visible: entry.modelData.kind === "divider"
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width; height: 1
                        color: Theme.cardBorder
                    }
                    Rectangle {
                        visible: entry.choosable && (entryMouse.containsMouse || entry.activeFocus)
                        anchors.fill: parent
                        radius: 6
                        color: "#1A2622"
                    }
                    Text {
                        visible: entry.modelData.kind !== "divider"
                        anchors.fill: parent
                        anchors.leftMargin: entry.modelData.kind === "heading" ? 8 : 28
                        anchors.rightMargin: 8
                        verticalAlignment: Text.AlignVCenter
                        text: entry.modelData.text
                        elide: Text.ElideRight
                        font.family: Theme.fontFamily
                        font.pixelSize: entry.modelData.kind === "heading" ? 11 : 13
                        font.weight: entry.modelData.kind === "heading" ? Font.DemiBold : Font.Normal
                        color: entry.modelData.kind === "heading" ? Theme.textSecondary
                             : entry.modelData.kind === "action" ? Theme.primary : Theme.text
                    }
                    Text {
                        visible: entry.modelData.checked
                        x: 9
                        anchors.verticalCenter: parent.verticalCenter
                        text: "\u2713"
                        color: Theme.primary
                        font.pixelSize: 13
                    }
                    MouseArea {
                        id: entryMouse
                        anchors.fill: parent
                        enabled: entry.choosable
                        hoverEnabled: true
                        onClicked: root.choose(entry.modelData.value)
                    }
                }
            }
        }
    }
}
