/*
 * Serves 16 kHz mono samples from memory, optionally paced like a live microphone, and loads them
 * from WAV files. The reader walks the file's chunks, insists on one exact format and returns the
 * samples, which PcmSource then owns with silence appended. open() sets the position and the clock
 * that read() relies on, so it comes first.
 */
#include "toolkit/speech/audio_source.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace toolkit::speech {
namespace {

constexpr int kRate = 16000;

std::int64_t monoNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

PcmSource::PcmSource(std::vector<std::int16_t> samples, bool realTime, int trailingSilenceMs)
    : samples_(std::move(samples)), realTime_(realTime) {
    // Milliseconds become zero samples: 500 ms gives 500 * 16000 / 1000 = 8000.
    samples_.resize(samples_.size() + static_cast<std::size_t>(trailingSilenceMs) * kRate / 1000, 0);
}

std::unique_ptr<PcmSource> PcmSource::fromWavFile(const std::string& path, bool realTime, int trailingSilenceMs) {
    return std::make_unique<PcmSource>(readWav16kMono(path), realTime, trailingSilenceMs);
}

// Opening again rewinds to the first sample and restarts the pacing clock.
void PcmSource::open() {
    pos_ = 0;
    startNs_ = monoNs();
}

std::size_t PcmSource::read(std::int16_t* out, std::size_t count) {
    // The last read may be shorter than asked; the one after it returns 0.
    const std::size_t n = std::min(count, samples_.size() - pos_);
    if (n == 0) return 0;
    std::memcpy(out, samples_.data() + pos_, n * sizeof(std::int16_t));
    pos_ += n;
    if (realTime_) {
        // The due time comes from the total position since open(), so small delays do not add up:
        // after 1600 samples it is 100 ms past the start.
        const std::int64_t due = startNs_ + static_cast<std::int64_t>(pos_) * 1'000'000'000 / kRate;
        const std::int64_t wait = due - monoNs();
        if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
    }
    return n;
}

std::vector<std::int16_t> readWav16kMono(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    char riff[12];
    if (!in.read(riff, 12) || std::memcmp(riff, "RIFF", 4) != 0 || std::memcmp(riff + 8, "WAVE", 4) != 0)
        throw std::runtime_error(path + " is not a WAV file");
    bool haveFormat = false;
    for (;;) {
        char hdr[8];
        if (!in.read(hdr, 8)) throw std::runtime_error(path + " has no audio data");
        std::uint32_t size = 0;
        // Copied as stored, which relies on a little-endian host, since RIFF sizes are
        // little-endian.
        std::memcpy(&size, hdr + 4, 4);
        if (std::memcmp(hdr, "fmt ", 4) == 0) {
            std::vector<char> fmt(size);
            // The bit depth ends at byte 16, so a shorter chunk cannot hold all the fields read
            // below.
            if (size < 16 || !in.read(fmt.data(), size)) throw std::runtime_error(path + ": bad format chunk");
            std::uint16_t tag, channels, bits;
            std::uint32_t rate;
            std::memcpy(&tag, fmt.data(), 2);
            std::memcpy(&channels, fmt.data() + 2, 2);
            std::memcpy(&rate, fmt.data() + 4, 4);
            std::memcpy(&bits, fmt.data() + 14, 2);
            if ((tag != 1 && tag != 0xFFFE) || channels != 1 || rate != kRate || bits != 16)
                throw std::runtime_error(path + " must be 16 kHz mono 16-bit PCM");
            haveFormat = true;
            // RIFF pads odd-sized chunks with one byte that the size leaves out.
            if (size % 2) in.ignore(1);
        } else if (std::memcmp(hdr, "data", 4) == 0) {
            if (!haveFormat) throw std::runtime_error(path + ": data before format");
            std::vector<std::int16_t> samples;
            std::vector<char> buf(1 << 16);
            std::uint64_t left = size;
            // A streaming writer may leave the size at 0 or ~0: read to the end.
            if (size == 0 || size == 0xFFFFFFFFu) left = UINT64_MAX;
            while (left > 0 && in) {
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left));
                in.read(buf.data(), static_cast<std::streamsize>(want));
                const auto got = static_cast<std::size_t>(in.gcount());
                if (got == 0) break;
                const std::size_t old = samples.size();
                // The buffer size is even, so an odd count can only come with the final block; its
                // lone last byte is dropped.
                samples.resize(old + got / 2);
                std::memcpy(samples.data() + old, buf.data(), (got / 2) * 2);
                left -= got;
            }
            return samples;
        } else {
            // Skips an unknown chunk with its padding: a size of 5 moves 6 bytes on.
            in.ignore(size + (size % 2));
        }
    }
}

} // namespace toolkit::speech
