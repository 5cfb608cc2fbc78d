#include "toolkit/config/deployment_settings.h"

#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>
#include <optional>

namespace toolkit {

namespace {

std::optional<QString> flagValue(const QStringList& args, const QString& flag) {
    std::optional<QString> found;
    const QString prefix = flag + QLatin1Char('=');
    for (int i = 1; i < args.size(); ++i) {
        const QString& a = args[i];
        if (a == QLatin1String("--")) break;
        if (a.startsWith(prefix)) {
            found = a.mid(prefix.size());
        } else if (a == flag && i + 1 < args.size()) {
            found = args[++i];
        }
    }
    return found; // the last occurrence wins
}

std::optional<QString> envValue(const QProcessEnvironment& env, const QString& name) {
    if (!env.contains(name)) return std::nullopt;
    QString v = env.value(name);
    if (v.isEmpty()) return std::nullopt;
    return v;
}

bool truthy(const QString& v) {
    const QString t = v.trimmed().toLower();
    return t == QLatin1String("1") || t == QLatin1String("true") || t == QLatin1String("yes") ||
           t == QLatin1String("on") || t == QLatin1String("virtual");
}

} // namespace

QString defaultConfigPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/halvix-live-studio/config.ini");
}

DeploymentSettings resolveDeploymentSettings(const QStringList& arguments,
                                             const QProcessEnvironment& environment,
                                             const QString& configPath) {
    std::optional<QSettings> file;
    if (!configPath.isEmpty() && QFileInfo::exists(configPath)) file.emplace(configPath, QSettings::IniFormat);
    auto fromFile = [&](const char* key) -> std::optional<QString> {
        if (!file) return std::nullopt;
        QVariant v = file->value(QLatin1String(key));
        if (!v.isValid()) return std::nullopt;
        return v.toString().trimmed();
    };

    auto pick = [&](const char* flag, const char* env, const char* key, const char* fallback) {
        if (auto v = flagValue(arguments, QLatin1String(flag))) return v->trimmed();
        if (auto v = envValue(environment, QLatin1String(env))) return v->trimmed();
        if (auto v = fromFile(key)) return *v;
        return QString::fromLatin1(fallback);
    };

    DeploymentSettings s;
    s.apiBase = pick("--api-base", "HALVIX_API_BASE", "api_base", kDefaultApiBase);
    s.webBase = pick("--web-base", "HALVIX_WEB_BASE", "web_base", kDefaultWebBase);
    s.stunUrl = pick("--stun-url", "HALVIX_STUN_URL", "stun_url", "");
    if (arguments.mid(1).contains(QStringLiteral("--virtual-audio")))
        s.forceVirtualAudio = true;
    else if (auto v = envValue(environment, QStringLiteral("HALVIX_AUDIO")))
        s.forceVirtualAudio = v->trimmed().toLower() == QLatin1String("virtual");
    else if (auto v = fromFile("virtual_audio"))
        s.forceVirtualAudio = truthy(*v);
    return s;
}

DeploymentSettings loadDeploymentSettings(const QStringList& arguments) {
    return resolveDeploymentSettings(arguments, QProcessEnvironment::systemEnvironment(), defaultConfigPath());
}

TurnSettings resolveTurnSettings(const QStringList& arguments, const QProcessEnvironment& environment,
                                 const QString& configPath) {
    std::optional<QSettings> file;
    if (!configPath.isEmpty() && QFileInfo::exists(configPath)) file.emplace(configPath, QSettings::IniFormat);
    auto fromFile = [&](const char* key) -> std::optional<QString> {
        if (!file) return std::nullopt;
        QVariant v = file->value(QLatin1String(key));
        if (!v.isValid()) return std::nullopt;
        return v.toString().trimmed();
    };

    auto pick = [&](const char* flag, const char* env, const char* key, const char* fallback) {
        if (auto v = flagValue(arguments, QLatin1String(flag))) return v->trimmed();
        if (auto v = envValue(environment, QLatin1String(env))) return v->trimmed();
        if (auto v = fromFile(key)) return *v;
        return QString::fromLatin1(fallback);
    };

    TurnSettings s;
    for (const QString& url : pick("--turn-url", "HALVIX_TURN_URL", "turn_url", "").split(QLatin1Char(',')))
        if (!url.trimmed().isEmpty()) s.turnUrls << url.trimmed();
    s.turnUsername = pick("--turn-username", "HALVIX_TURN_USERNAME", "turn_username", "");
    s.turnCredential = pick("--turn-credential", "HALVIX_TURN_CREDENTIAL", "turn_credential", "");
    if (arguments.mid(1).contains(QStringLiteral("--ice-relay-only"))) s.iceRelayOnly = true;
    else if (auto v = envValue(environment, QStringLiteral("HALVIX_ICE_RELAY_ONLY"))) s.iceRelayOnly = truthy(*v);
    else if (auto v = fromFile("ice_relay_only")) s.iceRelayOnly = truthy(*v);
    return s;
}

TurnSettings loadTurnSettings(const QStringList& arguments) {
    return resolveTurnSettings(arguments, QProcessEnvironment::systemEnvironment(), defaultConfigPath());
}

} // namespace toolkit
