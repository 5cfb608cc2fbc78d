#pragma once
// Test audio helpers shared by every area's tests.
//
// ToneWriter feeds the test audio server's FIFO microphone with a sine in
// real time (s16le, 48000 Hz, mono, 10 ms chunks, unless another rate or
// channel count is given for a FIFO of that format): the pipe source has no
// clock of its own, so the writer is what paces it.
#include <atomic>
#include <string>
#include <thread>

namespace halvix::testaudio {

class ToneWriter {
public:
    ToneWriter(std::string fifoPath, double freqHz, double amplitude, int sampleRate = 48000, int channels = 1);
    ~ToneWriter();
    ToneWriter(const ToneWriter&) = delete;
    ToneWriter& operator=(const ToneWriter&) = delete;

    void start();
    void stop();
    void setFrequency(double hz) { freq_ = hz; }
    void setAmplitude(double a) { amplitude_ = a; }
    // Paces the writer at 48000 × (1 + skew) samples a second on the
    // monotonic clock, like a microphone whose crystal runs fast (skew > 0)
    // or slow; 500e-6 is 500 ppm. Takes effect from the next chunk.
    void setRateSkew(double skew) { skew_ = skew; }
    // Chunks written so far (10 ms each).
    long chunksWritten() const { return chunks_.load(); }

    // The FIFO of the server started by the CTest fixture: <dir>/mic.fifo,
    // where <dir> is the parent of $PULSE_RUNTIME_PATH.
    static std::string fixtureFifo();

private:
    void run();
    std::string path_;
    int rate_;
    int channels_;
    std::atomic<double> freq_;
    std::atomic<double> amplitude_;
    std::atomic<double> skew_{0.0};
    std::atomic<bool> running_{false};
    std::atomic<long> chunks_{0};
    std::thread thread_;
};

} // namespace halvix::testaudio
