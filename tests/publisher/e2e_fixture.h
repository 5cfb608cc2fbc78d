/*
 * Builds an ingest, an HTTP server around it and a publisher for each test, and takes them down in
 * the opposite order. The publisher's callbacks and the go-live completion write into one
 * Recorder, while the ingest supplies the receiving side's statistics. The waiting helpers poll
 * one of these two until a condition holds or the time runs out. A test goes live first, because
 * the statistics helpers look up the last listed session.
 */
#pragma once
// A WHIP ingest on loopback and a publisher pointed at it, with everything
// the publisher reports recorded in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <unistd.h>

#include "host/publisher/native_whip_publisher.h"
#include "service/whip_ingest/whip_ingest.h"
#include "tests/support/await.h"

namespace halvix::testing {

using halvix::test::pumpFor;
using halvix::test::waitUntil;

struct Recorder {
    std::vector<std::string> events;   // "state:<s>" and "ice:<s>" in order
    int completions = 0;
    std::optional<HostError> error;
    bool succeeded = false;

    // Both callbacks capture this Recorder by pointer, so it must stay in place for as long as the
    // publisher can report.
    void bind(NativeWhipPublisher& p) {
        p.onState = [this](PublishState s) { events.push_back(std::string("state:") + publishStateText(s)); };
        p.onIce = [this](const std::string& s) { events.push_back("ice:" + s); };
    }
    WhipPublisherApi::Completion completion() {
        return [this](std::optional<HostError> e) {
            ++completions;
            error = e;
            succeeded = !e;
        };
    }
    bool has(const std::string& e) const { return std::find(events.begin(), events.end(), e) != events.end(); }
};

class IngestFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("halvix-whip-test-" + std::to_string(::getpid()));
        ingest = std::make_unique<ingest::WhipIngest>(ingest::WhipIngest::Settings{dir.string()});
        server = std::make_unique<ingest::WhipIngestServer>(*ingest);
        // Port 0 asks the system for a free port, so test processes running side by side don't
        // collide.
        ASSERT_GT(server->start(0), 0);
        publisher = std::make_unique<NativeWhipPublisher>(PublisherSettings{});
        rec.bind(*publisher);
    }
    void TearDown() override {
        // The publisher goes first: rec is declared after it and would otherwise be destroyed
        // while the callbacks still point at it.
        publisher.reset();
        server->stop();
        ingest.reset();
        std::error_code ec;
        if (!getenv("HALVIX_KEEP_RECORDINGS")) std::filesystem::remove_all(dir, ec);
    }

    bool goLiveAndWait(const std::string& url, int timeoutMs = 8000) {
        publisher->goLive(url, rec.completion());
        // An error completion ends the wait early and gives false, just as a timeout does.
        return waitUntil([&] { return rec.completions > 0; }, timeoutMs) && rec.succeeded;
    }
    std::string lastSession() const {
        auto s = ingest->listSessions();
        return s.empty() ? std::string() : s.back();
    }
    ingest::SessionStats statsAfter(int ms) {
        pumpFor(ms);
        return ingest->stats(lastSession()).value_or(ingest::SessionStats{});
    }
    bool waitForDecoded(double seconds, int timeoutMs = 8000) {
        return waitUntil(
            [&] {
                auto st = ingest->stats(lastSession());
                return st && st->durationSec > seconds;
            },
            timeoutMs);
    }

    std::filesystem::path dir;
    std::unique_ptr<ingest::WhipIngest> ingest;
    std::unique_ptr<ingest::WhipIngestServer> server;
    std::unique_ptr<NativeWhipPublisher> publisher;
    Recorder rec;
};

} // namespace halvix::testing
