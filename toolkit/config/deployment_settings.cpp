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

// One setting looked up where it may be given, the first found winning: a
// command-line flag, the environment, the config file.
class SettingLookup {
public:
    SettingLookup(const QStringList& arguments, const QProcessEnvironment& environment, const QString& configPath)
        : arguments_(arguments), environment_(environment) {
        if (!configPath.isEmpty() && QFileInfo::exists(configPath)) file_.emplace(configPath, QSettings::IniFormat);
    }

    std::optional<QString> fromFile(const char* key) const {
        if (!file_) return std::nullopt;
        QVariant v = file_->value(QLatin1String(key));
        if (!v.isValid()) return std::nullopt;
        return v.toString().trimmed();
    }

    QString text(const char* flag, const char* env, const char* key, const char* fallback) const {
        if (auto v = flagValue(arguments_, QLatin1String(flag))) return v->trimmed();
        if (auto v = envValue(environment_, QLatin1String(env))) return v->trimmed();
        if (auto v = fromFile(key)) return *v;
        return QString::fromLatin1(fallback);
    }

    // A switch: the bare flag turns it on; the environment or the file say yes or no.
    bool on(const char* flag, const char* env, const char* key) const {
        if (arguments_.mid(1).contains(QLatin1String(flag))) return true;
        if (auto v = envValue(environment_, QLatin1String(env))) return truthy(*v);
        if (auto v = fromFile(key)) return truthy(*v);
        return false;
    }

    std::optional<QString> environment(const char* name) const { return envValue(environment_, QLatin1String(name)); }

private:
    const QStringList& arguments_;
    const QProcessEnvironment& environment_;
    std::optional<QSettings> file_;
};

} // namespace

QString defaultConfigPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           QStringLiteral("/halvix-live-studio/config.ini");
}

DeploymentSettings resolveDeploymentSettings(const QStringList& arguments,
                                             const QProcessEnvironment& environment,
                                             const QString& configPath) {
    const SettingLookup lookup(arguments, environment, configPath);
    DeploymentSettings s;
    s.apiBase = lookup.text("--api-base", "HALVIX_API_BASE", "api_base", kDefaultApiBase);
    s.webBase = lookup.text("--web-base", "HALVIX_WEB_BASE", "web_base", kDefaultWebBase);
    s.stunUrl = lookup.text("--stun-url", "HALVIX_STUN_URL", "stun_url", "");
    if (arguments.mid(1).contains(QStringLiteral("--virtual-audio")))
        s.forceVirtualAudio = true;
    else if (auto v = lookup.environment("HALVIX_AUDIO"))
        s.forceVirtualAudio = v->trimmed().toLower() == QLatin1String("virtual");
    else if (auto v = lookup.fromFile("virtual_audio")) s.forceVirtualAudio = truthy(*v);
    return s;
}

DeploymentSettings loadDeploymentSettings(const QStringList& arguments) {
    return resolveDeploymentSettings(arguments, QProcessEnvironment::systemEnvironment(), defaultConfigPath());
}

TurnSettings resolveTurnSettings(const QStringList& arguments, const QProcessEnvironment& environment,
                                 const QString& configPath) {
    const SettingLookup lookup(arguments, environment, configPath);
    TurnSettings s;
    for (const QString& url : lookup.text("--turn-url", "HALVIX_TURN_URL", "turn_url", "").split(QLatin1Char(',')))
        if (!url.trimmed().isEmpty()) s.turnUrls << url.trimmed();
    s.turnUsername = lookup.text("--turn-username", "HALVIX_TURN_USERNAME", "turn_username", "");
    s.turnCredential = lookup.text("--turn-credential", "HALVIX_TURN_CREDENTIAL", "turn_credential", "");
    s.iceRelayOnly = lookup.on("--ice-relay-only", "HALVIX_ICE_RELAY_ONLY", "ice_relay_only");
    return s;
}

TurnSettings loadTurnSettings(const QStringList& arguments) {
    return resolveTurnSettings(arguments, QProcessEnvironment::systemEnvironment(), defaultConfigPath());
}

} // namespace toolkit
