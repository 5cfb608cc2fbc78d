#pragma once
// WHIP receivers that no one here wrote, started on this machine for tests
// and benchmarks, and what each recorded or counted of one session:
//
//   IngestReceiver    our own ingest (service/whip_ingest), in process
//   JanusReceiver     Debian's Janus (VideoRoom, recording on) behind the
//                     small WHIP bridge in janus_bridge.mjs
//   WeriftReceiver    werift (npm) as a WHIP ingest, werift_ingest.mjs
//   ChromiumReceiver  headless Chromium, chromium_ingest.mjs
//
// Each starts in its constructor (ok() says whether it could, why() says
// why not) and stops in its destructor. After a session was stopped (its
// DELETE answered), session(resource) tells what the receiver got.
#include <QProcess>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace halvix::interop {

// What a receiver got of one session.
struct SessionResult {
    bool found = false;               // the receiver knows the session
    std::uint64_t packets = 0;        // RTP packets it received
    std::int64_t lost = -1;           // missing sequence numbers (-1: not known)
    double seconds = 0;               // seconds of audio it received
    int channels = 0;                 // channels of the audio (2: stereo)
    double bitrateBps = 0;            // Opus payload bits a second
    double leftHz = 0, rightHz = 0;   // strongest frequency of each channel
    double leftRms = 0, rightRms = 0; // level of each channel
    int gaps = -1;                    // holes in the tones (-1: not known)
    bool ssrcAnnounced = false;       // the offer it got named the SSRC (-: not known)
    std::string mid;                  // the mid the packets carried, when it tells
    std::string note;                 // anything else worth printing

    // Audio as sent: both tones, each on its own channel, at about 510
    // kbit/s, for at least `seconds`, with no hole.
    bool withAudio(double leftTone, double rightTone, double minSeconds) const;
    std::string describe() const;
};

class Receiver {
public:
    virtual ~Receiver() = default;
    virtual const char* name() const = 0;
    virtual bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    // The WHIP endpoint to publish to.
    virtual std::string whipUrl() const = 0;
    // What it got of the session whose resource is `resource` (absolute URL).
    virtual SessionResult session(const std::string& resource) = 0;

protected:
    Receiver(double leftTone, double rightTone) : leftTone_(leftTone), rightTone_(rightTone) {}
    std::string why_;
    double leftTone_, rightTone_;
};

// A Node script speaking the receivers' small HTTP protocol (see the .mjs
// files): prints {"port": N} when it listens, serves /whip and /report/<id>.
class NodeScript {
public:
    NodeScript(const std::string& script, const std::vector<std::string>& args, int startTimeoutMs = 30000);
    ~NodeScript();
    bool ok() const { return port_ > 0; }
    const std::string& why() const { return why_; }
    int port() const { return port_; }
    std::string whipUrl() const;
    // GET /report/<id> as JSON text; empty on failure.
    std::string report(const std::string& id) const;

private:
    QProcess process_;
    int port_ = 0;
    std::string why_;
};

class IngestReceiver final : public Receiver {
public:
    IngestReceiver(double leftTone, double rightTone);
    ~IngestReceiver() override;
    const char* name() const override { return "ingest"; }
    std::string whipUrl() const override;
    SessionResult session(const std::string& resource) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class JanusReceiver final : public Receiver {
public:
    // `forgetSsrc`: the bridge hands Janus the offer without its SSRC and mid
    // extension, so Janus cannot route the stream.
    JanusReceiver(double leftTone, double rightTone, bool forgetSsrc = false);
    ~JanusReceiver() override;
    const char* name() const override { return "janus"; }
    std::string whipUrl() const override;
    SessionResult session(const std::string& resource) override;

private:
    std::string dir_;
    QProcess janus_;
    std::unique_ptr<NodeScript> bridge_;
};

class WeriftReceiver final : public Receiver {
public:
    // `forgetSsrc`: werift is not told the offer's SSRC, so it cannot route
    // the stream (a receiver that gets the transport but not the audio).
    WeriftReceiver(double leftTone, double rightTone, bool forgetSsrc = false);
    ~WeriftReceiver() override;
    const char* name() const override { return "werift"; }
    std::string whipUrl() const override;
    SessionResult session(const std::string& resource) override;

private:
    std::string dir_;
    std::unique_ptr<NodeScript> script_;
};

class ChromiumReceiver final : public Receiver {
public:
    ChromiumReceiver(double leftTone, double rightTone);
    const char* name() const override { return "chromium"; }
    std::string whipUrl() const override;
    SessionResult session(const std::string& resource) override;

private:
    std::unique_ptr<NodeScript> script_;
};

// A receiver by name ("ingest", "janus", "werift", "chromium").
std::unique_ptr<Receiver> makeReceiver(const std::string& name, double leftTone, double rightTone);

// RTP packets as a receiver kept them.
struct RtpPacket {
    std::uint16_t seq = 0;
    std::uint32_t ssrc = 0;
    std::vector<unsigned char> payload;
    std::string mid; // the sdes:mid header extension (id 1), when present
};
// <len16 big endian><packet>... as werift_ingest.mjs writes it.
std::vector<RtpPacket> readLengthPrefixedRtp(const std::string& path);
// Janus's .mjr recording of one audio stream.
std::vector<RtpPacket> readJanusRecording(const std::string& path);
// Decodes the packets (Opus, 48 kHz) and measures them for `leftTone` and `rightTone`.
SessionResult analyseOpus(const std::vector<RtpPacket>& packets, double leftTone, double rightTone);

} // namespace halvix::interop
