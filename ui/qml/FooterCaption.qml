// The small spaced caption over a strip footer ("SOURCE", "QUEUE", …).
import QtQuick
import Halvix.Studio

Text {
    font.family: Theme.fontFamily
    font.pixelSize: 10
    font.weight: Font.DemiBold
    font.letterSpacing: 1.2
    color: Theme.textSecondary
}
