// The WHIP exchange's pure rules: ICE servers out of Link headers and into
// webrtcbin's form, the operator's words for a refusal, Retry-After, and the
// reconnection wait they lead to.
#include <gtest/gtest.h>

#include <QDateTime>

#include "host/publisher/ice_server.h"
#include "host/publisher/reconnecting_publisher.h"
#include "host/publisher/whip_http.h"

using namespace halvix;

namespace {

TEST(WhipHttp, IceServersFromLinkHeaders) {
    const struct {
        const char* name;
        std::vector<std::string> values;
        std::vector<IceServer> servers;
    } cases[] = {
        {"STUN and TURN with credentials, one header each",
         {"<stun:stun.example.net>; rel=\"ice-server\"",
          "<turn:turn.example.net?transport=udp>; rel=\"ice-server\"; username=\"user\"; credential=\"myPassword\"; "
          "credential-type=\"password\""},
         {{"stun:stun.example.net", "", ""}, {"turn:turn.example.net?transport=udp", "user", "myPassword"}}},
        {"several links in one header, commas inside <> and quotes kept",
         {"<turn:a.example:3478?transport=tcp>; rel=ice-server; username=u; credential=\"p,q;r\", "
          "<https://example.net/x,y>; rel=\"next\", <turns:b.example:5349>; rel=\"ICE-SERVER\""},
         {{"turn:a.example:3478?transport=tcp", "u", "p,q;r"}, {"turns:b.example:5349", "", ""}}},
        {"rel with several types",
         {"<stun:s.example:3478>; rel=\"preload ice-server\""},
         {{"stun:s.example:3478", "", ""}}},
        {"other relations and schemes are not ICE servers",
         {"<https://example.net/session>; rel=\"urn:ietf:params:whip:ice-server\"", "<http://x>; rel=ice-server",
          "no angle brackets; rel=ice-server"},
         {}},
        {"escaped quote in a credential",
         {R"(<turn:t.example>; rel="ice-server"; username="a"; credential="x\"y")"},
         {{"turn:t.example", "a", "x\"y"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(iceServersFromLinks(c.values), c.servers) << c.name;
}

TEST(WhipHttp, TurnServersInWebrtcbinsForm) {
    const struct {
        IceServer server;
        std::string form;
    } cases[] = {
        {{"turn:turn.example.net:3478?transport=udp", "user", "pass"},
         "turn://user:pass@turn.example.net:3478?transport=udp"},
        {{"turns:turn.example.net:5349?transport=tcp", "u", "p"}, "turns://u:p@turn.example.net:5349?transport=tcp"},
        {{"turn:t.example", "a b@c", "p:w/d"}, "turn://a%20b%40c:p%3Aw%2Fd@t.example"},
        {{"turn://x:y@t.example:3478", "ignored", "ignored"}, "turn://x:y@t.example:3478"},
        {{"turn:t.example:3478", "", ""}, "turn://t.example:3478"},
        {{"stun:s.example:3478", "u", "p"}, ""},
        {{"turn:", "u", "p"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(turnForWebrtcbin(c.server), c.form) << c.server.url;
}

TEST(WhipHttp, WhatTheServiceSaid) {
    const struct {
        const char* name;
        std::string type, body, secret, said;
    } cases[] = {
        {"problem title and detail", "application/problem+json",
         R"({"type":"about:blank","title":"Forbidden","detail":"Stream key not recognised","status":403})", "",
         "Forbidden: Stream key not recognised"},
        {"problem with a title only, charset given", "application/problem+json; charset=utf-8",
         R"({"title":"Stream is offline"})", "", "Stream is offline"},
        {"plain JSON message", "application/json", R"({"message":"Unknown stream key."})", "", "Unknown stream key."},
        {"a short text body on one line", "text/plain", "  Stream\r\n is\tnot live  ", "", "Stream is not live"},
        {"no content type: taken as text", "", "busy", "", "busy"},
        {"HTML is not shown", "text/html", "<html><body>502</body></html>", "", ""},
        {"JSON that is not an object", "application/problem+json", "[1,2]", "", ""},
        {"the key echoed back is hidden", "text/plain", "bad key sk_live_123 given", "sk_live_123",
         "bad key \u2026 given"},
        {"a long body is cut", "text/plain", std::string(400, 'x'), "", std::string(200, 'x') + "\u2026"},
    };
    for (const auto& c : cases) EXPECT_EQ(serviceExplanation(c.type, c.body, c.secret), c.said) << c.name;
}

TEST(WhipHttp, RefusalTexts) {
    const struct {
        int status;
        bool key;
        std::string said, text;
    } cases[] = {
        {404, false, "", "WHIP publish failed (HTTP 404). Check stream is online."},
        {401, false, "", "WHIP publish failed (HTTP 401). Check stream is online. The service asks for a stream key."},
        {403, true, "Forbidden",
         "WHIP publish failed (HTTP 403). Check stream is online. The service refused the stream key. "
         "The service said: \u201cForbidden\u201d"},
        {503, true, "Try later",
         "WHIP publish failed (HTTP 503). Check stream is online. The service said: \u201cTry later\u201d"},
        {201, false, "", "WHIP publish failed (HTTP 201). Check stream is online."},
    };
    for (const auto& c : cases) EXPECT_EQ(refusalText(c.status, c.key, c.said), c.text) << c.status;
}

TEST(WhipHttp, NoAnswerSaysHowLongWeWaited) {
    EXPECT_EQ(noAnswerText(15000), "The service did not answer the publish request within 15 s");
    EXPECT_EQ(noAnswerText(1500), "The service did not answer the publish request within 2 s");
}

TEST(WhipHttp, RetryAfter) {
    const QDateTime now(QDate(2015, 10, 21), QTime(7, 28), Qt::UTC);
    const struct {
        std::string value;
        std::optional<int> ms;
    } cases[] = {
        {"120", 120000},
        {" 0 ", 0},
        {"Wed, 21 Oct 2015 07:28:30 GMT", 30000},
        {"Wed, 21 Oct 2015 07:27:00 GMT", 0}, // in the past: at once
        {"86400", 3600000},                   // a day is no retry: an hour at most
        {"-5", std::nullopt},
        {"soon", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(retryAfterMs(c.value, now), c.ms) << c.value;
}

TEST(WhipHttp, ReconnectWaitHonoursRetryAfterAndComeBackLater) {
    const ReconnectPolicy p; // 2 s, x1.5, 30 s at most, 20 attempts
    const struct {
        int attempt, status;
        std::optional<int> retryAfter, delay;
    } cases[] = {
        {1, 503, 10000, 10000},       // longer than the backoff: as asked
        {3, 503, 1000, 4500},         // shorter: the backoff
        {1, 429, std::nullopt, 2000}, // too many requests: come back later
        {1, 429, 60000, 60000},        {1, 408, std::nullopt, 2000},
        {1, 403, 5000, std::nullopt}, // refused for good, whatever it says
        {21, 503, 1000, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(p.delayBefore(c.attempt, c.status, c.retryAfter), c.delay) << c.attempt << " " << c.status;
}

} // namespace
