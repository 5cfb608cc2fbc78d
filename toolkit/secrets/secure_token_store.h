#pragma once
// Where the console keeps its bearer token.
//
// Two homes, picked once at start:
//   - the desktop's Secret Service keyring (GNOME Keyring, KWallet's Secret
//     Service bridge, KeePassXC…) when one answers a test write;
//   - otherwise a file only the user can read:
//     $XDG_DATA_HOME/halvix-live-studio/token (file 0600, folder 0700).
// Never the plain preferences, never a log. describe() tells the operator
// which home is in use.
//
// Every call is synchronous. A keyring call goes over D-Bus and may wait for
// as long as the desktop's unlock prompt is open, so the UI never calls a
// store on its own thread: it goes through a worker (the session's
// TokenKeeper), and the store it gets is a DeferredTokenStore, which looks
// for the keyring on that worker at the first call instead of at start-up.
#include "toolkit/platform/facilities.h"
#include "toolkit/product.h"

#include <QString>

#include <memory>
#include <mutex>
#include <optional>

namespace toolkit::secrets {

// Application id used for the keyring attributes and the file's folder.
inline constexpr const char* kApplicationId = product::kApplicationId;

// A private file. The file holds a small JSON object {key: value}; writes go
// to a fresh 0600 temporary file that replaces the old one, so a crash never
// leaves a half-written token behind.
class FileTokenStore final : public SecureTokenStore {
public:
    // `path` of the token file; its folder is created with mode 0700.
    explicit FileTokenStore(QString path);

    std::optional<QString> read(const QString& key) override;
    bool write(const QString& key, const QString& value) override;
    void remove(const QString& key) override;
    QString describe() const override;

    const QString& path() const { return path_; }

    // $XDG_DATA_HOME (or ~/.local/share) + "/halvix-live-studio/token".
    static QString defaultPath();

private:
    QString path_;
};

// The Secret Service keyring through libsecret. Items carry the attributes
// application = "halvix-live-studio" and key = <key>.
class KeyringTokenStore final : public SecureTokenStore {
public:
    KeyringTokenStore();
    ~KeyringTokenStore() override;

    std::optional<QString> read(const QString& key) override;
    bool write(const QString& key, const QString& value) override;
    void remove(const QString& key) override;
    QString describe() const override;

    // Writes, reads back and deletes a probe item. Reads alone prove nothing:
    // without a working keyring they look like "no entry".
    bool probe();

    // Whether a session bus is there to ask at all (no autolaunch).
    static bool sessionBusAvailable();
};

struct TokenStoreOptions {
    // "auto" (keyring when it works, else file), "keyring" or "file".
    // Defaults to $HALVIX_TOKEN_STORE, else "auto".
    QString mode;
    // File used when the keyring is not; defaults to FileTokenStore::defaultPath().
    QString filePath;
};

// Opens the store the console should use. Never fails: the file store is
// always there as the last resort (a "keyring" mode that cannot reach a
// keyring falls back to the file as well, and says so in describe()).
std::unique_ptr<SecureTokenStore> openSecureTokenStore(const TokenStoreOptions& options = {});

// Makes the choice of openSecureTokenStore() at its first read, write or
// remove, on the thread that calls it, and forwards to the chosen store from
// then on. Calls may come from any one thread at a time; describe() may be
// called from any thread and tells that the choice is still open until it
// is made.
class DeferredTokenStore final : public SecureTokenStore {
public:
    explicit DeferredTokenStore(TokenStoreOptions options = {});
    ~DeferredTokenStore() override;

    std::optional<QString> read(const QString& key) override;
    bool write(const QString& key, const QString& value) override;
    void remove(const QString& key) override;
    QString describe() const override;
    bool chosen() const;

private:
    SecureTokenStore& store();

    TokenStoreOptions options_;
    mutable std::mutex lock_;
    std::unique_ptr<SecureTokenStore> store_;
};

inline const QString kLookingForKeyring = QStringLiteral("Looking for the system keyring\u2026");

} // namespace toolkit::secrets
