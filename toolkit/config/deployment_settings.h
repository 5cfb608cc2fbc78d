#pragma once
// The deployment settings: where the service lives and which STUN server the
// publisher uses. Each comes from the first of: a command-line flag
// (--api-base, --web-base, --stun-url; "--flag value" or "--flag=value"), an
// environment variable (HALVIX_API_BASE, HALVIX_WEB_BASE, HALVIX_STUN_URL;
// an empty variable counts as unset), the config file
// $XDG_CONFIG_HOME/halvix-live-studio/config.ini (keys api_base, web_base,
// stun_url, virtual_audio), and the defaults, which point at the local
// service on loopback with no STUN server.
//
// forceVirtualAudio: --virtual-audio, or HALVIX_AUDIO=virtual, or
// virtual_audio=true in the config file.
//
// TURN for venues whose network blocks UDP, the same way: --turn-url
// (HALVIX_TURN_URL, turn_url; "turn:host:3478?transport=tcp", "turns:…",
// several separated by commas), --turn-username / --turn-credential
// (HALVIX_TURN_USERNAME / HALVIX_TURN_CREDENTIAL, turn_username /
// turn_credential), and --ice-relay-only (HALVIX_ICE_RELAY_ONLY=1,
// ice_relay_only=true) to send through the relay only.
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace toolkit {

struct DeploymentSettings {
    QString apiBase;
    QString webBase;
    QString stunUrl; // empty: no STUN server
    bool forceVirtualAudio = false;
};

// The TURN part of the settings (see above), read from the same sources.
struct TurnSettings {
    QStringList turnUrls;
    QString turnUsername;
    QString turnCredential;
    bool iceRelayOnly = false;
};

inline constexpr const char* kDefaultApiBase = "http://127.0.0.1:8787/api/v1";
inline constexpr const char* kDefaultWebBase = "http://127.0.0.1:8787";

QString defaultConfigPath();

// `arguments` as QCoreApplication::arguments() gives them (program first).
DeploymentSettings resolveDeploymentSettings(const QStringList& arguments,
                                             const QProcessEnvironment& environment,
                                             const QString& configPath);

// The process's own arguments, environment and config file.
DeploymentSettings loadDeploymentSettings(const QStringList& arguments);

TurnSettings resolveTurnSettings(const QStringList& arguments, const QProcessEnvironment& environment,
                                 const QString& configPath);
TurnSettings loadTurnSettings(const QStringList& arguments);

} // namespace toolkit
