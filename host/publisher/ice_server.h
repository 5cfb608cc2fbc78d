#pragma once
// ICE servers as a deployment and a WHIP endpoint name them, and their
// forms for webrtcbin. Pure text functions.
#include <string>
#include <vector>

namespace halvix {

// One STUN or TURN server as services hand them out (RFC 7064/7065 URIs:
// "stun:host:port", "turn:host:port?transport=udp|tcp", "turns:host:port"),
// with the TURN credentials.
struct IceServer {
    std::string url;
    std::string username;
    std::string credential;
    bool operator==(const IceServer&) const = default;
};

// "stun:host:port" (the usual URI form) → "stun://host:port" (webrtcbin's).
std::string stunForWebrtcbin(const std::string& url);
// A TURN server in webrtcbin's form, "turn(s)://user:pass@host:port?transport=…"
// with the credentials escaped; empty when `server` is not a TURN URI.
std::string turnForWebrtcbin(const IceServer& server);

// The ICE servers a WHIP answer (or an OPTIONS answer) announces in its Link
// headers (RFC 9725 §4.6): every link with rel="ice-server", its
// "username" and "credential" parameters. `values`: each Link header's value.
std::vector<IceServer> iceServersFromLinks(const std::vector<std::string>& values);

} // namespace halvix
