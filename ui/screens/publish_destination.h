#pragma once
// Where the console publishes: the service's own WHIP endpoint (with the
// stream key the service hands out, if any), or a destination the operator
// set — a WHIP URL and a stream key, as every WHIP-capable encoder takes
// them. The URL is a preference ("studio_desktop.whip_url"); the key lives in
// the secure store next to the sign-in token (key "halvix_studio_whip_key")
// and is never shown, logged or kept in the preferences. Nothing of the key
// leaves this object but the text handed to the publisher.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>
#include <optional>

#include "toolkit/async/future.h"

namespace toolkit {
class Preferences;
}

namespace studio {

class TokenKeeper;
struct PublishInfo;

// The endpoint and the key for one go-live.
struct PublishTarget {
    QString whipUrl;
    QString whipToken; // empty: none
};

class PublishDestination : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("PublishDestination belongs to the console")
    // The operator's WHIP URL; empty: the service's own endpoint.
    Q_PROPERTY(QString customUrl READ customUrl NOTIFY changed)
    Q_PROPERTY(bool usingCustom READ usingCustom NOTIFY changed)
    // A stream key is stored for the custom destination (it is never shown).
    Q_PROPERTY(bool hasKey READ hasKey NOTIFY changed)
    // The last save's outcome, in words; empty before any.
    Q_PROPERTY(QString message READ message NOTIFY changed)

public:
    static constexpr const char* kUrlPreference = "studio_desktop.whip_url";
    static constexpr const char* kKeySecret = "halvix_studio_whip_key";

    PublishDestination(std::shared_ptr<toolkit::Preferences> preferences, TokenKeeper* keeper,
                       QObject* parent = nullptr);

    QString customUrl() const { return customUrl_; }
    bool usingCustom() const { return !customUrl_.isEmpty(); }
    bool hasKey() const { return hasKey_; }
    QString message() const { return message_; }

    // Reads whether a key is stored (the key itself stays in the store).
    toolkit::Future<void> load();
    // Keeps `url` (http or https with a host) and, when `key` is not empty,
    // the new key; an empty key keeps the stored one. A URL that is not a
    // WHIP URL changes nothing and says so in `message`.
    Q_INVOKABLE void save(const QString& url, const QString& key);
    // Forgets the custom destination and its key: the service's endpoint again.
    Q_INVOKABLE void useService();

    // The target of a go-live: the custom destination with its stored key
    // when there is one, else the service's endpoint and key from `info`.
    toolkit::Future<PublishTarget> target(const PublishInfo& info);

    toolkit::Future<void> saveNow(QString url, QString key);
    toolkit::Future<void> useServiceNow();

Q_SIGNALS:
    void changed();

private:
    std::shared_ptr<toolkit::Preferences> preferences_;
    TokenKeeper* keeper_ = nullptr;
    QString customUrl_;
    bool hasKey_ = false;
    QString message_;
};

} // namespace studio
