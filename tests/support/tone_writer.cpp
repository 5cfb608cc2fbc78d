#include "tests/support/tone_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace halvix::testaudio {

ToneWriter::ToneWriter(std::string fifoPath, double freqHz, double amplitude, int sampleRate, int channels)
    : path_(std::move(fifoPath)),
      rate_(sampleRate),
      channels_(std::max(channels, 1)),
      freq_(freqHz),
      amplitude_(amplitude) {}

ToneWriter::~ToneWriter() { stop(); }

std::string ToneWriter::fixtureFifo() {
    const char* runtime = std::getenv("PULSE_RUNTIME_PATH");
    if (!runtime) return {};
    return (std::filesystem::path(runtime).parent_path() / "mic.fifo").string();
}

void ToneWriter::start() {
    if (running_.exchange(true)) return;
    // A server that goes away closes the FIFO's read end; the write must
    // fail with EPIPE rather than kill the test.
    ::signal(SIGPIPE, SIG_IGN);
    thread_ = std::thread([this] { run(); });
}

void ToneWriter::stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
}

void ToneWriter::run() {
    const int kRate = rate_;
    const int kChunk = kRate / 100;
    int fd = -1;
    std::vector<std::int16_t> chunk(std::size_t(kChunk * channels_));
    double phase = 0.0;
    // The schedule is kept as seconds since the start rather than by adding
    // rounded periods, so a skew of a few ppm is not lost to rounding.
    const auto start = std::chrono::steady_clock::now();
    double elapsed = 0.0;
    while (running_) {
        if (fd < 0) {
            // Non-blocking: opening a FIFO without a reader fails at once
            // instead of hanging the test.
            fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        }
        const double step = 2.0 * M_PI * freq_.load() / kRate;
        const double amp = amplitude_.load();
        for (std::size_t i = 0; i < chunk.size(); i += std::size_t(channels_)) {
            const auto s = std::int16_t(std::lround(std::clamp(amp * std::sin(phase), -1.0, 1.0) * 32767.0));
            std::fill_n(chunk.begin() + std::ptrdiff_t(i), channels_, s);
            phase += step;
            if (phase > 2.0 * M_PI) phase -= 2.0 * M_PI;
        }
        if (fd >= 0) {
            const ssize_t n = ::write(fd, chunk.data(), chunk.size() * sizeof(std::int16_t));
            if (n < 0 && errno != EAGAIN) {
                ::close(fd);
                fd = -1;
            } else {
                ++chunks_;
            }
        }
        elapsed += double(kChunk) / (kRate * (1.0 + skew_.load()));
        std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(elapsed)));
    }
    if (fd >= 0) ::close(fd);
}

} // namespace halvix::testaudio
