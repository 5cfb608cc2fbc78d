#include "qt_facilities.h"

#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QStandardPaths>
#include <QUrlQuery>

#include "../messenger.h"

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

void QtFilePicker::pickFile(const Request& request, std::function<void(std::optional<QString>)> done) {
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        postToMainThread([done = std::move(done)] { done(std::nullopt); });
        return;
    }
    auto* dialog = new QFileDialog(nullptr, request.title);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilter(nameFilter(request.extensions));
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

void QtClipboardShare::share(const QString& text, const QString& subject) {
    copyText(text);
    opener_(mailtoUrl(text, subject));
}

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
