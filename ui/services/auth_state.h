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
// log.
#include "models/records.h"
#include "services/api_client.h"
#include "toolkit/async/future.h"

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
    Q_PROPERTY(QString tokenStorage READ tokenStorage CONSTANT)

public:
    static constexpr const char* kTokenKey = "halvix_studio_token";

    // `store` must outlive this object.
    AuthState(QUrl apiBase, toolkit::SecureTokenStore& store, QObject* parent = nullptr);
    ~AuthState() override;

    ApiClient& api() { return *api_; }
    const std::optional<AppUser>& user() const { return user_; }
    bool bootstrapped() const { return bootstrapped_; }
    bool signedIn() const { return user_.has_value(); }
    QString userName() const { return user_ ? user_->name : QString(); }
    // Where the token is kept, as a sentence for the settings/about line.
    QString tokenStorage() const;

    // Restores a stored sign-in. A missing or empty token means signed out
    // (an empty one is left where it is); any failure (store, network, the
    // service rejecting the token, a malformed user) discards the stored
    // token. Always ends with bootstrapped = true and a notification.
    toolkit::Future<void> bootstrap();
    // Signs in and stores the token. Failures propagate to the caller and
    // leave the session and the store as they were.
    toolkit::Future<void> login(QString email, QString password);
    // Signs out locally whatever the service says; never fails.
    toolkit::Future<void> logout();
    // logout() for QML buttons: starts it and returns at once.
    Q_INVOKABLE void signOut() { logout(); }

Q_SIGNALS:
    void changed();

private:
    void clearStoredToken();

    toolkit::SecureTokenStore& store_;
    ApiClient* api_ = nullptr; // child
    std::optional<AppUser> user_;
    bool bootstrapped_ = false;
};

} // namespace studio
