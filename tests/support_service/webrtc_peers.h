#pragma once
// WebRTC peers on GStreamer's webrtcbin for tests and benchmarks of the local
// service, speaking plain WHIP/WHEP over HTTP on this machine:
//
//   ToneSender      publishes a stereo sine tone (Opus) to a WHIP endpoint;
//                   optionally another tone at half the level on the right.
//   WhepListener    plays a stream back from a WHEP endpoint and counts the
//                   RTP packets it receives and the ones missing in sequence.
#include <cstdint>
#include <memory>
#include <string>

namespace halvix::test {

class ToneSender {
public:
    // rightFrequencyHz 0: the same tone on both channels.
    // `bearerToken`: the stream key the endpoint wants (empty: none).
    ToneSender(std::string whipUrl, double frequencyHz, double rightFrequencyHz = 0.0, int bitrate = 510000,
               std::string bearerToken = {});
    ~ToneSender();
    ToneSender(const ToneSender&) = delete;
    ToneSender& operator=(const ToneSender&) = delete;

    // Offers, posts, applies the answer. False with `error` set on failure.
    bool start(std::string* error = nullptr);
    // Stops and DELETEs the session as a well-behaved publisher does.
    void stop();
    // Stops sending without a word, as a crashed or unplugged publisher would.
    void vanish();
    std::string location() const; // the session resource (absolute URL)
    std::uint64_t packetsSent() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class WhepListener {
public:
    explicit WhepListener(std::string whepUrl);
    ~WhepListener();
    WhepListener(const WhepListener&) = delete;
    WhepListener& operator=(const WhepListener&) = delete;

    bool start(std::string* error = nullptr);
    void stop(); // DELETEs the resource
    int httpStatus() const;       // of the POST
    std::uint64_t packets() const; // RTP packets received
    std::uint64_t lost() const;    // gaps in the sequence numbers
    bool connected() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace halvix::test
