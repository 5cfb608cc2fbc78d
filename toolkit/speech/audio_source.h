#pragma once
// Where the recognizer's audio comes from: 16 kHz mono signed 16-bit samples.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace toolkit::speech {

class AudioSource {
public:
    virtual ~AudioSource() = default;
    // Opens the source. Throws std::runtime_error with a readable reason.
    virtual void open() = 0;
    // Blocks until `count` samples are there (or the source ends, or is
    // interrupted). Returns the number read; 0 at the end. Throws
    // std::runtime_error when capture fails.
    virtual std::size_t read(std::int16_t* samples, std::size_t count) = 0;
    // Called from another thread: a read in progress returns soon with what
    // it has. Sources whose reads never wait long need not do anything.
    virtual void interrupt() noexcept {}
};

// Samples from memory or a WAV file (16 kHz mono s16). With `realTime`, reads
// take as long as the audio lasts, like a microphone; without, as fast as the
// reader asks. `trailingSilenceMs` of silence follow the samples.
class PcmSource final : public AudioSource {
public:
    PcmSource(std::vector<std::int16_t> samples, bool realTime, int trailingSilenceMs = 0);
    static std::unique_ptr<PcmSource> fromWavFile(const std::string& path, bool realTime, int trailingSilenceMs = 0);
    void open() override;
    std::size_t read(std::int16_t* samples, std::size_t count) override;

private:
    std::vector<std::int16_t> samples_;
    std::size_t pos_ = 0;
    bool realTime_ = false;
    std::int64_t startNs_ = 0;
};

// Reads a WAV file that must be 16 kHz mono s16. Throws std::runtime_error.
std::vector<std::int16_t> readWav16kMono(const std::string& path);

} // namespace toolkit::speech
