/*
 * Turns ICE server descriptions into webrtcbin settings and reads such descriptions out of Link
 * headers. Header values are split into elements, then into a URI and its parameters, and elements
 * that are ice-server links with a STUN or TURN scheme become servers. Configuration rewrites
 * their URIs into the form webrtcbin takes and applies them to the element. A timer-driven wait
 * then lets a caller continue once candidate gathering is complete or a tick limit is reached.
 */
#include "host/publisher/ice_setup.h"

#include <sstream>

#include "toolkit/gst/gst_webrtc.h"

namespace halvix {

std::string stunForWebrtcbin(const std::string& url) {
    if (url.rfind("stun://", 0) == 0) return url;
    if (url.rfind("stun:", 0) == 0) return "stun://" + url.substr(5);
    return url;
}

std::string turnForWebrtcbin(const IceServer& server) {
    const std::string& url = server.url;
    std::string scheme, rest;
    for (const char* s : {"turns", "turn"}) {
        const std::string colon = std::string(s) + ":";
        if (url.rfind(colon, 0) != 0) continue;
        scheme = s;
        rest = url.substr(colon.size());
        if (rest.rfind("//", 0) == 0) rest = rest.substr(2);
        break;
    }
    // A STUN URI ends here too. configureIce() relies on the empty result to pass over entries
    // that are not TURN.
    if (scheme.empty() || rest.empty()) return {};
    // Credentials already in the URL are left as they are.
    if (rest.find('@') != std::string::npos || server.username.empty()) return scheme + "://" + rest;
    // Passing nullptr and FALSE escapes everything but unreserved ASCII characters, so a ':', '@'
    // or '/' in a credential cannot be taken for a URL separator.
    gst::CharPtr user(g_uri_escape_string(server.username.c_str(), nullptr, FALSE));
    gst::CharPtr pass(g_uri_escape_string(server.credential.c_str(), nullptr, FALSE));
    return scheme + "://" + user.get() + ":" + pass.get() + "@" + rest;
}

namespace {

// Splits a header value at the commas that separate its elements (not those
// inside <…> or a quoted string).
std::vector<std::string> splitElements(const std::string& value) {
    // For example, <turn:h>;username="a,b", <stun:h> gives two elements: the first comma is inside
    // quotes and stays, the second separates.
    std::vector<std::string> out;
    std::string cur;
    bool angle = false, quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted) {
            // An escaped character is copied together with its backslash, so \" does not end the
            // string. linkParameters() removes the backslash later.
            if (c == '\\' && i + 1 < value.size()) {
                cur += c;
                cur += value[++i];
                continue;
            }
            if (c == '"') quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '<') {
            angle = true;
        } else if (c == '>') {
            angle = false;
        } else if (c == ',' && !angle) {
            out.push_back(cur);
            cur.clear();
            continue;
        }
        cur += c;
    }
    // The last element has no comma after it. An empty value therefore yields one empty element,
    // which iceServersFromLinks() skips.
    out.push_back(cur);
    return out;
}

std::string trim(const std::string& s) {
    const auto a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

std::string lower(std::string s) {
    // ASCII-only folding, so the result does not depend on the process locale.
    for (char& c : s) c = char(g_ascii_tolower(c));
    return s;
}

// name=value or name="quoted value" pairs after the <uri>, separated by ';'.
std::vector<std::pair<std::string, std::string>> linkParameters(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t i = 0;
    while (i < text.size()) {
        // Each round starts by moving to the next ';', so stray text before it, such as blanks
        // after a closing quote, is ignored.
        const auto semi = text.find(';', i);
        if (semi == std::string::npos) break;
        i = semi + 1;
        const auto eq = text.find('=', i);
        const auto nextSemi = text.find(';', i);
        // No '=' before the next ';' means a parameter without a value; it is recorded with an
        // empty one. In "; a; rel=x" this keeps "a" from swallowing "rel".
        if (eq == std::string::npos || (nextSemi != std::string::npos && nextSemi < eq)) {
            out.emplace_back(
                lower(trim(text.substr(i, nextSemi == std::string::npos ? std::string::npos : nextSemi - i))),
                std::string());
            continue;
        }
        const std::string name = lower(trim(text.substr(i, eq - i)));
        std::size_t v = eq + 1;
        while (v < text.size() && (text[v] == ' ' || text[v] == '\t')) ++v;
        std::string value;
        if (v < text.size() && text[v] == '"') {
            // Inside quotes, ';' and '=' are plain data, and a backslash makes the next character
            // literal. A missing closing quote ends the value at the end of the text.
            for (++v; v < text.size() && text[v] != '"'; ++v) {
                if (text[v] == '\\' && v + 1 < text.size()) ++v;
                value += text[v];
            }
            i = v + 1;
        } else {
            const auto end = text.find(';', v);
            value = trim(text.substr(v, end == std::string::npos ? std::string::npos : end - v));
            // Left on the ';' itself, not past it, because the next round searches for it.
            i = end == std::string::npos ? text.size() : end;
        }
        out.emplace_back(name, value);
    }
    return out;
}

} // namespace

std::vector<IceServer> iceServersFromLinks(const std::vector<std::string>& values) {
    std::vector<IceServer> out;
    for (const auto& value : values) {
        for (const auto& element : splitElements(value)) {
            const std::string link = trim(element);
            if (link.empty() || link[0] != '<') continue;
            // The first '>' ends the URI, so any ';' or '=' inside the brackets never reaches the
            // parameter parser.
            const auto close = link.find('>');
            if (close == std::string::npos) continue;
            IceServer server;
            server.url = trim(link.substr(1, close - 1));
            bool iceServer = false;
            for (const auto& [name, v] : linkParameters(link.substr(close + 1))) {
                if (name == "rel") {
                    // rel may hold several names separated by blanks, so rel="foo ICE-Server"
                    // matches as well.
                    std::istringstream rels(lower(v));
                    std::string rel;
                    while (rels >> rel) iceServer = iceServer || rel == "ice-server";
                } else if (name == "username") {
                    server.username = v;
                } else if (name == "credential") {
                    server.credential = v;
                }
            }
            // Without a colon, find() gives npos and the whole text is compared as the scheme,
            // which rejects a bare "host".
            const std::string scheme = lower(server.url.substr(0, server.url.find(':')));
            if (iceServer && (scheme == "stun" || scheme == "stuns" || scheme == "turn" || scheme == "turns"))
                out.push_back(std::move(server));
        }
    }
    return out;
}

void configureIce(GstElement* webrtc, const std::vector<IceServer>& servers, bool relayOnly) {
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    bool stunSet = false;
    for (const auto& server : servers) {
        // The stun-server property holds a single address, so the first STUN entry wins. Later
        // ones fall through to the TURN branch, where their conversion comes back empty and they
        // are ignored.
        if (server.url.rfind("stun:", 0) == 0 && !stunSet) {
            g_object_set(webrtc, "stun-server", stunForWebrtcbin(server.url).c_str(), nullptr);
            stunSet = true;
        } else if (const std::string turn = turnForWebrtcbin(server); !turn.empty()) {
            gboolean added = FALSE;
            // Unlike the STUN property, this signal can be emitted once per server, so every TURN
            // entry is offered. A refusal is logged and the loop goes on.
            g_signal_emit_by_name(webrtc, "add-turn-server", turn.c_str(), &added);
            if (!added) g_warning("publisher: webrtcbin refused a TURN server");
        }
    }
    // With the relay policy only TURN candidates are used, so a connection then needs at least one
    // working TURN server.
    if (relayOnly) g_object_set(webrtc, "ice-transport-policy", GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY, nullptr);
    gst::tuneIceAgent(webrtc);
}

const char* iceText(GstWebRTCICEConnectionState s) { return gst::iceStateText(s); }

bool iceGatheringComplete(GstElement* webrtc) { return gst::iceGatheringComplete(webrtc); }

// Polls from the event loop, so `ready` is not called from the constructor even if gathering is
// already complete. The element is held as a bare pointer and must outlive the wait. Destroying
// the wait destroys timer_ and with it the connection, so `ready` is not called after that.
IceGatheringWait::IceGatheringWait(GstElement* webrtc, std::function<void()> ready) {
    timer_.setInterval(kTickMs);
    QObject::connect(&timer_, &QTimer::timeout, [this, webrtc, ready = std::move(ready)]() {
        ++ticks_;
        // Reaching kTicks also lets `ready` run, so it must not assume that gathering is complete.
        if (!iceGatheringComplete(webrtc) && ticks_ < kTicks) return;
        // Stopped before the call, so that `ready` runs once even if it spins an event loop, and
        // because timer_ may no longer exist afterwards.
        timer_.stop();
        // `ready` may end the session and with it this wait: run a copy.
        const auto go = ready;
        go();
    });
    timer_.start();
}

} // namespace halvix
