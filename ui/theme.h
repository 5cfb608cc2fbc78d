#pragma once
// The console's one dark theme. Every screen styles itself from the QML
// singleton `Theme` (this class), never from colours of its own, so the look
// changes in one place.
//
//   import Halvix.Studio
//   Rectangle { color: Theme.surface; Text { color: Theme.text; font.family: Theme.fontFamily } }
//
// Text sizes are logical pixels. The typeface is Outfit, bundled with the
// library and registered by loadStudioFonts(); when the bundled files are
// missing or fail to load, fontFamily is the system's sans-serif family.
#include <QColor>
#include <QFont>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;
class QJSEngine;

namespace studio {

class StudioTheme : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Theme)
    QML_SINGLETON

    // Colour scheme
    Q_PROPERTY(QColor windowBackground MEMBER windowBackground CONSTANT)
    Q_PROPERTY(QColor primary MEMBER primary CONSTANT)
    Q_PROPERTY(QColor onPrimary MEMBER onPrimary CONSTANT)
    Q_PROPERTY(QColor secondary MEMBER secondary CONSTANT)
    Q_PROPERTY(QColor onSecondary MEMBER onSecondary CONSTANT)
    Q_PROPERTY(QColor error MEMBER error CONSTANT)
    Q_PROPERTY(QColor onError MEMBER onError CONSTANT)
    Q_PROPERTY(QColor surface MEMBER surface CONSTANT)
    Q_PROPERTY(QColor onSurface MEMBER onSurface CONSTANT)
    Q_PROPERTY(QColor background MEMBER background CONSTANT)
    Q_PROPERTY(QColor onBackground MEMBER onBackground CONSTANT)
    // Accents and text
    Q_PROPERTY(QColor accentLight MEMBER accentLight CONSTANT)
    Q_PROPERTY(QColor text MEMBER text CONSTANT)
    Q_PROPERTY(QColor textSecondary MEMBER textSecondary CONSTANT)
    Q_PROPERTY(QColor cardBorder MEMBER cardBorder CONSTANT)
    // Text fields
    Q_PROPERTY(QColor fieldFill MEMBER fieldFill CONSTANT)
    Q_PROPERTY(int fieldRadius MEMBER fieldRadius CONSTANT)
    Q_PROPERTY(QColor fieldFocusColor MEMBER fieldFocusColor CONSTANT)
    Q_PROPERTY(qreal fieldFocusWidth MEMBER fieldFocusWidth CONSTANT)
    Q_PROPERTY(QColor fieldLabelColor MEMBER fieldLabelColor CONSTANT)
    Q_PROPERTY(QColor fieldHintColor MEMBER fieldHintColor CONSTANT)
    Q_PROPERTY(int fieldPaddingH MEMBER fieldPaddingH CONSTANT)
    Q_PROPERTY(int fieldPaddingV MEMBER fieldPaddingV CONSTANT)
    // Filled buttons
    Q_PROPERTY(QColor buttonBackground MEMBER buttonBackground CONSTANT)
    Q_PROPERTY(QColor buttonText MEMBER buttonText CONSTANT)
    Q_PROPERTY(QColor buttonDisabledBackground MEMBER buttonDisabledBackground CONSTANT)
    Q_PROPERTY(int buttonFontSize MEMBER buttonFontSize CONSTANT)
    Q_PROPERTY(int buttonFontWeight MEMBER buttonFontWeight CONSTANT)
    Q_PROPERTY(int buttonPaddingH MEMBER buttonPaddingH CONSTANT)
    Q_PROPERTY(int buttonPaddingV MEMBER buttonPaddingV CONSTANT)
    Q_PROPERTY(int buttonRadius MEMBER buttonRadius CONSTANT)
    // Typography
    Q_PROPERTY(QString fontFamily MEMBER fontFamily CONSTANT)
    Q_PROPERTY(bool outfitLoaded MEMBER outfitLoaded CONSTANT)
    Q_PROPERTY(int bodySize MEMBER bodySize CONSTANT)
    Q_PROPERTY(int smallSize MEMBER smallSize CONSTANT)
    Q_PROPERTY(int titleSize MEMBER titleSize CONSTANT)
    Q_PROPERTY(int headlineSize MEMBER headlineSize CONSTANT)
    // Motion
    Q_PROPERTY(int themeAnimationMs MEMBER themeAnimationMs CONSTANT)

public:
    // The values of the dark theme, with fontFamily as loadStudioFonts() left it.
    static StudioTheme* dark(QObject* parent = nullptr);
    // The QML singleton: one instance per engine, owned by the engine.
    static StudioTheme* create(QQmlEngine*, QJSEngine*);

    // The application-wide default font (family + body size) for Qt.
    QFont defaultFont() const;

    QColor windowBackground, primary, onPrimary, secondary, onSecondary, error, onError, surface, onSurface,
        background, onBackground;
    QColor accentLight, text, textSecondary, cardBorder;
    QColor fieldFill;
    int fieldRadius = 0;
    QColor fieldFocusColor;
    qreal fieldFocusWidth = 0;
    QColor fieldLabelColor, fieldHintColor;
    int fieldPaddingH = 0, fieldPaddingV = 0;
    QColor buttonBackground, buttonText, buttonDisabledBackground;
    int buttonFontSize = 0, buttonFontWeight = 0, buttonPaddingH = 0, buttonPaddingV = 0, buttonRadius = 0;
    QString fontFamily;
    bool outfitLoaded = false;
    int bodySize = 0, smallSize = 0, titleSize = 0, headlineSize = 0;
    int themeAnimationMs = 0;

private:
    explicit StudioTheme(QObject* parent) : QObject(parent) {}
};

struct StudioFonts {
    QString family;          // "Outfit", or the system sans family
    bool outfitLoaded = false;
    QStringList loadedFiles; // resource paths that registered
};

// Registers the bundled Outfit files with QFontDatabase (once; later calls
// return the first result). Needs a QGuiApplication.
StudioFonts loadStudioFonts();

} // namespace studio
