// A circular progress indicator: a 3/4 arc that turns. It only animates
// while visible.
import QtQuick
import Halvix.Studio

Item {
    id: spinner
    property color color: Theme.primary
    property real lineWidth: 4
    property int size: 40
    readonly property bool running: visible

    implicitWidth: size
    implicitHeight: size

    Canvas {
        id: arc
        anchors.fill: parent
        antialiasing: true
        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            ctx.lineWidth = spinner.lineWidth;
            ctx.lineCap = "round";
            ctx.strokeStyle = spinner.color;
            const r = (Math.min(width, height) - spinner.lineWidth) / 2;
            ctx.beginPath();
            ctx.arc(width / 2, height / 2, r, -Math.PI / 2, Math.PI);
            ctx.stroke();
        }
        Connections {
            target: spinner
            function onColorChanged() { arc.requestPaint() }
            function onLineWidthChanged() { arc.requestPaint() }
        }
    }

    RotationAnimator on rotation {
        from: 0
        to: 360
        duration: 1000
        loops: Animation.Infinite
        running: spinner.running
    }
}
