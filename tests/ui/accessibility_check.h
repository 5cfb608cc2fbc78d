#pragma once
// The accessibility check the screen tests share: every control a person
// can operate in a rendered tree (buttons, fields, sliders, lists to choose
// from, and anything that reacts to a mouse area) must be reachable with the
// Tab key and carry a name a screen reader can say.
//
// Call enableAccessibility() before the view is built, so that the controls
// set up their accessible roles and names as they would for a screen reader.
#include <QAccessible>
#include <QQuickItem>
#include <QString>
#include <QStringList>

namespace a11ycheck {

inline void enableAccessibility() { QAccessible::setActive(true); }

inline bool inherits(const QObject* o, const char* cls) { return o->inherits(cls); }

inline QString describe(const QQuickItem* item) {
    QString name = item->objectName();
    if (name.isEmpty() && item->parentItem()) name = QStringLiteral("child of ") + describe(item->parentItem());
    return QStringLiteral("%1 (%2)").arg(name, QString::fromLatin1(item->metaObject()->className()));
}

inline void collectControls(QQuickItem* item, QList<QQuickItem*>& out) {
    if (!item || !item->isVisible()) return;
    // Scrolling lists are not controls themselves; what they hold may be.
    const bool control = inherits(item, "QQuickAbstractButton") || inherits(item, "QQuickSlider") ||
                         inherits(item, "QQuickComboBox") || inherits(item, "QQuickTextInput");
    if (control) {
        if (!out.contains(item)) out.append(item);
        return; // a control's own parts are not separate stops
    }
    if (inherits(item, "QQuickMouseArea") && item->isEnabled() && item->parentItem()) {
        if (!out.contains(item->parentItem())) out.append(item->parentItem());
    }
    for (QQuickItem* child : item->childItems()) collectControls(child, out);
}

// One line per control that cannot take the keyboard focus or has no name;
// `controls` receives how many controls were checked.
inline QStringList problems(QQuickItem* root, int* controls = nullptr) {
    QList<QQuickItem*> found;
    collectControls(root, found);
    if (controls) *controls = static_cast<int>(found.size());
    QStringList out;
    for (QQuickItem* item : found) {
        if (!item->activeFocusOnTab()) out << describe(item) + QStringLiteral(": not reachable with Tab");
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(item);
        const QString name = iface ? iface->text(QAccessible::Name).trimmed() : QString();
        if (name.isEmpty()) out << describe(item) + QStringLiteral(": no accessible name");
    }
    return out;
}

} // namespace a11ycheck
