// The sign-in card. State and the sign-in flow live in LoginScreenState; this
// file only draws them. Enter in either field signs in, like the button.
import QtQuick
import QtQuick.Layouts
import Halvix.Studio

Rectangle {
    id: screen
    objectName: "loginScreen"
    required property var app

    color: Theme.windowBackground

    LoginScreenState {
        id: loginState
        objectName: "loginState"
        auth: screen.app.auth
    }

    // Soft accent glow in the lower right corner.
    Canvas {
        id: glow
        anchors.fill: parent
        onWidthChanged: requestPaint()
        onHeightChanged: requestPaint()
        onPaint: {
            const ctx = getContext("2d");
            ctx.reset();
            const cx = width * 0.92, cy = height * 0.95;
            const r = Math.max(width, height) * 0.55;
            const g = ctx.createRadialGradient(cx, cy, 0, cx, cy, r);
            g.addColorStop(0, Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.22));
            g.addColorStop(0.45, Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.07));
            g.addColorStop(1, Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0));
            ctx.fillStyle = g;
            ctx.fillRect(0, 0, width, height);
        }
    }

    Rectangle {
        id: card
        objectName: "loginCard"
        anchors.centerIn: parent
        width: Math.min(440, screen.width - 48)
        height: content.implicitHeight + 2 * 32
        radius: 20
        color: Theme.surface
        border.width: 1
        border.color: Theme.cardBorder

        ColumnLayout {
            id: content
            anchors.fill: parent
            anchors.margins: 32
            spacing: 0

            RowLayout {
                Layout.fillWidth: true
                spacing: 14
                Image {
                    objectName: "brandIcon"
                    source: "qrc:/assets/brand/halvix-icon-1024.png"
                    Layout.preferredWidth: 44
                    Layout.preferredHeight: 44
                    sourceSize.width: 88
                    sourceSize.height: 88
                    smooth: true
                    mipmap: true
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Text {
                        text: Texts.brandName
                        color: Theme.text
                        font.family: Theme.fontFamily
                        font.pixelSize: Theme.titleSize
                        font.weight: Font.Bold
                    }
                    Text {
                        text: Texts.brandSubtitle
                        color: Theme.accentLight
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                        font.weight: Font.Medium
                    }
                }
            }

            Text {
                Layout.fillWidth: true
                Layout.topMargin: 28
                text: Texts.loginHeading
                color: Theme.text
                font.family: Theme.fontFamily
                font.pixelSize: Theme.headlineSize
                font.weight: Font.DemiBold
                wrapMode: Text.WordWrap
            }

            Text {
                Layout.fillWidth: true
                Layout.topMargin: 8
                text: Texts.loginHint
                color: Theme.textSecondary
                font.family: Theme.fontFamily
                font.pixelSize: Theme.bodySize
                wrapMode: Text.WordWrap
                lineHeight: 1.15
            }

            StudioTextField {
                id: emailField
                objectName: "emailField"
                Layout.fillWidth: true
                Layout.topMargin: 24
                label: Texts.emailLabel
                text: loginState.email
                onTextEdited: loginState.email = text
                inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                focus: true
                onAccepted: loginState.submit()
                KeyNavigation.tab: passwordField
            }

            StudioTextField {
                id: passwordField
                objectName: "passwordField"
                Layout.fillWidth: true
                Layout.topMargin: 14
                label: Texts.passwordLabel
                text: loginState.password
                onTextEdited: loginState.password = text
                echoMode: TextInput.Password
                passwordCharacter: "\u2022"
                inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText | Qt.ImhHiddenText
                onAccepted: loginState.submit()
                KeyNavigation.tab: submitButton
            }

            Text {
                objectName: "loginError"
                Layout.fillWidth: true
                Layout.topMargin: 14
                visible: loginState.hasError
                text: loginState.error
                color: Theme.error
                font.family: Theme.fontFamily
                font.pixelSize: Theme.bodySize
                wrapMode: Text.WordWrap
            }

            StudioButton {
                id: submitButton
                objectName: "submitButton"
                Layout.fillWidth: true
                Layout.topMargin: 22
                text: loginState.buttonText
                enabled: !loginState.signingIn
                onClicked: loginState.submit()
            }
        }
    }

    Text {
        objectName: "aboutLine"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 18
        width: Math.min(implicitWidth, screen.width - 48)
        text: screen.app.aboutLine
        color: Theme.textSecondary
        opacity: 0.75
        font.family: Theme.fontFamily
        font.pixelSize: Theme.smallSize
        elide: Text.ElideMiddle
        horizontalAlignment: Text.AlignHCenter
    }
}
