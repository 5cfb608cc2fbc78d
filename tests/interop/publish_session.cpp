/*
 * Runs one publishing session against a receiver and gathers both ends of it: what the publisher
 * reported while sending a two-tone mix, and what the receiver got. The order matters: the
 * publisher's stop is waited for before the receiver is asked, and the session is looked up by the
 * resource URL read after go-live.
 */
#include "tests/interop/publish_session.h"

#include <QElapsedTimer>

#include <memory>

#include "tests/support/await.h"

namespace halvix::interop {

using halvix::test::pumpFor;
using halvix::test::waitUntil;

PublishedSession publishOnce(Receiver& receiver, const PublisherSettings& settings, int onAirMs) {
    PublishedSession out;
    auto mix = std::make_shared<testing::ToneMix>();
    mix->frequency = kLeftTone;
    mix->rightFrequency = kRightTone;
    mix->amplitude = 0.5f;
    NativeWhipPublisher publisher(settings);
    publisher.setAudioEngine(mix);
    publisher.onNote = [&](const std::string& n) { out.notes.push_back(n); };
    publisher.onHealth = [&](const StreamHealth& h) { out.health.push_back(h); };
    bool done = false;
    QElapsedTimer t;
    t.start();
    publisher.goLive(receiver.whipUrl(), [&](std::optional<HostError> e) {
        done = true;
        out.live = !e;
        if (e) out.error = e->localizedDescription();
    });
    if (!waitUntil([&] { return done; }, 30000)) out.error = "go-live did not complete";
    out.goLiveMs = double(t.elapsed());
    out.resource = publisher.resourceUrl();
    // A failed or timed-out go-live returns before the receiver is asked, so `result` keeps its
    // defaults.
    if (!out.live) {
        publisher.stop();
        return out;
    }
    pumpFor(onAirMs);
    if (publisher.state() != PublishState::Connected) out.result.note = "left the air";
    bool stopped = false;
    publisher.stop([&] { stopped = true; });
    waitUntil([&] { return stopped; }, 10000);
    // The lookup replaces the whole result, so the note is saved first and appended after: "no
    // recording" becomes "no recording, left the air".
    const std::string note = out.result.note;
    out.result = receiver.session(out.resource);
    if (!note.empty()) out.result.note += (out.result.note.empty() ? "" : ", ") + note;
    return out;
}

} // namespace halvix::interop
