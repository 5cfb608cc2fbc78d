// A caption over a bordered box holding one line of text.
import QtQuick
import QtQuick.Layouts
import Halvix.Studio

ColumnLayout {
    id: root
    property string caption
    property string text
    spacing: 6

    FooterCaption { text: root.caption }
    Rectangle {
        Layout.fillWidth: true
        implicitHeight: 34
        radius: 8
        color: "transparent"
        border.color: Theme.cardBorder
        Text {
            objectName: "staticFooterText"
            anchors.fill: parent
            anchors.leftMargin: 10
            anchors.rightMargin: 10
            verticalAlignment: Text.AlignVCenter
            text: root.text
            elide: Text.ElideRight
            font.family: Theme.fontFamily
            font.pixelSize: 13
            color: Theme.text
        }
    }
}
