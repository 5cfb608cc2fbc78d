#include "ui/services/auth_state.h"

#include "toolkit/platform/facilities.h"

#include <exception>

namespace studio {

namespace {
const QString tokenKey() { return QString::fromLatin1(AuthState::kTokenKey); }
} // namespace

AuthState::AuthState(QUrl apiBase, toolkit::SecureTokenStore& store, QObject* parent)
    : QObject(parent), store_(store), keeper_(new TokenKeeper(store, this)), api_(new ApiClient(std::move(apiBase), this)) {}

AuthState::~AuthState() = default;

QString AuthState::tokenStorage() const { return store_.describe(); }

QString AuthState::takeTokenWarning() {
    QString warning = std::move(tokenWarning_);
    tokenWarning_.clear();
    if (!warning.isEmpty()) Q_EMIT changed();
    return warning;
}

toolkit::Future<void> AuthState::bootstrap() {
    QPointer<AuthState> self(this);
    std::exception_ptr failure;
    try {
        const std::optional<QString> token = co_await keeper_->read(tokenKey());
        if (!self) co_return;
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
        api_->setToken(std::nullopt);
        user_.reset();
        try {
            co_await keeper_->remove(tokenKey());
        } catch (...) {
            cleanupFailure = std::current_exception();
        }
        if (!self) co_return;
    }
    bootstrapped_ = true;
    Q_EMIT changed();
    if (cleanupFailure) std::rethrow_exception(cleanupFailure);
}

toolkit::Future<void> AuthState::login(QString email, QString password) {
    QPointer<AuthState> self(this);
    LoginResult result = co_await api_->login(email, password);
    if (!self) co_return;
    user_ = std::move(result.user);
    tokenWarning_.clear();
    Q_EMIT changed();
    // A store that refuses the write only costs the next launch a sign-in;
    // this session works either way, and the operator is told once.
    bool kept = false;
    try {
        kept = co_await keeper_->write(tokenKey(), result.token);
    } catch (...) {
        kept = false;
    }
    if (!self || kept || !user_) co_return;
    tokenWarning_ = kTokenNotSaved;
    Q_EMIT changed();
}

toolkit::Future<void> AuthState::logout() {
    QPointer<AuthState> self(this);
    // The service hears about it when the network lets it; locally the
    // session ends now (the request already carries the token).
    api_->logout();
    user_.reset();
    tokenWarning_.clear();
    Q_EMIT changed();
    try {
        co_await keeper_->remove(tokenKey());
    } catch (...) {
        // Nothing more to do: the next launch finds a token the service
        // refuses and discards it then.
    }
}

} // namespace studio
