/*
 * Lets QML read the text constants as properties of a singleton named Texts. Each property is
 * backed by a member that takes its constant's value when the object is built. The properties are
 * CONSTANT and have no change signal, so a member altered later would not refresh its bindings.
 */
#pragma once
// The shell's texts for QML, read from ui_texts.h (the one place they live):
//   Text { text: Texts.loginHeading }
#include "ui/ui_texts.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace studio {

class StudioTexts : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Texts)
    QML_SINGLETON
    Q_PROPERTY(QString appTitle MEMBER appTitle CONSTANT)
    Q_PROPERTY(QString brandName MEMBER brandName CONSTANT)
    Q_PROPERTY(QString brandSubtitle MEMBER brandSubtitle CONSTANT)
    Q_PROPERTY(QString loginHeading MEMBER loginHeading CONSTANT)
    Q_PROPERTY(QString loginHint MEMBER loginHint CONSTANT)
    Q_PROPERTY(QString emailLabel MEMBER emailLabel CONSTANT)
    Q_PROPERTY(QString passwordLabel MEMBER passwordLabel CONSTANT)
    Q_PROPERTY(QString micDeniedHint MEMBER micDeniedHint CONSTANT)
    Q_PROPERTY(QString soundInputSettings MEMBER soundInputSettings CONSTANT)

public:
    // The QML engine creates the singleton through this constructor, so it must stay callable
    // without arguments.
    explicit StudioTexts(QObject* parent = nullptr) : QObject(parent) {}

    // A new text needs a member here and a Q_PROPERTY line above.
    QString appTitle = texts::kAppTitle;
    QString brandName = texts::kBrandName;
    QString brandSubtitle = texts::kBrandSubtitle;
    QString loginHeading = texts::kLoginHeading;
    QString loginHint = texts::kLoginHint;
    QString emailLabel = texts::kEmailLabel;
    QString passwordLabel = texts::kPasswordLabel;
    QString micDeniedHint = texts::kMicDeniedHint;
    QString soundInputSettings = texts::kSoundInputSettings;
};

} // namespace studio
