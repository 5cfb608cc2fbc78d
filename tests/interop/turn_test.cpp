// A venue whose network lets nothing but a TURN relay through: the
// publisher gathers relayed candidates only, from the TURN server the
// endpoint names in a Link header, and the session still delivers audio.
#include <gtest/gtest.h>

#include <gst/gst.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <httplib.h>

#include <atomic>
#include <thread>

#include "host/publisher/native_whip_publisher.h"
#include "service/whip_ingest/whip_ingest.h"
#include "tests/interop/turn_relay.h"
#include "tests/publisher/tone_mix.h"
#include "tests/support/await.h"

using namespace halvix;
using namespace halvix::interop;
using halvix::test::pumpFor;
using halvix::test::waitUntil;

namespace {

// The ingest behind an endpoint that names a TURN server in a Link header:
// in its OPTIONS answer, or only in its answer to the offer.
class LinkingEndpoint {
public:
    // The routes are set and the port is bound before the thread starts, so url() holds the real
    // port as soon as the constructor returns.
    LinkingEndpoint(ingest::WhipIngest& ingest, std::string link, bool onOptions) : ingest_(ingest), link_(link) {
        server_.Options("/whip", [this, onOptions](const httplib::Request&, httplib::Response& res) {
            if (!onOptions) {
                // With 405 here the publisher can learn of the relay only from the answer to its
                // POST.
                res.status = 405;
                return;
            }
            res.status = 204;
            res.set_header("Link", link_);
        });
        server_.Post("/whip", [this, onOptions](const httplib::Request& req, httplib::Response& res) {
            const auto r = ingest_.handleOffer(req.body);
            res.status = r.status;
            // The session id becomes the last part of the path, which the DELETE route below takes
            // out again.
            res.set_header("Location", "/whip/" + r.sessionId);
            if (!onOptions) res.set_header("Link", link_);
            res.set_content(r.answerSdp, "application/sdp");
            // Lets a test ask the ingest for the stats of the session it has just made.
            lastSession = r.sessionId;
        });
        server_.Delete(R"(/whip/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            ingest_.handleDelete(req.matches[1]);
            res.status = 200;
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~LinkingEndpoint() {
        // stop() makes listen_after_bind() return; a join before it would wait for ever.
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/whip"; }
    std::string lastSession;

private:
    // Borrowed, so it must outlive the endpoint. In the tests it belongs to a Fixture declared
    // earlier.
    ingest::WhipIngest& ingest_;
    std::string link_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

std::string linkFor(const TurnRelay& relay, const std::string& transport) {
    return "<" + relay.url(transport) + ">; rel=\"ice-server\"; username=\"" + relay.username() + "\"; credential=\"" +
           relay.credential() + "\"; credential-type=\"password\"";
}

// Whether the session's ICE candidates are relayed ones.
bool relayedCandidates(GstElement* pipeline) {
    // Returns a new reference, which is given back at the end of the function.
    GstElement* webrtc = gst_bin_get_by_name(GST_BIN(pipeline), "sendrecv");
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc, "get-stats", nullptr, p);
    bool relay = false;
    if (gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED) {
        // The reply belongs to the promise, so it is read before the promise is released.
        const GstStructure* stats = gst_promise_get_reply(p);
        // Each stat is a structure nested in a field of the reply. One without a candidate-type
        // gives null, which g_strcmp0 accepts and finds unequal to "relay". A single relayed
        // candidate is enough for true.
        for (int i = 0; i < gst_structure_n_fields(stats); ++i) {
            const GValue* v = gst_structure_get_value(stats, gst_structure_nth_field_name(stats, i));
            if (!GST_VALUE_HOLDS_STRUCTURE(v)) continue;
            const gchar* type = gst_structure_get_string(gst_value_get_structure(v), "candidate-type");
            relay = relay || g_strcmp0(type, "relay") == 0;
        }
    }
    gst_promise_unref(p);
    gst_object_unref(webrtc);
    return relay;
}

// What the attempts of one test share: the relay, the ingest and a source with a different tone on
// each channel. The member initializers run before the constructor body, so mix already exists
// when its frequencies are set.
struct Fixture {
    Fixture() : ingest(ingest::WhipIngest::Settings{}) {
        mix->frequency = 880;
        mix->rightFrequency = 660;
    }
    TurnRelay relay;
    ingest::WhipIngest ingest;
    std::shared_ptr<halvix::testing::ToneMix> mix = std::make_shared<halvix::testing::ToneMix>();

    std::unique_ptr<NativeWhipPublisher> relayOnlyPublisher() {
        PublisherSettings settings;
        settings.relayOnly = true;
        auto p = std::make_unique<NativeWhipPublisher>(settings);
        p->setAudioEngine(mix);
        p->setDeliveryTimeoutMs(4000);
        return p;
    }
    // Goes live; the error's text, empty on success.
    std::optional<std::string> goLive(NativeWhipPublisher& p, const std::string& url) {
        bool done = false;
        std::optional<std::string> error;
        p.goLive(url, [&](std::optional<HostError> e) {
            done = true;
            if (e) error = e->localizedDescription();
        });
        // A go-live that never calls back gets a text of its own, since an empty result would pass
        // for success.
        if (!waitUntil([&] { return done; }, 30000)) return std::string("go-live did not complete");
        return error;
    }
};

// The relay and the ingest serve all three rounds, while the endpoint and the publisher are new in
// each. The log counts on across rounds, which is why each round compares with its own `before`.
TEST(TurnRelayed, EveryTransportFromALinkInTheOptionsAnswer) {
    Fixture f;
    if (!f.relay.ok()) GTEST_SKIP() << f.relay.why();
    for (const char* transport : {"udp", "tcp", "tls"}) {
        LinkingEndpoint endpoint(f.ingest, linkFor(f.relay, transport), /*onOptions=*/true);
        auto publisher = f.relayOnlyPublisher();
        const int before = f.relay.allocations();
        const auto error = f.goLive(*publisher, endpoint.url());
        ASSERT_FALSE(error) << transport << ": " << *error;
        // 2.5 s on air for more than 2.0 s of decoded audio leaves half a second for the start.
        pumpFor(2500);
        EXPECT_TRUE(relayedCandidates(publisher->pipeline())) << transport;
        EXPECT_GT(f.relay.allocations(), before) << transport << ": the relay granted nothing";
        const auto st = f.ingest.stats(endpoint.lastSession);
        ASSERT_TRUE(st) << transport;
        EXPECT_GT(st->durationSec, 2.0) << transport;
        EXPECT_EQ(st->channels, 2) << transport;
        EXPECT_GT(st->bitrateBps, 450000.0) << transport;
        std::printf("%s relay: %.2f s decoded, %.1f kbit/s\n", transport, st->durationSec, st->bitrateBps / 1000);
        // Waits for the stop while the endpoint still serves, before the next transport has its
        // turn.
        bool stopped = false;
        publisher->stop([&] { stopped = true; });
        waitUntil([&] { return stopped; }, 3000);
    }
}

TEST(TurnRelayed, ServersAnnouncedOnlyWithTheAnswerServeTheNextAttempt) {
    Fixture f;
    if (!f.relay.ok()) GTEST_SKIP() << f.relay.why();
    LinkingEndpoint endpoint(f.ingest, linkFor(f.relay, "udp"), /*onOptions=*/false);
    auto first = f.relayOnlyPublisher();
    const auto error = f.goLive(*first, endpoint.url());
    // The first attempt has to fail: it may use relayed candidates only, and the relay is named no
    // earlier than the answer to its offer.
    ASSERT_TRUE(error) << "on air without a relay";
    EXPECT_EQ(*error, "The connection to the service could not be made");
    // The first publisher is gone before the second exists, and OPTIONS still answers 405. What
    // was learned about the relay therefore has to outlast the object that learned it.
    first.reset();

    auto second = f.relayOnlyPublisher();
    const auto again = f.goLive(*second, endpoint.url());
    ASSERT_FALSE(again) << *again;
    pumpFor(2000);
    EXPECT_TRUE(relayedCandidates(second->pipeline()));
    const auto st = f.ingest.stats(endpoint.lastSession);
    ASSERT_TRUE(st);
    EXPECT_GT(st->durationSec, 1.5);
}

} // namespace
