// How the stream on air is doing, from the receiver's own reports: what we
// send, the round trip, the loss, and how many listen when the service
// counts them. Amber when the loss or the round trip is high, or when the
// receiver sends no reports (its reception cannot be confirmed).
import QtQuick
import QtQuick.Layouts
import Halvix.Studio

RowLayout {
    id: root
    required property var consoleState
    readonly property var health: consoleState.mixer ? consoleState.mixer.streamHealth : ({})
    readonly property bool reported: health.bitrateKbps !== undefined
    readonly property bool confirmed: health.roundTripMs !== undefined
    // Loss over 2 % is heard (FEC covers less); a round trip over 300 ms
    // leaves no time to repair it.
    readonly property bool lossHigh: confirmed && health.lossPercent !== undefined && health.lossPercent > 2
    readonly property bool rttHigh: confirmed && health.roundTripMs > 300
    readonly property bool warning: reported && (!confirmed || lossHigh || rttHigh)
    readonly property color tone: warning ? "#E0B04A" : Theme.textSecondary
    // The service's count when it gives one, else what the receiver said.
    readonly property int listeners: consoleState.listeners >= 0 ? consoleState.listeners
                                     : (health.listeners !== undefined ? health.listeners : -1)

    objectName: "streamHealth"
    visible: consoleState.live && reported
    spacing: 14
    Accessible.role: Accessible.StaticText
    Accessible.name: "Stream health: " + summary.text

    Rectangle {
        width: 8
        height: 8
        radius: 4
        color: root.warning ? "#E0B04A" : Theme.primary
    }
    Text {
        id: summary
        objectName: "streamHealthText"
        Layout.fillWidth: true
        elide: Text.ElideRight
        font.family: Theme.fontFamily
        font.pixelSize: 12
        color: root.tone
        text: {
            const h = root.health
            const parts = []
            if (h.bitrateKbps !== undefined) parts.push("Sending " + Math.round(h.bitrateKbps) + " kbit/s")
            if (root.confirmed) {
                parts.push("round trip " + Math.round(h.roundTripMs) + " ms")
                parts.push("loss " + (h.lossPercent !== undefined ? h.lossPercent.toFixed(1) : "0.0") + " %")
            } else {
                parts.push("no receiver reports: reception not confirmed")
            }
            if (root.listeners >= 0) parts.push(root.listeners + (root.listeners === 1 ? " listener" : " listeners"))
            return parts.join(" \u00b7 ")
        }
    }
}
