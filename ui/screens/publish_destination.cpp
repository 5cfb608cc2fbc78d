/*
 * Decides where a broadcast is published: the service's endpoint or a custom URL set by the
 * operator. The URL lives in the preferences and its stream key in the keeper; customUrl_ and
 * hasKey_ mirror them for display and for target(). An empty customUrl_ means the service's
 * endpoint. load() must run to learn whether a key is stored, as the constructor reads only the
 * URL.
 */
#include "ui/screens/publish_destination.h"

#include <QPointer>
#include <QUrl>

#include "toolkit/platform/facilities.h"
#include "ui/models/records.h"
#include "ui/services/token_keeper.h"

namespace studio {

using toolkit::Future;

namespace {

bool isWhipUrl(const QString& text) {
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() &&
           (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

const QString keySecret() { return QString::fromLatin1(PublishDestination::kKeySecret); }

} // namespace

PublishDestination::PublishDestination(std::shared_ptr<toolkit::Preferences> preferences, TokenKeeper* keeper,
                                       QObject* parent)
    : QObject(parent), preferences_(std::move(preferences)), keeper_(keeper) {
    if (preferences_) customUrl_ = preferences_->getString(QString::fromLatin1(kUrlPreference)).value_or(QString());
}

Future<void> PublishDestination::load() {
    if (!keeper_) co_return;
    QPointer<PublishDestination> self = this;
    const std::optional<QString> key = co_await keeper_->read(keySecret());
    if (!self) co_return;
    // Only the key's presence is remembered; target() reads the key itself when it is needed.
    hasKey_ = key && !key->isEmpty();
    Q_EMIT changed();
}

void PublishDestination::save(const QString& url, const QString& key) { saveNow(url, key); }
void PublishDestination::useService() { useServiceNow(); }

// Both strings are by value, since the caller's references may be gone once the write suspends.
Future<void> PublishDestination::saveNow(QString url, QString key) {
    QPointer<PublishDestination> self = this;
    url = url.trimmed();
    if (!isWhipUrl(url)) {
        message_ = QStringLiteral("That is not a WHIP URL: it must start with https:// (or http://) and name a host.");
        Q_EMIT changed();
        co_return;
    }
    bool kept = true;
    // The key is written before the URL is touched, so a refused write returns with the previous
    // destination intact.
    if (!key.isEmpty() && keeper_) kept = co_await keeper_->write(keySecret(), key);
    if (!self) co_return;
    if (!kept) {
        message_ = QStringLiteral("The stream key could not be kept in the system keyring; nothing was changed.");
        Q_EMIT changed();
        co_return;
    }
    if (!key.isEmpty()) hasKey_ = true;
    customUrl_ = url;
    if (preferences_) preferences_->setString(QString::fromLatin1(kUrlPreference), url);
    message_ = hasKey_ ? QStringLiteral("Destination saved; its stream key is in the system keyring.")
                       : QStringLiteral("Destination saved, without a stream key.");
    Q_EMIT changed();
}

Future<void> PublishDestination::useServiceNow() {
    QPointer<PublishDestination> self = this;
    // The URL is dropped before the await, so target() already answers with the service's endpoint
    // while the key is being removed.
    if (preferences_) preferences_->remove(QString::fromLatin1(kUrlPreference));
    customUrl_.clear();
    if (keeper_) co_await keeper_->remove(keySecret());
    if (!self) co_return;
    hasKey_ = false;
    message_ = QStringLiteral("Publishing to the service's own endpoint.");
    Q_EMIT changed();
}

Future<PublishTarget> PublishDestination::target(const PublishInfo& info) {
    if (customUrl_.isEmpty()) co_return PublishTarget{info.whipUrl, info.whipToken};
    // Copied before the await, so the URL returned is the one in force when the call was made, and
    // no member is read afterwards.
    const QString url = customUrl_;
    std::optional<QString> key;
    if (keeper_) key = co_await keeper_->read(keySecret());
    co_return PublishTarget{url, key.value_or(QString())};
}

} // namespace studio
