#include "services/auth_state.h"

#include "toolkit/platform/facilities.h"

#include <exception>

namespace studio {

namespace {
const QString tokenKey() { return QString::fromLatin1(AuthState::kTokenKey); }
} // namespace

AuthState::AuthState(QUrl apiBase, toolkit::SecureTokenStore& store, QObject* parent)
    : QObject(parent), store_(store), api_(new ApiClient(std::move(apiBase), this)) {}

AuthState::~AuthState() = default;

QString AuthState::tokenStorage() const { return store_.describe(); }

void AuthState::clearStoredToken() { store_.remove(tokenKey()); }

toolkit::Future<void> AuthState::bootstrap() {
    QPointer<AuthState> self(this);
    std::exception_ptr failure;
    try {
        const std::optional<QString> token = store_.read(tokenKey());
        if (token && !token->isEmpty()) {
            api_->setToken(*token);
            AppUser user = co_await api_->me();
            if (!self) co_return;
            user_ = std::move(user);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;

    std::exception_ptr cleanupFailure;
    if (failure) {
        // An expired session, no network or a broken record: start signed out.
        try {
            clearStoredToken();
        } catch (...) {
            cleanupFailure = std::current_exception();
        }
        api_->setToken(std::nullopt);
        user_.reset();
    }
    bootstrapped_ = true;
    Q_EMIT changed();
    if (cleanupFailure) std::rethrow_exception(cleanupFailure);
}

toolkit::Future<void> AuthState::login(QString email, QString password) {
    QPointer<AuthState> self(this);
    LoginResult result = co_await api_->login(email, password);
    if (!self) co_return;
    // A store that refuses the write only costs the next launch a sign-in;
    // this session works either way.
    store_.write(tokenKey(), result.token);
    user_ = std::move(result.user);
    Q_EMIT changed();
}

toolkit::Future<void> AuthState::logout() {
    QPointer<AuthState> self(this);
    co_await api_->logout();
    if (!self) co_return;
    clearStoredToken();
    user_.reset();
    Q_EMIT changed();
}

} // namespace studio
