/*
 * Keeps the sign-in form's state and runs the sign-in. Setters ignore equal values, so a binding
 * that writes back the same text raises no signal. submit() starts runSubmit(), which clears the
 * old error, awaits login() and turns whatever is thrown into text for the form.
 */
#include "ui/screens/login_screen.h"

#include "ui/ui_texts.h"

#include <exception>

namespace studio {

LoginScreenState::LoginScreenState(QObject* parent) : QObject(parent) {}

void LoginScreenState::setAuth(AuthState* auth) {
    if (auth_ == auth) return;
    auth_ = auth;
    Q_EMIT authChanged();
}

void LoginScreenState::setEmail(const QString& v) {
    if (email_ == v) return;
    email_ = v;
    Q_EMIT changed();
}

void LoginScreenState::setPassword(const QString& v) {
    if (password_ == v) return;
    password_ = v;
    Q_EMIT changed();
}

QString LoginScreenState::buttonText() const {
    return signingIn_ ? texts::kSigningIn : texts::kEnterStudio;
}

void LoginScreenState::submit() { runSubmit(); }

toolkit::Task LoginScreenState::runSubmit() {
    QPointer<LoginScreenState> self(this);
    signingIn_ = true;
    error_.reset();
    Q_EMIT changed();

    // Held in a local because the screen may be destroyed during login(); members are written only
    // after the self check.
    std::optional<QString> failure;
    try {
        // Caught below like other standard exceptions, so the form shows "Exception: the session
        // is not available".
        if (!auth_) throw std::runtime_error("the session is not available");
        co_await auth_->login(email_, password_);
    } catch (const ApiException& e) {
        failure = e.message();
    } catch (const std::exception& e) {
        failure = QStringLiteral("Exception: ") + QString::fromUtf8(e.what());
    } catch (...) {
        failure = texts::kLoginFailed;
    }
    // After a successful sign-in the gate has usually closed this screen.
    if (!self) co_return;
    if (failure) error_ = failure;
    signingIn_ = false;
    Q_EMIT changed();
}

} // namespace studio
