// The filled text field of the theme: dark fill, rounded corners, no outline
// until focused (1.4 px teal), a label that rises when the field has focus or
// text, and an optional hint.
import QtQuick
import QtQuick.Controls.Basic as T
import Halvix.Studio

T.TextField {
    id: control

    property string label: ""
    property string hint: ""
    readonly property bool floating: activeFocus || text.length > 0

    leftPadding: Theme.fieldPaddingH
    rightPadding: Theme.fieldPaddingH
    topPadding: label.length > 0 ? Theme.fieldPaddingV + 9 : Theme.fieldPaddingV
    bottomPadding: label.length > 0 ? Theme.fieldPaddingV - 7 : Theme.fieldPaddingV

    font.family: Theme.fontFamily
    font.pixelSize: 16
    color: Theme.text
    selectionColor: Theme.primary
    selectedTextColor: Theme.onPrimary
    placeholderText: floating || label.length === 0 ? hint : ""
    placeholderTextColor: Theme.fieldHintColor
    verticalAlignment: TextInput.AlignVCenter
    Accessible.role: Accessible.EditableText
    Accessible.name: label.length > 0 ? label : hint

    background: Rectangle {
        implicitWidth: 280
        implicitHeight: 56
        radius: Theme.fieldRadius
        color: Theme.fieldFill
        border.width: control.activeFocus ? Theme.fieldFocusWidth : 0
        border.color: Theme.fieldFocusColor

        Text {
            id: labelText
            visible: control.label.length > 0
            text: control.label
            x: Theme.fieldPaddingH
            y: control.floating ? 8 : (parent.height - height) / 2
            font.family: Theme.fontFamily
            font.pixelSize: control.floating ? 12 : 16
            color: Theme.fieldLabelColor
            Behavior on y { NumberAnimation { duration: 120; easing.type: Easing.OutCubic } }
            Behavior on font.pixelSize { NumberAnimation { duration: 120; easing.type: Easing.OutCubic } }
        }
    }
}
