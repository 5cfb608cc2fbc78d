#pragma once
// Qt-backed implementations of the platform facilities the host registers.
#include <QPointer>
#include <QRect>
#include <QSettings>
#include <QUrl>
#include <QWindow>
#include <functional>
#include <memory>

#include "toolkit/platform/facilities.h"

class QFileDialog;

namespace toolkit {

// Preferences in an INI file; by default
// $XDG_CONFIG_HOME/halvix-live-studio/preferences.ini.
class QtPreferences : public Preferences {
public:
    explicit QtPreferences(const QString& iniPath = defaultPath());
    static QString defaultPath();
    QString path() const;

    std::optional<QString> getString(const QString& key) const override;
    void setString(const QString& key, const QString& value) override;
    void remove(const QString& key) override;

private:
    std::unique_ptr<QSettings> settings_;
};

// An asynchronous open-file dialog (QFileDialog). Needs a QApplication; with
// only a QGuiApplication it answers "cancelled".
//
// The dialog belongs to `parent` (transient for it, modal to it), so it
// never opens behind the window and the window does not take clicks while
// it is open. One dialog at a time: a request while one is open raises it
// and answers "cancelled".
class QtFilePicker : public FilePicker {
public:
    explicit QtFilePicker(QWindow* parent = nullptr);
    ~QtFilePicker() override;
    void pickFile(const Request& request, std::function<void(std::optional<QString>)> done) override;
    // The dialog's name filter for the given extensions, e.g. "Files (*.mp3 *.wav)".
    static QString nameFilter(const QStringList& extensions);
    // The open dialog, if any (tests).
    QFileDialog* openDialog() const;

private:
    QPointer<QWindow> parent_;
    QPointer<QFileDialog> dialog_;
};

// Where the main window opens: the saved geometry ("x,y,width,height") when
// it is well formed, at least `minimum` large, and its title bar lies on one
// of `screens` (a monitor unplugged since must not hide the window); else
// `fallback`. The size is clipped to the screen it lands on.
QRect restoredWindowGeometry(const QString& saved, const QList<QRect>& screens, const QRect& fallback,
                             const QSize& minimum);
QString windowGeometryText(const QRect& geometry);

// Copy goes to the system clipboard. Sharing opens an e-mail draft (mailto:)
// with the subject and the text, which is what a plain Linux desktop offers
// in place of a share sheet; it does not touch the clipboard.
class QtClipboardShare : public ClipboardShare {
public:
    using UrlOpener = std::function<bool(const QUrl&)>;
    explicit QtClipboardShare(UrlOpener opener = {}); // default: QDesktopServices::openUrl
    void copyText(const QString& text) override;
    void share(const QString& text, const QString& subject) override;
    static QUrl mailtoUrl(const QString& text, const QString& subject);

private:
    UrlOpener opener_;
};

class QtStandardDirectories : public StandardDirectories {
public:
    QString temporaryDirectory() const override;
    QString applicationSupportDirectory() const override;
    QString cacheDirectory() const override;
    QString documentsDirectory() const override;
};

} // namespace toolkit
