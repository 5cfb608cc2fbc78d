// The listen page in a real browser: a publisher sends a tone to the local
// service's ingest (880 Hz left, 660 Hz at half the level right), headless
// Chromium opens the listen page, presses Play, and the page's own analyser
// must hear the tone; each channel must keep its own tone (stereo decoding).
// A verse shown through the API then reaches the open page over its push
// channel, with no polling.
#include "service/local/local_service.h"
#include "tests/support_service/webrtc_peers.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::string runAndRead(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) return out;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, pipe.get())) out += buf;
    return out;
}

TEST(ListenPageInABrowser, PlaysTheLiveToneWithItsLevelAndPitch) {
    const std::string modules = HALVIX_PLAYWRIGHT_MODULES;
    if (!fs::exists("/usr/bin/chromium") || !fs::exists(modules + "/playwright-core"))
        GTEST_SKIP() << "chromium or playwright-core missing: run scripts/setup";

    std::string templ = (fs::temp_directory_path() / "halvix-listen-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(templ.data()));
    halvix::service::LocalServiceConfig config;
    config.port = 0;
    config.dataDir = templ;
    config.demoPassword = "listen test";
    config.passwordRounds = 1000;
    config.minFreeBytes = 0;
    halvix::service::LocalService service(config);
    service.bind([](const std::string&) {});
    std::thread serving([&] { service.serve(); });

    httplib::Client http("127.0.0.1", service.port());
    auto login = http.Post("/api/v1/auth/login", R"({"email":"demo@halvix.local","password":"listen test"})",
                           "application/json");
    ASSERT_EQ(login->status, 200);
    const httplib::Headers auth{{"Authorization", "Bearer " + Json::parse(login->body)["token"].get<std::string>()}};
    const std::string uuid = Json::parse(http.Get("/api/v1/creator/home", auth)->body)["stream"]["uuid"];
    const Json live = Json::parse(http.Post(("/api/v1/streams/" + uuid + "/go-live").c_str(), auth, "", "application/json")->body);

    halvix::test::ToneSender tone(live["publish"]["whip_url"], 880.0, 660.0);
    std::string error;
    ASSERT_TRUE(tone.start(&error)) << error;

    const std::string token = auth.find("Authorization")->second.substr(7);
    const std::string out = runAndRead("node " HALVIX_PROBE_SCRIPT " '" + modules + "' '" + service.baseUrl() +
                                       "/listen/" + uuid + "' '" + service.apiBase() + "' '" + token + "' 2>&1");
    const auto brace = out.rfind('{');
    ASSERT_NE(brace, std::string::npos) << out;
    const Json r = Json::parse(out.substr(brace), nullptr, false);
    ASSERT_TRUE(r.is_object()) << out;
    const double level = r["rms"], frequency = r["frequency"], firstAudio = r["firstAudioMs"];
    std::printf("play to first audio: %.0f ms, level: %.3f rms (%.1f dBFS), dominant frequency: %.1f Hz, "
                "left %.1f Hz, right %.1f Hz\n",
                firstAudio, level, 20 * std::log10(std::max(level, 1e-9)), frequency, r["left"].get<double>(),
                r["right"].get<double>());
    // The analyser hears the channels' mean: sines of amplitude 0.25 and 0.125, RMS 0.198.
    EXPECT_GT(level, 0.14);
    EXPECT_LT(level, 0.26);
    EXPECT_NEAR(frequency, 880.0, 10.0);
    EXPECT_NEAR(r["left"].get<double>(), 880.0, 10.0);
    EXPECT_NEAR(r["right"].get<double>(), 660.0, 10.0) << r.dump(); // mono decoding would give 880 here too
    EXPECT_EQ(r["onair"], "live");
    EXPECT_EQ(r["verseStatus"], 200) << r.dump();
    std::printf("a verse reached the open page %d ms after its answer\n", r["versePushMs"].get<int>());
    EXPECT_EQ(r["requestsWhileOpen"], Json::array()) << "the page polls: " << r.dump();
    EXPECT_EQ(r["eventStreams"], 1) << r.dump();
    // Stop on the page released the listener on the service.
    const Json sessions = Json::parse(http.Get("/api/v1/dev/ingest-sessions")->body);
    EXPECT_EQ(sessions["listeners"], 0) << sessions.dump();

    tone.stop();
    service.stop();
    serving.join();
    fs::remove_all(templ);
}

} // namespace
