// The Master strip's loudness: integrated (since the event went on air),
// short-term and momentary in LUFS, the true peak of the last seconds in
// dBTP, the target the operator aims at, and the limiter's switch. The
// integrated figure is teal within 1 LU of the target and amber away from
// it; a true peak above -1 dBTP is red.
import QtQuick
import QtQuick.Layouts
import Halvix.Studio

ColumnLayout {
    id: root
    property var integrated: null
    property var shortTerm: null
    property var momentary: null
    property var truePeak: null
    property real target: -16
    property bool limiter: true
    signal limiterTapped()
    spacing: 4

    function lufs(v) { return v === null || v === undefined ? "\u2013" : Number(v).toFixed(1) }
    readonly property bool nearTarget: root.integrated !== null && root.integrated !== undefined
                                     && Math.abs(root.integrated - root.target) <= 1.0
    readonly property bool overPeak: root.truePeak !== null && root.truePeak !== undefined && root.truePeak > -1.0

    RowLayout {
        spacing: 6
        FooterCaption { text: "LOUDNESS" }
        Item { Layout.fillWidth: true }
        Pad {
            objectName: "limiterPad"
            label: "LIMIT"
            accessibleName: "True-peak limiter"
            active: root.limiter
            onTapped: root.limiterTapped()
        }
    }
    RowLayout {
        spacing: 4
        Text {
            objectName: "integratedLufs"
            text: root.lufs(root.integrated)
            font.family: Theme.fontFamily
            font.pixelSize: 20
            font.weight: Font.DemiBold
            color: root.integrated === null ? Theme.textSecondary : root.nearTarget ? Theme.primary : MeterLaw.amber
            Accessible.name: "Integrated loudness " + text + " LUFS"
        }
        Text {
            text: "LUFS  I"
            font.family: Theme.fontFamily
            font.pixelSize: 10
            color: Theme.textSecondary
            Layout.alignment: Qt.AlignBaseline
        }
        Item { Layout.fillWidth: true }
        Text {
            objectName: "loudnessTarget"
            text: "target " + Number(root.target).toFixed(0)
            font.family: Theme.fontFamily
            font.pixelSize: 11
            color: Theme.textSecondary
        }
    }
    Text {
        objectName: "loudnessDetail"
        Layout.fillWidth: true
        text: "S " + root.lufs(root.shortTerm) + "   M " + root.lufs(root.momentary)
        font.family: Theme.fontFamily
        font.pixelSize: 11
        color: Theme.text
        elide: Text.ElideRight
    }
    Text {
        objectName: "truePeak"
        text: "TP " + root.lufs(root.truePeak) + " dBTP"
        font.family: Theme.fontFamily
        font.pixelSize: 11
        font.weight: root.overPeak ? Font.Bold : Font.Normal
        color: root.overPeak ? Theme.error : Theme.text
    }
}
