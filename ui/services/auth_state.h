#pragma once
// The session: the one ApiClient of the UI, the signed-in user, and the
// bearer token's persistence.
//
// Created once by HalvixStudioApp and handed to every screen. Listeners
// watch changed(); the start-up gate shows a spinner until `bootstrapped`,
// then the login screen or the console by `signedIn`.
//
// The token is a secret: it lives in api().token() while signed in and,
// across launches, in the SecureTokenStore under kTokenKey (the system
// keyring or a private file), never in the plain preferences and never in a
// log. The store is only ever called through a TokenKeeper, off the UI
// thread: a locked keyring's unlock prompt must not freeze the window.
#include "toolkit/async/future.h"
#include "ui/models/records.h"
#include "ui/services/api_client.h"
#include "ui/services/token_keeper.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace toolkit {
class SecureTokenStore;
}

namespace studio {

class AuthState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("AuthState is created by the application")
    Q_PROPERTY(bool bootstrapped READ bootstrapped NOTIFY changed)
    Q_PROPERTY(bool signedIn READ signedIn NOTIFY changed)
    Q_PROPERTY(QString userName READ userName NOTIFY changed)
    Q_PROPERTY(QString tokenStorage READ tokenStorage NOTIFY changed)
    Q_PROPERTY(QString tokenWarning READ tokenWarning NOTIFY changed)

public:
    static constexpr const char* kTokenKey = "halvix_studio_token";

    // `store` must outlive this object.
    AuthState(QUrl apiBase, toolkit::SecureTokenStore& store, QObject* parent = nullptr);
    ~AuthState() override;

    ApiClient& api() { return *api_; }
    // The worker in front of the secure store, for other secrets the
    // console keeps there (the stream key of a custom destination).
    TokenKeeper& keeper() { return *keeper_; }
    const std::optional<AppUser>& user() const { return user_; }
    bool bootstrapped() const { return bootstrapped_; }
    bool signedIn() const { return user_.has_value(); }
    QString userName() const { return user_ ? user_->name : QString(); }
    // Where the token is kept, as a sentence for the settings/about line.
    QString tokenStorage() const;
    // Set when the store refused to keep the sign-in: this session works,
    // the next launch will ask again. takeTokenWarning() hands it out once.
    QString tokenWarning() const { return tokenWarning_; }
    QString takeTokenWarning();

    // Restores a stored sign-in. A missing or empty token means signed out
    // (an empty one is left where it is); any failure (store, network, the
    // service rejecting the token, a malformed user) discards the stored
    // token. Always ends with bootstrapped = true and a notification.
    toolkit::Future<void> bootstrap();
    // Signs in, then stores the token. Failures of the sign-in propagate to
    // the caller and leave the session and the store as they were. The
    // session is signed in as soon as the service accepted; a store that
    // refuses the token sets tokenWarning.
    toolkit::Future<void> login(QString email, QString password);
    // Signs out locally at once, whatever the network does: the service is
    // told without waiting for its answer. Settles once the stored token is
    // gone; never fails.
    toolkit::Future<void> logout();
    // logout() for QML buttons: starts it and returns at once.
    Q_INVOKABLE void signOut() { logout(); }

Q_SIGNALS:
    void changed();

private:
    toolkit::SecureTokenStore& store_;
    TokenKeeper* keeper_ = nullptr; // child
    ApiClient* api_ = nullptr; // child
    std::optional<AppUser> user_;
    bool bootstrapped_ = false;
    QString tokenWarning_;
};

inline const QString kTokenNotSaved =
    QStringLiteral("Your sign-in could not be saved on this computer: you will be asked to sign in again next time.");

} // namespace studio
