// The root: follows the session and shows the spinner while it is being
// restored, the login screen when nobody is signed in, the console when
// someone is. No navigation: a change of the session swaps the screen.
import QtQuick
import Halvix.Studio

Rectangle {
    id: root
    required property var app

    readonly property string screen: !app.auth.bootstrapped ? "restoring"
                                     : (app.auth.signedIn ? "console" : "login")

    color: Theme.windowBackground

    // The console is loaded by URL so that the gate (spinner and sign-in)
    // keeps working even if the console cannot be built.
    Loader {
        id: gate
        objectName: "gate"
        anchors.fill: parent
    }

    function showScreen() {
        if (screen === "console")
            gate.setSource(Qt.resolvedUrl("ConsoleScreen.qml"), { app: root.app })
        else
            gate.sourceComponent = screen === "restoring" ? restoringPage : loginPage
    }
    onScreenChanged: showScreen()
    Component.onCompleted: showScreen()

    Component {
        id: restoringPage
        Item {
            objectName: "restoringPage"
            Spinner {
                objectName: "gateSpinner"
                anchors.centerIn: parent
                color: Theme.primary
            }
        }
    }

    Component {
        id: loginPage
        LoginScreen { app: root.app }
    }
}
