#include "toolkit/platform/qt_facilities.h"

#include <QApplication>
#include <QWindow>

#include <algorithm>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QUrlQuery>

#include "toolkit/messenger.h"

namespace toolkit {

// ---- preferences ----

QtPreferences::QtPreferences(const QString& iniPath)
    : settings_(std::make_unique<QSettings>(iniPath, QSettings::IniFormat)) {}

QString QtPreferences::defaultPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/halvix-live-studio/preferences.ini");
}

QString QtPreferences::path() const { return settings_->fileName(); }

std::optional<QString> QtPreferences::getString(const QString& key) const {
    QVariant v = settings_->value(key);
    if (!v.isValid()) return std::nullopt;
    return v.toString();
}

void QtPreferences::setString(const QString& key, const QString& value) {
    QDir().mkpath(QFileInfo(settings_->fileName()).absolutePath());
    settings_->setValue(key, value);
    settings_->sync();
}

void QtPreferences::remove(const QString& key) {
    settings_->remove(key);
    settings_->sync();
}

// ---- file picker ----

QString QtFilePicker::nameFilter(const QStringList& extensions) {
    if (extensions.isEmpty()) return QStringLiteral("All files (*)");
    QStringList patterns;
    for (const QString& e : extensions) {
        QString ext = e.startsWith(QLatin1Char('.')) ? e.mid(1) : e;
        if (!ext.isEmpty()) patterns << QStringLiteral("*.") + ext;
    }
    if (patterns.isEmpty()) return QStringLiteral("All files (*)");
    return QStringLiteral("Files (%1)").arg(patterns.join(QLatin1Char(' ')));
}

QtFilePicker::QtFilePicker(QWindow* parent) : parent_(parent) {}

QtFilePicker::~QtFilePicker() {
    if (dialog_) dialog_->deleteLater();
}

QFileDialog* QtFilePicker::openDialog() const { return dialog_; }

void QtFilePicker::pickFile(const Request& request, std::function<void(std::optional<QString>)> done) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        postToMainThread([done = std::move(done)] { done(std::nullopt); });
        return;
    }
    if (dialog_) {
        // A second click while the first dialog is open: bring that one
        // forward instead of opening another.
        dialog_->raise();
        dialog_->activateWindow();
        postToMainThread([done = std::move(done)] { done(std::nullopt); });
        return;
    }
    auto* dialog = new QFileDialog(nullptr, request.title);
    dialog_ = dialog;
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilter(nameFilter(request.extensions));
    if (parent_) {
        // A QQuickView is no QWidget: tie the dialog's own window to it.
        dialog->setWindowModality(Qt::WindowModal);
        dialog->winId();
        if (QWindow* handle = dialog->windowHandle()) handle->setTransientParent(parent_);
    } else {
        dialog->setWindowModality(Qt::ApplicationModal);
    }
    auto answered = std::make_shared<bool>(false);
    auto finish = std::make_shared<std::function<void(std::optional<QString>)>>(std::move(done));
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog, [answered, finish](const QString& file) {
        if (*answered) return;
        *answered = true;
        (*finish)(QFileInfo(file).absoluteFilePath());
    });
    QObject::connect(dialog, &QDialog::finished, dialog, [answered, finish](int) {
        if (*answered) return;
        *answered = true;
        (*finish)(std::nullopt);
    });
    dialog->open();
}

QString windowGeometryText(const QRect& g) {
    return QStringLiteral("%1,%2,%3,%4").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height());
}

QRect restoredWindowGeometry(const QString& saved, const QList<QRect>& screens, const QRect& fallback,
                             const QSize& minimum) {
    const QStringList parts = saved.split(QLatin1Char(','));
    if (parts.size() != 4) return fallback;
    int v[4];
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        v[i] = parts[i].trimmed().toInt(&ok);
        if (!ok) return fallback;
    }
    QRect g(v[0], v[1], v[2], v[3]);
    if (g.width() < minimum.width() || g.height() < minimum.height()) return fallback;
    // The title bar (top strip) must be on a screen, or the operator cannot
    // grab the window.
    const QRect titleBar(g.x(), g.y(), g.width(), 32);
    for (const QRect& area : screens) {
        const QRect seen = area.intersected(titleBar);
        if (seen.width() < 100 || seen.height() < 16) continue;
        g.setWidth(std::min(g.width(), std::max(minimum.width(), area.width())));
        g.setHeight(std::min(g.height(), std::max(minimum.height(), area.height())));
        return g;
    }
    return fallback;
}

// ---- clipboard and share ----

QtClipboardShare::QtClipboardShare(UrlOpener opener) : opener_(std::move(opener)) {
    if (!opener_) opener_ = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

void QtClipboardShare::copyText(const QString& text) {
    if (auto* clip = QGuiApplication::clipboard()) clip->setText(text);
}

QUrl QtClipboardShare::mailtoUrl(const QString& text, const QString& subject) {
    QUrl url(QStringLiteral("mailto:"));
    QUrlQuery q;
    if (!subject.isEmpty()) q.addQueryItem(QStringLiteral("subject"), QString::fromUtf8(QUrl::toPercentEncoding(subject)));
    q.addQueryItem(QStringLiteral("body"), QString::fromUtf8(QUrl::toPercentEncoding(text)));
    url.setQuery(q.query(QUrl::FullyEncoded), QUrl::StrictMode);
    return url;
}

void QtClipboardShare::share(const QString& text, const QString& subject) { opener_(mailtoUrl(text, subject)); }

// ---- standard directories ----

QString QtStandardDirectories::temporaryDirectory() const {
    return QStandardPaths::writableLocation(QStandardPaths::TempLocation);
}
QString QtStandardDirectories::applicationSupportDirectory() const {
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
}
QString QtStandardDirectories::cacheDirectory() const {
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
}
QString QtStandardDirectories::documentsDirectory() const {
    return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

} // namespace toolkit
