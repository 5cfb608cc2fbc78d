#pragma once
// Holds the fill of a ring between two clocks near a target by steering a
// resampling ratio. Each cycle of the engine's render clock reports how
// many frames sit in the ring; the controller answers the ratio to use
// until the next cycle: input frames consumed per output frame produced.
// A fill above the target raises the ratio (the side that empties the ring
// takes more), a fill below lowers it.
//
// Device audio arrives in bursts (a capture fragment of 20-45 ms, a
// playback request of 10-40 ms), so the raw fill is a sawtooth. The
// controller smooths it over about a second before it acts, and acts
// slowly (a loop period of tens of seconds).
//
// Two sets of gains. Acquiring (a new stream, or the fill far off its
// target) it learns a clock error of several hundred ppm within seconds.
// Once the fill has stayed near its target for a while it tracks with
// gains a few times smaller: what is left of the fill's noise (a burst a
// millisecond late now and then) then moves the ratio by tens of ppm, not
// hundreds — a steady pitch rather than a wobbling one. Both sets damp the
// loop alike (about 0.7); a fill far off again goes back to acquiring.
//
// Pure arithmetic: no clock of its own, no threads, no allocation.
#include <cmath>

namespace halvix::engine {

struct DriftControllerConfig {
    double sampleRate = 48000.0;    // rate of the render clock
    double targetFrames = 1920.0;   // fill to hold (40 ms)
    double smoothingSeconds = 1.0;  // time constant of the fill average
    double proportional = 0.22;     // ratio change per second of fill error
    double integral = 0.025;        // ratio change per second per second of fill error
    double maxCorrection = 2e-3;    // the ratio stays within 1 ± this
    double integralBand = 0.02;     // seconds of fill error beyond which nothing is learned
    double trackingProportional = 0.05; // the gains once settled
    double trackingIntegral = 0.0013;
    double settleBand = 0.002;    // seconds of fill error that count as near the target
    double settleSeconds = 8.0;   // that long near it: tracking...
    double switchBand = 0.0003;   // ...from a moment the fill is this close
    double unsettleBand = 0.008;  // this far off while tracking...
    double unsettleSeconds = 2.0; // ...for this long: acquiring again
};

class DriftController {
public:
    explicit DriftController(const DriftControllerConfig& config = {}) : c_(config) { restart(); }

    const DriftControllerConfig& config() const { return c_; }

    // One observation after a render cycle of `cycleFrames` frames.
    // Returns the ratio for the next cycle.
    double update(double fillFrames, int cycleFrames) {
        const double dt = double(cycleFrames) / c_.sampleRate;
        if (!seeded_) {
            smoothed_ = fillFrames;
            seeded_ = true;
        } else {
            const double a = c_.smoothingSeconds > 0 ? dt / (c_.smoothingSeconds + dt) : 1.0;
            smoothed_ += (fillFrames - smoothed_) * a;
        }
        const double error = (smoothed_ - c_.targetFrames) / c_.sampleRate; // seconds
        if (tracking_) {
            // A late burst moves the average for a moment; only a fill that
            // stays off is a change the tracking gains are too slow for.
            farFor_ = std::abs(error) > c_.unsettleBand ? farFor_ + dt : 0.0;
            if (farFor_ >= c_.unsettleSeconds) {
                tracking_ = false;
                nearFor_ = farFor_ = 0.0;
            }
        } else {
            nearFor_ = std::abs(error) < c_.settleBand ? nearFor_ + dt : 0.0;
            // Switched where the fill is on its target, so that the ratio
            // hardly steps when the gains change (and nothing the larger
            // gain did is taken for a clock error).
            if (nearFor_ >= c_.settleSeconds && std::abs(error) < c_.switchBand) tracking_ = true;
        }
        const double kp = tracking_ ? c_.trackingProportional : c_.proportional;
        const double ki = tracking_ ? c_.trackingIntegral : c_.integral;
        // A clock error moves the fill by a millisecond or so before it is
        // corrected; an error far beyond that is a stall or a burst, which
        // must not be learned as drift.
        if (std::abs(error) < c_.integralBand) integral_ = clamp(integral_ + ki * error * dt);
        correction_ = clamp(kp * error + integral_);
        return ratio();
    }

    // Settled on the fill's target, acting with the tracking gains.
    bool tracking() const { return tracking_; }

    // After the ring was refilled from scratch (an underrun, a new stream):
    // the fill average starts over, the learned clock error is kept.
    // A dropout does not change the device's clock, and the bridge refills
    // to its target: settled gains stay settled.
    void resync() {
        seeded_ = false;
        nearFor_ = farFor_ = 0.0;
    }
    // Forgets everything, including the learned clock error.
    void restart() {
        seeded_ = false;
        smoothed_ = c_.targetFrames;
        integral_ = 0.0;
        correction_ = 0.0;
        tracking_ = false;
        nearFor_ = farFor_ = 0.0;
    }

    double ratio() const { return 1.0 + correction_; }
    double correction() const { return correction_; }
    // The part of the correction that has settled: the clock error learned.
    double learnedDrift() const { return integral_; }
    double smoothedFill() const { return smoothed_; }

private:
    double clamp(double v) const { return v > c_.maxCorrection ? c_.maxCorrection : (v < -c_.maxCorrection ? -c_.maxCorrection : v); }

    DriftControllerConfig c_;
    bool seeded_ = false;
    double smoothed_ = 0.0;
    double integral_ = 0.0;
    double correction_ = 0.0;
    bool tracking_ = false;
    double nearFor_ = 0.0; // seconds the fill has been near its target
    double farFor_ = 0.0;  // seconds it has been far from it while tracking
};

} // namespace halvix::engine
