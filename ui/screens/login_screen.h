#pragma once
// State of the login screen: the two fields, whether a sign-in runs, and the
// error shown under the fields. LoginScreen.qml draws it and calls submit()
// from the button and from Enter in either field.
//
// The screen never navigates: a successful sign-in changes the session and
// the start-up gate replaces the screen by the console.
#include "toolkit/async/future.h"
#include "ui/services/auth_state.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <optional>

namespace studio {

class LoginScreenState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(studio::AuthState* auth READ auth WRITE setAuth NOTIFY authChanged)
    Q_PROPERTY(QString email READ email WRITE setEmail NOTIFY changed)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
    Q_PROPERTY(bool signingIn READ signingIn NOTIFY changed)
    Q_PROPERTY(bool hasError READ hasError NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QString buttonText READ buttonText NOTIFY changed)

public:
    explicit LoginScreenState(QObject* parent = nullptr);

    AuthState* auth() const { return auth_; }
    void setAuth(AuthState* auth);
    QString email() const { return email_; }
    void setEmail(const QString& v);
    QString password() const { return password_; }
    void setPassword(const QString& v);
    bool signingIn() const { return signingIn_; }
    bool hasError() const { return error_.has_value(); }
    QString error() const { return error_.value_or(QString()); }
    QString buttonText() const;

    // Signs in with the fields as they stand (no checks here: empty fields
    // go to the service, which answers with its own message). The button
    // is disabled while a sign-in runs; Enter is not, and starts another.
    Q_INVOKABLE void submit();

Q_SIGNALS:
    void authChanged();
    void changed();

private:
    toolkit::Task runSubmit();

    QPointer<AuthState> auth_;
    QString email_;
    QString password_;
    bool signingIn_ = false;
    std::optional<QString> error_;
};

} // namespace studio
