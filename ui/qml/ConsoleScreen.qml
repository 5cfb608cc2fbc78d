import QtQuick

// The console an operator works in once signed in. Placeholder until the
// console state object lands.
Item {
    id: root
    required property var app
}
