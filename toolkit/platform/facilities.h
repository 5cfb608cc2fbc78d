#pragma once
// The ready-made platform facilities the UI library uses, as interfaces. The
// host registers Qt-backed implementations; tests hand in their own.
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

namespace toolkit {

// Key-value preferences (plain settings). Never holds secrets.
class Preferences {
public:
    virtual ~Preferences() = default;
    virtual std::optional<QString> getString(const QString& key) const = 0;
    virtual void setString(const QString& key, const QString& value) = 0;
    virtual void remove(const QString& key) = 0;
};

// Where the bearer token lives: the desktop keyring when one answers, a file
// only the user can read otherwise.
class SecureTokenStore {
public:
    virtual ~SecureTokenStore() = default;
    virtual std::optional<QString> read(const QString& key) = 0;
    virtual bool write(const QString& key, const QString& value) = 0;
    virtual void remove(const QString& key) = 0;
    // A short human sentence for the settings/about line, e.g.
    // "Sign-in is kept in the system keyring."
    virtual QString describe() const = 0;
};

// Picks one file from disk; `done` gets the absolute path, or nothing when
// the operator cancelled. Always answers on the main thread.
class FilePicker {
public:
    virtual ~FilePicker() = default;
    struct Request {
        QString title;
        QStringList extensions; // without dots; empty = any file
    };
    virtual void pickFile(const Request& request,
                          std::function<void(std::optional<QString>)> done) = 0;
};

// Clipboard and sharing. Linux has no share sheet: share() offers the text
// through what the desktop has (copy, open in browser, e-mail link).
class ClipboardShare {
public:
    virtual ~ClipboardShare() = default;
    virtual void copyText(const QString& text) = 0;
    virtual void share(const QString& text, const QString& subject) = 0;
};

// Standard directories (XDG on Linux).
class StandardDirectories {
public:
    virtual ~StandardDirectories() = default;
    virtual QString temporaryDirectory() const = 0;
    virtual QString applicationSupportDirectory() const = 0;
    virtual QString cacheDirectory() const = 0;
    virtual QString documentsDirectory() const = 0;
};

} // namespace toolkit
