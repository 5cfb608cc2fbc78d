/*
 * Builds the dark theme's colours, sizes and fonts as one object for C++ and QML. create() is the
 * QML engine's way in and passes through dark(), which fills in the values and asks
 * loadStudioFonts() for the font family. The font files are registered once per process, and later
 * themes reuse that result.
 */
#include "ui/theme.h"

#include <QDir>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QQmlEngine>

namespace studio {

namespace {

// Reads 0xAARRGGBB and keeps the alpha byte, which the plain QColor(QRgb) constructor ignores.
QColor argb(quint32 value) { return QColor::fromRgba(value); }

QColor withOpacity(QColor c, qreal opacity) {
    // Multiplies the alpha already there: an opaque colour at 0.35 ends at 0.35, a
    // half-transparent one at 0.175.
    c.setAlphaF(c.alphaF() * opacity);
    return c;
}

QString systemSansFamily() {
    const QFont general = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    if (!general.family().isEmpty()) return general.family();
    return QStringLiteral("sans-serif");
}

} // namespace

StudioFonts loadStudioFonts() {
    // The static runs the scan on the first call only, so a fallback chosen then also stays until
    // the process ends.
    static const StudioFonts fonts = [] {
        StudioFonts result;
        const QDir dir(QStringLiteral(":/halvix/fonts"));
        const QStringList files = dir.entryList({QStringLiteral("*.ttf"), QStringLiteral("*.otf")}, QDir::Files, QDir::Name);
        for (const QString& name : files) {
            const QString path = dir.filePath(name);
            const int id = QFontDatabase::addApplicationFont(path);
            // A negative id means that Qt could not load the file; the others are still tried.
            if (id < 0) continue;
            // A font of another family stays registered but is not listed and does not affect the
            // choice of family.
            if (QFontDatabase::applicationFontFamilies(id).contains(QStringLiteral("Outfit"))) {
                result.outfitLoaded = true;
                result.loadedFiles << path;
            }
        }
        result.family = result.outfitLoaded ? QStringLiteral("Outfit") : systemSansFamily();
        return result;
    }();
    return fonts;
}

StudioTheme* StudioTheme::dark(QObject* parent) {
    auto* t = new StudioTheme(parent);
    t->windowBackground = argb(0xFF070A09);
    t->primary = argb(0xFF14B8A6);
    t->onPrimary = argb(0xFF070A09);
    t->secondary = argb(0xFF03DAC6);
    t->onSecondary = argb(0xFF000000);
    t->error = argb(0xFFFF4D4D);
    t->onError = argb(0xFF000000);
    t->surface = argb(0xFF121A17);
    t->onSurface = argb(0xFFF2F6F4);
    t->background = argb(0xFF121212);
    t->onBackground = argb(0xFFFFFFFF);

    t->accentLight = argb(0xFF2DD4BF);
    t->text = argb(0xFFF2F6F4);
    t->textSecondary = argb(0xFF8A9691);
    t->cardBorder = argb(0xFF1F2B27);

    t->fieldFill = argb(0xFF1A2621);
    t->fieldRadius = 12;
    // Copies the value, so primary has to be set before this.
    t->fieldFocusColor = t->primary;
    t->fieldFocusWidth = 1.4;
    t->fieldLabelColor = argb(0xFF8A9691);
    t->fieldHintColor = withOpacity(argb(0xFF8A9691), 0.70);
    t->fieldPaddingH = 18;
    t->fieldPaddingV = 16;

    t->buttonBackground = t->primary;
    t->buttonText = argb(0xFF070A09);
    t->buttonDisabledBackground = withOpacity(t->primary, 0.35);
    t->buttonFontSize = 15;
    t->buttonFontWeight = 700;
    t->buttonPaddingH = 24;
    t->buttonPaddingV = 16;
    t->buttonRadius = 12;

    // The font database needs a running GUI application; without one, loading is skipped and an
    // empty family becomes "sans-serif".
    const StudioFonts fonts = QGuiApplication::instance() ? loadStudioFonts() : StudioFonts{};
    t->fontFamily = fonts.family.isEmpty() ? QStringLiteral("sans-serif") : fonts.family;
    t->outfitLoaded = fonts.outfitLoaded;
    t->bodySize = 14;
    t->smallSize = 12;
    t->titleSize = 18;
    t->headlineSize = 26;

    t->themeAnimationMs = 200;
    return t;
}

StudioTheme* StudioTheme::create(QQmlEngine* engine, QJSEngine*) {
    auto* t = dark();
    // The engine's garbage collector may now delete the theme, so C++ code must not.
    QQmlEngine::setObjectOwnership(t, QQmlEngine::JavaScriptOwnership);
    Q_UNUSED(engine);
    return t;
}

QFont StudioTheme::defaultFont() const {
    QFont f(fontFamily);
    f.setPixelSize(bodySize);
    return f;
}

} // namespace studio
