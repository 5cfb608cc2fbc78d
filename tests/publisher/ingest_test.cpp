// The WHIP ingest's own answers to bad requests, over real HTTP.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <unistd.h>

#include "service/whip_ingest/whip_ingest.h"

using halvix::ingest::IngestFailures;
using halvix::ingest::WhipIngest;
using halvix::ingest::WhipIngestServer;

namespace {

// Runs the ingest behind a real server on a system-chosen port, with the process ID in the
// directory name to keep parallel runs apart.
class IngestHttp : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("halvix-ingest-test-" + std::to_string(::getpid()));
        ingest = std::make_unique<WhipIngest>(WhipIngest::Settings{dir.string()});
        server = std::make_unique<WhipIngestServer>(*ingest);
        ASSERT_GT(server->start(0), 0);
        // The port is known only after start has returned, so the client is made last.
        client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    }
    void TearDown() override {
        server->stop();
        ingest.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    std::unique_ptr<WhipIngest> ingest;
    std::unique_ptr<WhipIngestServer> server;
    std::unique_ptr<httplib::Client> client;
};

TEST_F(IngestHttp, RejectsWhatItCannotAnswer) {
    struct Case {
        const char* name;
        std::string body;
        int status;
    };
    const std::vector<Case> cases = {
        {"not SDP at all", "hello", 400},
        {"SDP without media", "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n", 400},
        {"audio without Opus",
         "v=0\r\no=- 0 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 0\r\n"
         "c=IN IP4 0.0.0.0\r\na=rtpmap:0 PCMU/8000\r\n",
         400},
    };
    for (const auto& c : cases) {
        auto res = client->Post("/whip/live", c.body, "application/sdp");
        // An empty result means no HTTP answer at all; stopping here keeps the next line from
        // reading through it.
        ASSERT_TRUE(res) << c.name;
        EXPECT_EQ(res->status, c.status) << c.name;
        EXPECT_FALSE(res->has_header("Location")) << c.name;
    }
    // Refused offers must leave no session behind, which the missing Location header alone
    // wouldn't show.
    EXPECT_TRUE(ingest->listSessions().empty());
}

TEST_F(IngestHttp, UnknownSessionsAndPaths) {
    auto del = client->Delete("/whip/live/0123456789abcdef");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 404);
    // The count takes in a DELETE that ends in 404.
    EXPECT_EQ(server->deleteCount(), 1);
    auto traversal = client->Post("/whip/../etc", "x", "application/sdp");
    ASSERT_TRUE(traversal);
    EXPECT_EQ(traversal->status, 404);
    EXPECT_FALSE(ingest->handleDelete("nope"));
    EXPECT_FALSE(ingest->stats("nope").has_value());
}

// The body "anything" isn't SDP, and plain text otherwise gets 400, so the configured answers must
// be given before the offer is judged.
TEST_F(IngestHttp, ConfiguredFailuresWithoutAnOffer) {
    IngestFailures f;
    f.status = 503;
    ingest->setFailures(f);
    auto res = client->Post("/whip/live", "anything", "application/sdp");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 503);

    // Starting from defaults again drops the 503, which would otherwise still be set in f.
    f = IngestFailures{};
    f.emptyBody = true;
    ingest->setFailures(f);
    res = client->Post("/whip/live", "anything", "application/sdp");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 201);
    EXPECT_TRUE(res->body.empty());
    // rfind with position 0 matches only at the start, so a result of 0 means that the path has
    // this prefix.
    EXPECT_EQ(res->get_header_value("Location").rfind("/whip/live/", 0), 0u);
}

} // namespace
