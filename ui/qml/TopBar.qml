// The console's top bar: logo, Live / Advance tabs, the on-air badge while
// live, the signed-in user's name and "Sign out".
import QtQuick
import QtQuick.Layouts
import Halvix.Studio

Rectangle {
    id: root
    required property var consoleState
    property string userName

    implicitHeight: 64
    color: Theme.windowBackground

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        spacing: 12

        Image {
            objectName: "consoleLogo"
            source: "qrc:/assets/brand/halvix-logo.png"
            Layout.preferredHeight: 30
            Layout.preferredWidth: implicitHeight > 0 ? implicitWidth * 30 / implicitHeight : 120
            fillMode: Image.PreserveAspectFit
            smooth: true
            mipmap: true
        }
        Item { Layout.preferredWidth: 12 }
        NavTab {
            objectName: "liveTab"
            label: "Live"
            selected: root.consoleState.tab === "live"
            onTapped: root.consoleState.selectTab("live")
        }
        NavTab {
            objectName: "advanceTab"
            label: "Advance"
            selected: root.consoleState.tab === "advance"
            onTapped: root.consoleState.selectTab("advance")
        }
        Item { Layout.fillWidth: true }
        OnAirBadge {
            objectName: "onAirBadge"
            visible: root.consoleState.live
            label: root.consoleState.onAirLabel
            clock: root.consoleState.clock
            lost: root.consoleState.publishLost || root.consoleState.deadAir
        }
        Text {
            objectName: "userName"
            text: root.userName
            font.family: Theme.fontFamily
            font.pixelSize: 14
            color: Theme.text
            elide: Text.ElideRight
            Layout.maximumWidth: 220
        }
        SmallButton {
            objectName: "signOutButton"
            text: "Sign out"
            onClicked: root.consoleState.requestSignOut()
        }
    }
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: 1
        color: Theme.cardBorder
    }
}
