// The publisher against the real WHIP ingest on this machine: real
// webrtcbin on both ends, real HTTP on loopback.
#include <gtest/gtest.h>

#include <gst/gst.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTcpServer>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>

#include "host/publisher/mix_capture_injector.h"
#include "host/publisher/native_whip_publisher.h"
#include "host/publisher/reconnecting_publisher.h"
#include "service/whip_ingest/whip_ingest.h"
#include "tests/publisher/e2e_fixture.h"
#include "tests/publisher/tone_mix.h"
#include "tests/support/test_main.h"

using namespace halvix;
using halvix::ingest::IngestFailures;
using halvix::ingest::WhipIngest;
using halvix::ingest::WhipIngestServer;
using halvix::test::pumpFor;
using halvix::test::waitUntil;
using halvix::testing::Recorder;
using halvix::testing::ToneMix;

namespace {

// Decodes an Ogg/Opus file with GStreamer; returns the seconds of audio it
// holds, or a negative value with `error` set when it does not decode to
// the end.
double decodedSeconds(const std::string& path, std::string& error) {
    // Stays null when the description parses; gst_parse_launch may also set it and still hand back
    // a partly built element.
    GError* parseError = nullptr;
    GstElement* raw =
        gst_parse_launch("filesrc name=file ! oggdemux ! opusdec ! audio/x-raw,format=S16LE,rate=48000,channels=2 "
                         "! fakesink name=out sync=false",
                         &parseError);
    if (parseError) {
        error = parseError->message;
        g_error_free(parseError);
        // Even a failed parse can return an element, and that reference belongs to the caller, so
        // it is released before leaving.
        if (raw) gst_object_unref(raw);
        return -1;
    }
    GstElement* file = gst_bin_get_by_name(GST_BIN(raw), "file");
    // Setting the path as a property, not as part of the pipeline text, means that spaces or
    // quotes in it need no escaping.
    g_object_set(file, "location", path.c_str(), nullptr);
    gst_object_unref(file);
    guint64 bytes = 0;
    GstElement* out = gst_bin_get_by_name(GST_BIN(raw), "out");
    GstPad* in = gst_element_get_static_pad(out, "sink");
    // Counts the decoded bytes as they enter the sink, after the caps have fixed the format, so
    // the total converts directly into time. The probe runs on a streaming thread and writes to a
    // local variable, so the pipeline must be stopped before this function returns.
    gst_pad_add_probe(
        in, GST_PAD_PROBE_TYPE_BUFFER,
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
            *static_cast<guint64*>(data) += gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
            return GST_PAD_PROBE_OK;
        },
        &bytes, nullptr);
    gst_object_unref(in);
    gst_object_unref(out);
    gst_element_set_state(raw, GST_STATE_PLAYING);
    GstBus* bus = gst_element_get_bus(raw);
    // The sink does not sync to the clock, so the file decodes as fast as the machine allows and
    // 10 s is ample for a short recording. A null message means that neither the end nor an error
    // came in that time.
    GstMessage* msg = gst_bus_timed_pop_filtered(bus, 10 * GST_SECOND,
                                                 static_cast<GstMessageType>(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (!msg) {
        error = "no end of stream";
    } else if (GST_MESSAGE_TYPE(msg) == GST_MESSAGE_ERROR) {
        GError* e = nullptr;
        gst_message_parse_error(msg, &e, nullptr);
        error = e ? e->message : "error";
        if (e) g_error_free(e);
    }
    if (msg) gst_message_unref(msg);
    gst_object_unref(bus);
    // Going to NULL ends the streaming threads. After that nothing adds to the byte count read
    // below, and the last reference can be dropped.
    gst_element_set_state(raw, GST_STATE_NULL);
    gst_object_unref(raw);
    // One second is 48000 frames of 2 channels at 2 bytes, or 192000 bytes, so 384000 bytes give
    // 2.0 s. With an error the count is discarded, even if part of the file had decoded.
    return error.empty() ? double(bytes) / (48000.0 * 2 * sizeof(std::int16_t)) : -1;
}

// Gives each test a publisher fed by a synthetic mix. The test shares ownership of that mix, so it
// can change tone, fader or delivery while the session is on air.
class PublisherE2E : public halvix::testing::IngestFixture {
protected:
    void SetUp() override {
        IngestFixture::SetUp();
        mix = std::make_shared<ToneMix>();
        publisher->setAudioEngine(mix);
    }
    std::shared_ptr<ToneMix> mix;
};

TEST_F(PublisherE2E, ToneArrivesAndFollowsTheFaders) {
    mix->frequency = 1000.0;
    mix->amplitude = 0.5f;
    QElapsedTimer sinceGoLive;
    // Started before going live, so the limit checked below includes the time spent connecting.
    sinceGoLive.start();
    ASSERT_TRUE(goLiveAndWait(server->whipUrl()));
    EXPECT_EQ(publisher->state(), PublishState::Connected);
    EXPECT_EQ(mix->subscriptions.load(), 1);
    ASSERT_TRUE(waitForDecoded(1.5)) << "no audio decoded";
    // Live audio, not a backlog: the ingest cannot have decoded more audio
    // than the time since going live began (a burst of audio held back
    // while connecting would show up as more).
    EXPECT_LE(ingest->stats(lastSession())->durationSec, sinceGoLive.elapsed() / 1000.0 + 0.1);

    auto st = statsAfter(0);
    EXPECT_GT(publisher->mixInjector().processCount(), 0);
    EXPECT_NEAR(st.dominantFrequencyHz, 1000.0, 5.0);
    ASSERT_EQ(st.channels, 2);
    // The RMS of a sine is its peak divided by the square root of two: 0.5 gives about 0.354 on
    // each channel. With the master at 0.5 the expected value becomes about 0.177.
    const double tone = 0.5 / std::sqrt(2.0);
    EXPECT_NEAR(st.rmsPerChannel[0], tone, 0.05);
    EXPECT_NEAR(st.rmsPerChannel[1], tone, 0.05);
    EXPECT_GT(st.packets, 50u);
    // The two limits bracket the 510 kbit/s stream that the safety recording test also counts on.
    // A much lower encoder setting would fail here even though the tone still sounded right.
    EXPECT_GT(st.bitrateBps, 400000.0);
    EXPECT_LT(st.bitrateBps, 560000.0);

    mix->frequency = 440.0;
    mix->master = 0.5f;
    st = statsAfter(1200);
    EXPECT_NEAR(st.dominantFrequencyHz, 440.0, 5.0);
    EXPECT_NEAR(st.rmsPerChannel[0], tone * 0.5, 0.03);

    mix->master = 0.0f;  // fader down: silence
    st = statsAfter(1200);
    EXPECT_LT(st.rmsPerChannel[0], 0.001);

    // The engine delivers nothing at all: silence goes out.
    mix->master = 1.0f;
    // The master is back at full level before delivery stops, so the silence measured next cannot
    // come from the fader.
    mix->delivering = false;
    st = statsAfter(1200);
    EXPECT_LT(st.rmsPerChannel[0], 0.001);

    // Several seconds on air with a live receiver: still connected (the
    // liveness watch must not mistake a healthy peer for a dead one).
    EXPECT_EQ(publisher->state(), PublishState::Connected);
    // state() shows just the present moment; the recorded events would also reveal a failure
    // earlier in the session.
    EXPECT_FALSE(rec.has("state:failed"));

    const std::string resource = publisher->resourceUrl();
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // test: the resource must lie below the endpoint's URL.
    EXPECT_EQ(resource.rfind(server->whipUrl() + "/", 0), 0u) << resource;
    const std::string id = lastSession();
    publisher->stop();
    // stop() does not wait for the DELETE to be answered, so the ingest is polled until it has
    // closed the session.
    ASSERT_TRUE(waitUntil([&] { return !ingest->stats(id)->active; }, 3000)) << "no DELETE";

    // The recording is an Ogg/Opus file.
    std::ifstream f(*ingest->recordingPath(id), std::ios::binary);
    std::string head(64, '\0');
    // The first Ogg page carries the Opus identification header right after its own short header,
    // so 64 bytes are enough to find both marks.
    f.read(head.data(), 64);
    EXPECT_EQ(head.substr(0, 4), "OggS");
    EXPECT_NE(head.find("OpusHead"), std::string::npos);
}

// A second goLive without a stop in between must close the old session before the new one starts.
// The events are cleared after the first connection, so their order shows the handover: ICE
// closed, idle, then connecting.
TEST_F(PublisherE2E, GoLiveWhileLiveReplacesTheSession) {
    ASSERT_TRUE(goLiveAndWait(server->whipUrl()));
    const std::string first = lastSession();
    rec.events.clear();
    rec.completions = 0;
    ASSERT_TRUE(goLiveAndWait(server->whipUrl()));
    ASSERT_TRUE(waitUntil([&] { return server->deleteCount() == 1; }, 3000));
    EXPECT_FALSE(ingest->stats(first)->active);
    EXPECT_NE(lastSession(), first);
    // Guards the indexing below: three events in a fixed order, and at least one more on the way
    // to connected.
    ASSERT_GE(rec.events.size(), 4u);
    EXPECT_EQ(rec.events[0], "ice:closed");
    EXPECT_EQ(rec.events[1], "state:idle");
    EXPECT_EQ(rec.events[2], "state:connecting");
    EXPECT_TRUE(rec.has("state:connected"));
    // One subscription to the mix for each of the two sessions.
    EXPECT_EQ(mix->subscriptions.load(), 2);
}

// Stopping an idle publisher still reports closed and idle, so a listener sees the same ending as
// after a real session, but no DELETE goes out because there is no resource to delete.
TEST_F(PublisherE2E, StopWithoutSessionSendsNothing) {
    publisher->stop();
    pumpFor(200);
    EXPECT_EQ(server->deleteCount(), 0);
    EXPECT_EQ(rec.events, (std::vector<std::string>{"ice:closed", "state:idle"}));
}

TEST_F(PublisherE2E, FailureTable) {
    // A port nobody listens on.
    QTcpServer probe;
    // Listening without a port number lets the system pick a free one. The number is read while
    // the socket is still open and the socket is then closed, so a connection to that port is
    // refused.
    ASSERT_TRUE(probe.listen(QHostAddress::LocalHost));
    const int deadPort = probe.serverPort();
    probe.close();

    // One way for going live to fail, and the error it must produce. The ingest's injected failure
    // and the URL vary independently, so the same loop covers bad answers, bad addresses and a
    // dead port.
    struct Case {
        const char* name;
        IngestFailures failures;
        std::string url;
        std::string domain;
        int code;
        std::string text;   // the description contains this
    };
    // Code 5 stands for an HTTP exchange that gave no usable answer, including a 201 with an empty
    // body, and code 4 for a URL that cannot be used. The -1 rows leave the code unchecked and
    // rely on the domain and a fragment of the text.
    const std::vector<Case> cases = {
        {"404", {404}, server->whipUrl(), "WHIP", 5, "WHIP publish failed (HTTP 404). Check stream is online."},
        {"201 without body", {0, true}, server->whipUrl(), "WHIP", 5,
         "WHIP publish failed (HTTP 201). Check stream is online."},
        {"connection refused", {}, "http://127.0.0.1:" + std::to_string(deadPort) + "/whip/live", "Network", -1,
         "refused"},
        {"unparsable URL", {}, "http://exa mple/whip", "WHIP", 4, "Bad WHIP URL"},
        {"not an http URL", {}, "not a url", "WHIP", 4, "Bad WHIP URL"},
        {"garbage answer", {0, false, true}, server->whipUrl(), "WebRTC", -1, "m-line"},
    };
    for (const auto& c : cases) {
        // Also clears what the previous case injected, so the connection and URL cases run against
        // an ingest without injected failures.
        ingest->setFailures(c.failures);
        // A new recorder drops the previous case's events, error and completion count, and has to
        // be bound again to receive anything. The publisher itself is kept, so from the second
        // case on goLive starts out of the Failed state.
        rec = Recorder{};
        rec.bind(*publisher);
        publisher->goLive(c.url, rec.completion());
        ASSERT_TRUE(waitUntil([&] { return rec.completions > 0; }, 20000)) << c.name;
        // Leaves time for a second completion to turn up; the count below must still be exactly
        // one.
        pumpFor(100);
        EXPECT_EQ(rec.completions, 1) << c.name;
        ASSERT_TRUE(rec.error.has_value()) << c.name;
        EXPECT_EQ(rec.error->domain(), c.domain) << c.name;
        if (c.code >= 0) {
            EXPECT_EQ(rec.error->code(), c.code) << c.name;
        }
        EXPECT_NE(rec.error->localizedDescription().find(c.text), std::string::npos)
            << c.name << ": " << rec.error->localizedDescription();
        EXPECT_EQ(publisher->state(), PublishState::Failed) << c.name;
        EXPECT_EQ(rec.events.back(), "state:failed") << c.name;
    }
    ingest->setFailures({});
}

// Stops while the answer is outstanding. If gathering takes 1.5 s, the POST leaves then and its
// answer is due at about 4.0 s; stop comes at 1.9 s, and the pump after it runs until about 4.4 s,
// past the late answer.
TEST_F(PublisherE2E, AnswerAfterStopIsIgnored) {
    IngestFailures slow;
    slow.delayMs = 2500;
    ingest->setFailures(slow);
    publisher->goLive(server->whipUrl(), rec.completion());
    // Gathering takes at most ~1.5 s; then the POST is on its way.
    pumpFor(1900);
    publisher->stop();
    // Drops the events of stop() itself, so anything recorded from here on would have been caused
    // by the late answer.
    rec.events.clear();
    pumpFor(2500);
    // The late answer created a session on the ingest; it is deleted again.
    ASSERT_TRUE(waitUntil([&] { return server->deleteCount() == 1; }, 4000));
    EXPECT_EQ(rec.completions, 0);
    EXPECT_TRUE(rec.events.empty());
    EXPECT_EQ(publisher->state(), PublishState::Idle);
    EXPECT_EQ(publisher->resourceUrl(), "");
}

TEST_F(PublisherE2E, DeadPeerIsNoticed) {
    ASSERT_TRUE(goLiveAndWait(server->whipUrl()));
    // Both names mean a working ICE connection; which of them is seen depends on how far the
    // checks have got. Killing the session before that would test a failed connection, not a lost
    // peer.
    ASSERT_TRUE(
        waitUntil([&] { return publisher->iceState() == "connected" || publisher->iceState() == "completed"; }, 5000));
    pumpFor(3000); // a few receiver reports while alive: the publisher learns their pace
    EXPECT_EQ(publisher->state(), PublishState::Connected);
    rec.events.clear();
    ASSERT_TRUE(ingest->killSession(lastSession()));
    QElapsedTimer sinceKill;
    sinceKill.start();
    ASSERT_TRUE(waitUntil([&] { return publisher->state() == PublishState::Failed; }, 10000))
        << "dead peer not noticed";
    // Stores the detection time with the test's result, so it can be compared between runs.
    RecordProperty("detectMs", static_cast<int>(sinceKill.elapsed()));
    std::printf("dead peer noticed after %lld ms\n", static_cast<long long>(sinceKill.elapsed()));
    EXPECT_TRUE(rec.has("ice:disconnected"));
    EXPECT_TRUE(rec.has("state:failed"));
}

// Each cycle goes live again without waiting for the previous DELETE to be answered. Five deletes
// for five sessions show that none is lost or sent twice, and no session may remain active on the
// ingest.
TEST_F(PublisherE2E, RepeatedGoLiveAndStop) {
    for (int i = 0; i < 5; ++i) {
        rec.completions = 0;
        ASSERT_TRUE(goLiveAndWait(server->whipUrl())) << "cycle " << i;
        pumpFor(100);
        publisher->stop();
    }
    EXPECT_TRUE(waitUntil([&] { return server->deleteCount() == 5; }, 5000));
    for (const auto& id : ingest->listSessions()) EXPECT_FALSE(ingest->stats(id)->active);
}

// Destroys the publisher while going live is still in progress. The 3 s that follow outlast about
// 1.5 s of gathering plus the 1 s delay of the answer, so a completion that outlived its publisher
// would have shown itself.
TEST_F(PublisherE2E, PublisherGoneMeansNoCompletion) {
    IngestFailures slow;
    slow.delayMs = 1000;
    ingest->setFailures(slow);
    publisher->goLive(server->whipUrl(), rec.completion());
    pumpFor(300);
    publisher.reset();
    pumpFor(3000);
    EXPECT_EQ(rec.completions, 0) << (rec.error ? rec.error->localizedDescription() : "success");
}


// A send pipeline that breaks, or whose encoder stops delivering, while on
// air ends the session as failed: nothing reaches the listeners any more.
TEST_F(PublisherE2E, SendPipelineFailuresWhileConnectedEndAsFailed) {
    struct Case {
        const char* name;
        // Gets the pipeline of the running session and damages it from outside the publisher.
        std::function<void(GstElement* pipeline)> breakIt;
    };
    const Case cases[] = {
        {"error on the bus",
         [](GstElement* pipeline) {
             GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "mix");
             GError* err = g_error_new_literal(GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED, "device vanished");
             // The message takes its own copy of the error, so the original is freed here, while
             // posting hands the message itself over to the bus. The element keeps running: the
             // message alone has to end the session.
             gst_element_post_message(src, gst_message_new_error(GST_OBJECT(src), err, nullptr));
             g_error_free(err);
             gst_object_unref(src);
         }},
        {"encoder output stops",
         [](GstElement* pipeline) {
             GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "mix");
             GstPad* pad = gst_element_get_static_pad(src, "src");
             // Holds every packet: nothing reaches the payloader any more.
             gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM,
                               [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_OK; }, nullptr,
                               nullptr);
             gst_object_unref(pad);
             gst_object_unref(src);
         }},
    };
    // Shortened so that the silent stall is noticed well within the 4 s allowed below.
    publisher->setFlowTimeoutMs(1000);
    for (const auto& c : cases) {
        rec = Recorder{};
        rec.bind(*publisher);
        ASSERT_TRUE(goLiveAndWait(server->whipUrl())) << c.name;
        // Audio must be flowing before it is broken, or the case would test a session that never
        // got started.
        ASSERT_TRUE(waitForDecoded(0.5)) << c.name;
        rec.events.clear();
        // The pipeline is asked for once this case's session is live, so the pointer does not come
        // from an earlier one.
        c.breakIt(publisher->pipeline());
        ASSERT_TRUE(waitUntil([&] { return publisher->state() == PublishState::Failed; }, 4000)) << c.name;
        EXPECT_TRUE(rec.has("state:failed")) << c.name;
        publisher->stop();
    }
}

// Packets that stop reaching the receiver while the transport stays up:
// its reports stop showing them, and the session ends as failed (the
// broadcast then reconnects).
TEST_F(PublisherE2E, PacketsThatStopReachingTheReceiverEndTheSession) {
    // Set before going live and kept short, so that the lack of progress in the reports counts as
    // a lost peer soon after the packets stop.
    publisher->setPeerTimeoutMs(1000);
    ASSERT_TRUE(goLiveAndWait(server->whipUrl()));
    pumpFor(2500); // a few reports while packets arrive
    ASSERT_EQ(publisher->state(), PublishState::Connected);
    GstElement* send = gst_bin_get_by_name(GST_BIN(publisher->pipeline()), "rtp-send");
    GstPad* pad = gst_element_get_static_pad(send, "src");
    // Dropping counts as success for the elements upstream: they see no error and no stall, and
    // the encoder goes on working. What gives the loss away is the receiver's reports.
    gst_pad_add_probe(
        pad, GST_PAD_PROBE_TYPE_BUFFER, [](GstPad*, GstPadProbeInfo*, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr,
        nullptr);
    gst_object_unref(pad);
    gst_object_unref(send);
    ASSERT_TRUE(waitUntil([&] { return publisher->state() == PublishState::Failed; }, 20000))
        << "still on air with nothing received";
}

// Quitting while live: the DELETE is sent and answered before the caller
// is told; the session's safety recording is a complete Ogg/Opus file.
TEST_F(PublisherE2E, StopWaitsForTheDeleteAndKeepsTheSafetyRecording) {
    const std::filesystem::path recordings = dir / "safety";
    PublisherSettings settings;
    settings.safetyRecordingDirectory = recordings.string();
    // The recording directory is a construction setting, so the fixture's publisher is replaced.
    // The new one knows neither the mix nor the recorder until both are attached again.
    publisher = std::make_unique<NativeWhipPublisher>(settings);
    publisher->setAudioEngine(mix);
    std::string announced;
    publisher->onRecording = [&](const std::string& path) { announced = path; };
    rec.bind(*publisher);
    ASSERT_TRUE(goLiveAndWait(server->whipUrl()));
    ASSERT_TRUE(waitForDecoded(2.0));
    const std::string path = publisher->recordingPath();
    EXPECT_EQ(announced, path);
    EXPECT_EQ(std::filesystem::path(path).parent_path(), recordings);

    bool done = false;
    int deletesWhenDone = -1;
    // The callback notes the delete count at the moment it runs. Reading it afterwards could not
    // show that the DELETE came before the caller was told.
    publisher->stop([&] {
        done = true;
        deletesWhenDone = server->deleteCount();
    });
    // Checked right after stop() returns, with no events pumped in between: the callback must not
    // run inside the call.
    EXPECT_FALSE(done) << "told before the endpoint answered";
    ASSERT_TRUE(waitUntil([&] { return done; }, 3000));
    EXPECT_EQ(deletesWhenDone, 1);

    std::ifstream f(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(data.substr(0, 4), "OggS");
    EXPECT_NE(data.find("OpusHead"), std::string::npos);
    // 510 kbit/s for the 2+ s on air, and the last page marks the end of
    // the stream (header type 4), so players see a complete file.
    EXPECT_GT(data.size(), 100000u);
    const std::size_t last = data.rfind("OggS");
    ASSERT_NE(last, std::string::npos);
    // Byte 5 of an Ogg page, after the four-letter mark and the version, holds the flags, and 0x04
    // marks the last page of a stream.
    EXPECT_TRUE(data[last + 5] & 0x04) << "no end-of-stream page";
    // It decodes to the end and holds every block sent (20 ms each), give
    // or take the encoder's look-ahead and a block in flight at the stop.
    std::string decodeError;
    const double seconds = decodedSeconds(path, decodeError);
    EXPECT_TRUE(decodeError.empty()) << decodeError;
    // Counts blocks handed to the encoder, not time on the clock: 100 blocks make 2.0 s. The
    // tolerance of 0.1 s below equals five blocks.
    const double sent = publisher->mixInjector().processCount() * 0.020;
    EXPECT_GT(sent, 2.0);
    EXPECT_NEAR(seconds, sent, 0.1);

    // With no session, done comes at once (queued), without a request.
    done = false;
    publisher->stop([&] { done = true; });
    // The delete count must stay at 1 afterwards, which shows that the finished session is not
    // deleted a second time.
    ASSERT_TRUE(waitUntil([&] { return done; }, 500));
    EXPECT_EQ(server->deleteCount(), 1);
}

// The session resource is relative to the endpoint that answered, which
// after a redirect is not the URL the publisher was given.
TEST_F(PublisherE2E, LocationResolvesAgainstTheRedirectTarget) {
    httplib::Server redirect;
    const std::string target = server->whipUrl();
    redirect.Post("/old/whip", [&](const httplib::Request&, httplib::Response& res) {
        // A 307 obliges the client to repeat the same method and body at the new address, so the
        // offer arrives at the ingest as a POST.
        res.status = 307;
        res.set_header("Location", target);
    });
    // Binding before the thread starts makes the port known when the URL is built.
    const int port = redirect.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { redirect.listen_after_bind(); });
    ASSERT_TRUE(goLiveAndWait("http://127.0.0.1:" + std::to_string(port) + "/old/whip"));
    EXPECT_EQ(publisher->resourceUrl().rfind(target + "/", 0), 0u) << publisher->resourceUrl();
    publisher->stop();
    EXPECT_TRUE(waitUntil([&] { return server->deleteCount() == 1; }, 3000)) << "DELETE went elsewhere";
    // listen_after_bind returns only once the server is stopped, so this has to come before the
    // join.
    redirect.stop();
    serving.join();
}

// A WHIP endpoint as real services run them, in front of the ingest: it
// wants "Authorization: Bearer <key>" on every request, refuses other keys
// with a problem body, answers OPTIONS (with no ICE servers to hand out),
// and notes every request it got.
class KeyedEndpoint {
public:
    KeyedEndpoint(WhipIngest& ingest, std::string key) : ingest_(ingest), key_(std::move(key)) {
        server_.Options("/whip", [this](const httplib::Request& req, httplib::Response& res) {
            if (!note("OPTIONS", req, res)) return;
            res.status = 204;
        });
        server_.Post("/whip", [this](const httplib::Request& req, httplib::Response& res) {
            // The delay comes before note(), so a held-back POST appears in the request list only
            // after it has elapsed.
            if (delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
            if (!note("POST", req, res)) return;
            const auto r = ingest_.handleOffer(req.body);
            res.status = r.status;
            // Only a path, with no host: the publisher has to resolve it against the endpoint
            // before it can send the DELETE.
            res.set_header("Location", "/whip/" + r.sessionId);
            res.set_content(r.answerSdp, "application/sdp");
        });
        server_.Delete(R"(/whip/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            if (!note("DELETE", req, res)) return;
            // The first capture group of the route is the session id that the POST handler put
            // into the Location.
            ingest_.handleDelete(req.matches[1]);
            res.status = 200;
        });
        // The port is fixed before the constructor returns, so url() is valid from then on,
        // whenever the thread gets to run.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~KeyedEndpoint() {
        // Stopping first lets the serving thread finish; joining it before the members go away
        // matters because the handlers use them through this.
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/whip"; }
    // "<method> <authorization>" per request, in order.
    std::vector<std::string> requests() {
        std::lock_guard l(lock_);
        return requests_;
    }
    std::atomic<int> delayMs{0};

private:
    // Returns true when the request may proceed; otherwise the response is already filled in and
    // the handler must simply return. Recording happens before the check, so refused requests are
    // listed too.
    bool note(const char* method, const httplib::Request& req, httplib::Response& res) {
        const std::string auth = req.get_header_value("Authorization");
        {
            std::lock_guard l(lock_);
            requests_.push_back(std::string(method) + " " + auth);
        }
        if (auth == "Bearer " + key_) return true;
        // 401 when no authorization was sent, 403 when it was sent but does not match.
        res.status = auth.empty() ? 401 : 403;
        // Echoes the received key on purpose, so a test can tell whether the publisher removes it
        // from the service's words before showing them.
        res.set_content(R"({"title":"Forbidden","detail":"Stream key )" + auth + R"( is not valid for this stream"})",
                        "application/problem+json");
        return false;
    }
    WhipIngest& ingest_;
    std::string key_;
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex lock_;
    std::vector<std::string> requests_;
};

// Everything GLib and Qt would print while a test runs.
class LogCapture {
public:
    LogCapture() {
        // Set before either handler is installed, because a message may arrive as soon as one is.
        self() = this;
        previousQt_ = qInstallMessageHandler(
            [](QtMsgType, const QMessageLogContext&, const QString& m) { self()->lines.push_back(m.toStdString()); });
        previousGlib_ = g_log_set_default_handler(
            [](const gchar*, GLogLevelFlags, const gchar* m, gpointer) { self()->lines.push_back(m ? m : ""); },
            nullptr);
    }
    ~LogCapture() {
        qInstallMessageHandler(previousQt_);
        g_log_set_default_handler(previousGlib_, nullptr);
        self() = nullptr;
    }
    bool contains(const std::string& text) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const auto& l) { return l.find(text) != std::string::npos; });
    }
    std::vector<std::string> lines;

private:
    // Returns a reference to the static pointer, so the constructor and destructor can assign
    // through it.
    static LogCapture*& self() {
        static LogCapture* current = nullptr;
        return current;
    }
    QtMessageHandler previousQt_ = nullptr;
    GLogFunc previousGlib_ = nullptr;
};

TEST_F(PublisherE2E, StreamKeyGoesWithEveryRequestAndARefusalSaysSo) {
    const std::string key = "sk-live-5f2a9c";
    KeyedEndpoint endpoint(*ingest, key);
    LogCapture logs;

    publisher->goLive(endpoint.url(), key, rec.completion());
    ASSERT_TRUE(waitUntil([&] { return rec.completions > 0; }, 10000));
    ASSERT_TRUE(rec.succeeded) << rec.error->localizedDescription();
    bool stopped = false;
    publisher->stop([&] { stopped = true; });
    ASSERT_TRUE(waitUntil([&] { return stopped; }, 3000));
    // Comparing the whole list checks the order and the key on each request, and also that no
    // extra request was made.
    EXPECT_EQ(endpoint.requests(),
              (std::vector<std::string>{"OPTIONS Bearer " + key, "POST Bearer " + key, "DELETE Bearer " + key}));

    const struct {
        const char* name;
        std::string key, words;
    } refusals[] = {
        {"a wrong key", "sk-live-wrong", "The service refused the stream key."},
        {"no key", "", "The service asks for a stream key."},
    };
    for (const auto& c : refusals) {
        rec = Recorder{};
        rec.bind(*publisher);
        publisher->goLive(endpoint.url(), c.key, rec.completion());
        ASSERT_TRUE(waitUntil([&] { return rec.completions > 0; }, 10000)) << c.name;
        ASSERT_TRUE(rec.error.has_value()) << c.name;
        const std::string text = rec.error->localizedDescription();
        EXPECT_EQ(rec.error->code(), 5) << c.name;
        EXPECT_NE(text.find("WHIP publish failed (HTTP"), std::string::npos) << text;
        EXPECT_NE(text.find(c.words), std::string::npos) << text;
        // The service's explanation must survive in the message even though the key inside it is
        // cut out.
        EXPECT_NE(text.find("is not valid for this stream"), std::string::npos) << "the service's own words: " << text;
        // An empty search text matches at the start of any string, so this check makes sense only
        // when a key was sent.
        if (!c.key.empty()) {
            EXPECT_EQ(text.find(c.key), std::string::npos) << "the key is shown: " << text;
        }
    }
    // The capture has been in place since before the first request, so this covers the accepted
    // session as well as both refusals.
    EXPECT_FALSE(logs.contains(key)) << "the key was logged";
    EXPECT_FALSE(logs.contains("sk-live-wrong")) << "the key was logged";
}

// The endpoint answers after 3.5 s and the publisher gives up after 2 s, so the timeout ends the
// attempt. The 2000 ms limit appears in the message as whole seconds.
TEST_F(PublisherE2E, AnAnswerThatNeverComesReadsAsATimeOut) {
    KeyedEndpoint endpoint(*ingest, "k");
    endpoint.delayMs = 3500;
    publisher->setPostTimeoutMs(2000);
    publisher->goLive(endpoint.url(), "k", rec.completion());
    ASSERT_TRUE(waitUntil([&] { return rec.completions > 0; }, 10000));
    ASSERT_TRUE(rec.error.has_value());
    EXPECT_EQ(rec.error->localizedDescription(), "The service did not answer the publish request within 2 s");
    EXPECT_EQ(publisher->state(), PublishState::Failed);
}

// Reconnection lives above the session: a fresh session per attempt.
class ReconnectE2E : public halvix::testing::IngestFixture {
protected:
    void SetUp() override {
        IngestFixture::SetUp();
        mix = std::make_shared<ToneMix>();
        ReconnectPolicy policy;
        policy.firstDelayMs = 300;
        policy.maxDelayMs = 1000;
        live = std::make_unique<ReconnectingPublisher>(
            [this] {
                auto p = std::make_unique<NativeWhipPublisher>(PublisherSettings{});
                // Set inside the factory, since each attempt gets a new object that would
                // otherwise start with the default timeout.
                p->setPeerTimeoutMs(1000);
                ++sessionsMade;
                return p;
            },
            policy);
        live->setAudioEngine(mix);
        live->onState = [this](PublishState s) { states.push_back(publishStateText(s)); };
        live->onReconnecting = [this](int attempt, int) { attempts.push_back(attempt); };
    }
    void TearDown() override {
        // Destroyed before the base teardown: its callbacks and factory point into this fixture,
        // and a retry should not start while the ingest side is being taken down.
        live.reset();
        IngestFixture::TearDown();
    }
    // True only if the completion arrives within 8 s and carries no error; a timeout counts as
    // failure.
    bool goLive() {
        bool ok = false, done = false;
        live->goLive(server->whipUrl(), [&](std::optional<HostError> e) {
            done = true;
            ok = !e;
        });
        return waitUntil([&] { return done; }, 8000) && ok;
    }
    std::shared_ptr<ToneMix> mix;
    std::unique_ptr<ReconnectingPublisher> live;
    std::vector<std::string> states;
    std::vector<int> attempts;
    int sessionsMade = 0;
};

TEST_F(ReconnectE2E, IngestKilledThenRestartedOnTheSamePort) {
    ASSERT_TRUE(goLive());
    ASSERT_TRUE(waitForDecoded(2.5)); // a few receiver reports: the pace is known
    const std::string first = lastSession();
    const int port = server->port();
    // The ingest dies without a word and its HTTP side is gone too.
    ASSERT_TRUE(ingest->killSession(first));
    // With the HTTP side gone the retries cannot succeed, which is what lets the attempt number
    // climb to 2.
    server->stop();
    ASSERT_TRUE(waitUntil([&] { return attempts.size() >= 2; }, 15000)) << "no reconnection attempts";
    EXPECT_EQ(attempts[0], 1);
    EXPECT_EQ(attempts[1], 2);
    server = std::make_unique<WhipIngestServer>(*ingest);
    // It has to be the old port, because the reconnecting publisher keeps using the URL it was
    // first given.
    ASSERT_EQ(server->start(port), port);
    // The state alone does not prove a new session; the ingest must also list one with a different
    // id.
    ASSERT_TRUE(waitUntil([&] { return live->state() == PublishState::Connected && lastSession() != first; }, 10000))
        << "not back on air";
    ASSERT_TRUE(waitForDecoded(1.0)) << "the new session carries no audio";
    // A successful reconnection resets the counter, so a later loss would begin again at attempt
    // 1.
    EXPECT_EQ(live->attempt(), 0);
    // The first session needs no attempt: after attempts 1, 2 and 3, four objects have been made.
    EXPECT_EQ(sessionsMade, int(attempts.size()) + 1) << "one session object per attempt";
    EXPECT_EQ(states.back(), "connected");

    // Stop ends it: no further attempts, the session is deleted.
    live->stop();
    const auto seen = attempts.size();
    // Longer than the policy's longest delay of 1 s, so a retry still pending after stop() would
    // show up.
    pumpFor(1500);
    EXPECT_EQ(attempts.size(), seen);
    EXPECT_FALSE(ingest->stats(lastSession())->active);
}

TEST_F(ReconnectE2E, GivesUpWhenTheEndpointRefusesTheStream) {
    ASSERT_TRUE(goLive());
    ASSERT_TRUE(waitForDecoded(2.5));
    // Injected before the kill, so the first retry already meets the 404.
    ingest->setFailures({404});
    ASSERT_TRUE(ingest->killSession(lastSession()));
    ASSERT_TRUE(waitUntil([&] { return !states.empty() && states.back() == "failed" && !attempts.empty(); }, 15000));
    // Again longer than the longest retry delay, so a second attempt would have been recorded.
    pumpFor(1500);
    EXPECT_EQ(attempts, std::vector<int>{1}) << "an HTTP 4xx ends the attempts";
    EXPECT_EQ(live->state(), PublishState::Failed);
    ingest->setFailures({});
}

} // namespace

// With GST_TRACERS=leaks, GStreamer lists the objects still alive when it
// is shut down.
const bool kGstDeinitHooked = halvix::test::afterRun([](int) {
    // Done on request only, and after the tests, because GStreamer cannot be used again in the
    // process once it has been shut down.
    if (getenv("HALVIX_GST_DEINIT")) gst_deinit();
});
