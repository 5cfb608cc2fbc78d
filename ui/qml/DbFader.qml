// A gain fader on the dB law of MeterLaw: -60 dB at the bottom, +6 dB at
// the top, unity at 60/66 of the travel. The scale marks stand where the law
// puts their levels. The cap moves only when it is dragged, keeping the
// offset at which it was taken (a click on it changes nothing); near unity
// it sticks there; a double-click returns it to unity. A tap on the track
// moves the cap there; the arrow keys step by whole dB. Every move reports
// the new linear gain at once.
import QtQuick
import QtQuick.Controls.Basic as B
import Halvix.Studio

Item {
    id: root
    property real gain: 1.0
    property string accessibleName: "Fader"
    signal gainMoved(real gain)

    implicitWidth: 70
    implicitHeight: 200

    // Pixels the cap's centre travels from the bottom to the top; the cap
    // stays inside the fader at both ends, as the slider places it.
    readonly property real travel: Math.max(1, slider.availableHeight - slider.handle.height)
    // Half the detent's width in travel, for the present height.
    readonly property real detentHalfWidth: MeterLaw.detentPixels / travel
    // The y (in this item) of a position on the travel, 0 at the bottom.
    function yOf(position) {
        return slider.y + slider.topPadding + slider.handle.height / 2 + (1 - position) * travel
    }
    function report(position) {
        const g = MeterLaw.faderToGain(MeterLaw.withDetent(Math.max(0, Math.min(1, position)), detentHalfWidth))
        if (g !== root.gain)
            root.gainMoved(g)
    }

    Item {
        id: scaleColumn
        width: 26
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        Repeater {
            model: MeterLaw.faderMarks
            Text {
                required property var modelData
                readonly property real db: modelData.db
                readonly property bool unity: modelData.db === 0
                objectName: "faderMark"
                anchors.right: parent.right
                y: root.yOf(modelData.position) - height / 2
                text: modelData.label
                font.family: Theme.fontFamily
                font.pixelSize: 10
                font.weight: unity ? Font.DemiBold : Font.Normal
                color: unity ? Theme.primary : Theme.textSecondary
            }
        }
    }

    B.Slider {
        id: slider
        objectName: "faderSlider"
        anchors.left: scaleColumn.right
        anchors.leftMargin: 4
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        orientation: Qt.Vertical
        from: 0
        to: 1
        padding: 0
        value: Math.max(0, Math.min(1, MeterLaw.gainToFader(root.gain)))
        focusPolicy: Qt.StrongFocus
        Accessible.role: Accessible.Slider
        Accessible.name: root.accessibleName
        // A tap (or a drag) on the track.
        onMoved: root.report(value)

        Keys.onPressed: (event) => {
            const steps = {
                [Qt.Key_Up]: 1, [Qt.Key_Right]: 1, [Qt.Key_Down]: -1, [Qt.Key_Left]: -1,
                [Qt.Key_PageUp]: 6, [Qt.Key_PageDown]: -6
            }[event.key]
            if (steps === undefined)
                return
            event.accepted = true
            const g = MeterLaw.stepGain(root.gain, steps)
            if (g !== root.gain)
                root.gainMoved(g)
        }

        background: Item {
            x: slider.leftPadding + slider.availableWidth / 2 - 3
            y: slider.topPadding + slider.handle.height / 2
            width: 6
            height: root.travel
            Repeater { // a tick beside the track at every mark; unity reaches across
                model: MeterLaw.faderMarks
                Rectangle {
                    required property var modelData
                    readonly property bool unity: modelData.db === 0
                    x: unity ? -10 : -8
                    y: (1 - modelData.position) * parent.height - height / 2
                    width: unity ? 26 : 5
                    height: 1
                    color: unity ? Theme.primary : "#3A4744"
                }
            }
            Rectangle {
                anchors.fill: parent
                radius: 3
                color: "#0B1311"
                border.color: "#1F2B27"
            }
            Rectangle { // active part: from the bottom to the cap
                anchors.bottom: parent.bottom
                width: parent.width
                height: parent.height * slider.position
                radius: 3
                color: Theme.primary
            }
        }
        handle: CapFaderThumb {
            objectName: root.objectName + "Cap"
            x: slider.leftPadding + slider.availableWidth / 2 - width / 2
            y: slider.topPadding + slider.visualPosition * root.travel

            // The cap takes its own presses, so the slider never re-centres it
            // on the pointer: only a drag moves it, by the distance dragged.
            MouseArea {
                id: grip
                anchors.fill: parent
                preventStealing: true
                cursorShape: Qt.SizeVerCursor
                property real pressY: 0
                property real pressPosition: 0
                property bool dragging: false
                function sliderY(mouse) { return mapToItem(slider, mouse.x, mouse.y).y }
                onPressed: (mouse) => {
                    pressY = sliderY(mouse)
                    pressPosition = slider.position
                    dragging = false
                    slider.forceActiveFocus(Qt.MouseFocusReason)
                }
                onPositionChanged: (mouse) => {
                    const dy = pressY - sliderY(mouse)
                    if (!dragging && Math.abs(dy) < Qt.styleHints.startDragDistance)
                        return
                    dragging = true
                    root.report(pressPosition + dy / root.travel)
                }
                onReleased: dragging = false
                onDoubleClicked: {
                    if (root.gain !== 1.0)
                        root.gainMoved(1.0)
                }
            }
        }
    }
}
