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
// A fill that starts off its target (a new stream, a refill after a
// dropout) is a level to drain, not a clock error: learnt as one, a 5 ms
// offset at the start becomes some 500 ppm of "drift" that takes a minute
// to unlearn, the pitch swinging the while. So the first second after a
// (re)start only measures the level (the correction stays the clock error
// learned before), and the offset found is then drained on a ramp of its
// own: the set point starts where the fill is and glides to the target,
// and the ratio carries the glide's slope. The loop itself only sees what
// the fill does beyond that, which is the clock.
//
// Pure arithmetic: no clock of its own, no threads, no allocation.
#include <algorithm>
#include <cmath>

namespace halvix::engine {

struct DriftControllerConfig {
    double sampleRate = 48000.0;    // rate of the render clock
    double targetFrames = 1920.0;   // fill to hold (40 ms)
    double smoothingSeconds = 1.0;  // time constant of the fill average
    double proportional = 0.22;     // ratio change per second of fill error
    double integral = 0.015;        // ratio change per second per second of fill error
    double maxCorrection = 2e-3;    // the ratio stays within 1 ± this
    double integralBand = 0.02;     // seconds of fill error beyond which nothing is learned
    double integralClip = 0.003;    // ...and beyond which no more than this much is
    double trackingProportional = 0.02; // the gains once settled
    double trackingIntegral = 0.0002;
    // Once settled, a fill this far off its set point is a step (a clock
    // error the loop tracks moves it by microseconds a second): its new
    // level is measured and glided to at no more than trackingGlide
    // (25 ppm: 1.5 ms a minute) beyond the clock error learned.
    double stepBand = 0.0015;
    double stepRepeatSeconds = 30.0; // a second step the same way within this: acquiring again
    double trackingGlide = 25e-6;
    double settleBand = 0.002;    // seconds of fill error that count as near the target
    double settleSeconds = 8.0;   // that long near it: tracking...
    double switchBand = 0.0003;   // ...from a moment the fill is this close
    double settleDrift = 30e-6;   // ...and the clock error learned moved less than this over 8 s
    double unsettleBand = 0.008;  // this far off while tracking...
    double unsettleSeconds = 2.0; // ...for this long: acquiring again
    double levelSeconds = 5.0;    // time constant of the glide from a start's level to the target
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
            seeded_ = true;
            startMeasuring(fillFrames, 0.0);
        } else if (measuring_) {
            // The level after a (re)start: the plain mean over the first
            // smoothing period, every burst of it counted alike.
            measuredSum_ += fillFrames * dt;
            measuredFor_ += dt;
            smoothed_ = measuredSum_ / measuredFor_;
        }
        if (measuring_) {
            if (measuredFor_ < c_.smoothingSeconds) {
                correction_ = clamp(integral_);
                return ratio();
            }
            measuring_ = false;
            offset_ = std::clamp((smoothed_ - c_.targetFrames) / c_.sampleRate, -c_.integralBand, c_.integralBand);
        } else {
            const double a = c_.smoothingSeconds > 0 ? dt / (c_.smoothingSeconds + dt) : 1.0;
            smoothed_ += (fillFrames - smoothed_) * a;
        }
        // The glide: the set point's offset from the target decays, and the
        // ratio drains (or lets build up) what it gives up each cycle.
        double glide = 0.0;
        if (offset_ != 0.0) {
            // At most half the clamp, so that the loop keeps room to act;
            // once settled, slowly enough not to be heard.
            const double most = (tracking_ ? c_.trackingGlide : 0.5 * c_.maxCorrection) * dt;
            const double step =
                std::clamp(c_.levelSeconds > 0 ? offset_ * std::min(1.0, dt / c_.levelSeconds) : offset_, -most, most);
            offset_ -= step;
            glide = step / dt;
            if (std::abs(offset_) < 1e-6) offset_ = 0.0;
        }
        const double level = (smoothed_ - c_.targetFrames) / c_.sampleRate; // seconds off the target
        const double error = level - offset_;                               // seconds off the set point
        sinceStep_ += dt;
        if (tracking_ && std::abs(error) > c_.stepBand) {
            // The same way again soon after: the fill drifts, the clock
            // learned is off. That is for the acquiring gains to learn.
            const int sign = error > 0 ? 1 : -1;
            if (sign == stepSign_ && sinceStep_ < c_.stepRepeatSeconds) {
                tracking_ = false;
                nearFor_ = farFor_ = 0.0;
                stepSign_ = 0;
            }
        }
        if (tracking_ && std::abs(error) > c_.stepBand) {
            // Once settled, the fill that jumps is a device changing how it
            // hands over audio (PipeWire losing a few milliseconds upstream,
            // a new burst pattern), not its clock. Learnt, or corrected at
            // full gain, a 3 ms step swings the pitch by hundreds of ppm for
            // a minute: its level is measured afresh and glided to instead.
            steps_++;
            stepSign_ = error > 0 ? 1 : -1;
            sinceStep_ = 0.0;
            startMeasuring(fillFrames, dt);
            correction_ = clamp(integral_);
            return ratio();
        }
        if (tracking_) {
            // A late burst moves the average for a moment; only a fill that
            // stays off is a change the tracking gains are too slow for.
            farFor_ = std::abs(error) > c_.unsettleBand ? farFor_ + dt : 0.0;
            if (farFor_ >= c_.unsettleSeconds) {
                tracking_ = false;
                nearFor_ = farFor_ = 0.0;
            }
        } else {
            nearFor_ = std::abs(level) < c_.settleBand ? nearFor_ + dt : 0.0;
            // Switched where the fill is on its target, so that the ratio
            // hardly steps when the gains change (and nothing the larger
            // gain did is taken for a clock error).
            // And only once the clock error learned has stopped moving:
            // the tracking gains are too slow to learn the rest of it.
            perSecond_ += dt;
            if (perSecond_ >= 1.0) {
                perSecond_ -= 1.0;
                learnedAt_[learnedCount_++ % kLearnedSeconds] = integral_;
            }
            const bool learned = learnedCount_ >= kLearnedSeconds &&
                                 std::abs(integral_ - learnedAt_[learnedCount_ % kLearnedSeconds]) < c_.settleDrift;
            if (nearFor_ >= c_.settleSeconds && learned && std::abs(level) < c_.switchBand) tracking_ = true;
        }
        const double kp = tracking_ ? c_.trackingProportional : c_.proportional;
        const double ki = tracking_ ? c_.trackingIntegral : c_.integral;
        // A clock error moves the fill by a millisecond or so before it is
        // corrected; an error far beyond that is a stall or a burst, which
        // must not be learned as drift.
        // Within that, what is learnt from a fill more than a few ms off is
        // capped: PipeWire under load loses 10-15 ms upstream at once now
        // and then, which learnt in full turned into 1700 ppm of "drift".
        if (std::abs(error) < c_.integralBand)
            integral_ = clamp(integral_ + ki * std::clamp(error, -c_.integralClip, c_.integralClip) * dt);
        correction_ = clamp(kp * error + integral_ + glide);
        return ratio();
    }

    // Settled on the fill's target, acting with the tracking gains.
    bool tracking() const { return tracking_; }
    // Still measuring the level after a (re)start.
    bool measuring() const { return seeded_ && measuring_; }
    // Seconds of fill the set point is still off the target.
    double levelOffset() const { return offset_; }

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
        measuring_ = false;
        offset_ = 0.0;
        smoothed_ = c_.targetFrames;
        integral_ = 0.0;
        correction_ = 0.0;
        tracking_ = false;
        nearFor_ = farFor_ = 0.0;
        stepSign_ = 0;
        sinceStep_ = 1e9;
        learnedCount_ = 0;
        perSecond_ = 0.0;
    }

    double ratio() const { return 1.0 + correction_; }
    double correction() const { return correction_; }
    // The part of the correction that has settled: the clock error learned.
    double learnedDrift() const { return integral_; }
    double smoothedFill() const { return smoothed_; }

    // Steps of the fill measured afresh while tracking.
    int steps() const { return steps_; }

private:
    void startMeasuring(double fillFrames, double dt) {
        measuring_ = c_.smoothingSeconds > 0;
        measuredSum_ = fillFrames * dt;
        measuredFor_ = dt;
        smoothed_ = fillFrames;
        offset_ = 0.0;
    }
    double clamp(double v) const { return v > c_.maxCorrection ? c_.maxCorrection : (v < -c_.maxCorrection ? -c_.maxCorrection : v); }

    DriftControllerConfig c_;
    bool seeded_ = false;
    double smoothed_ = 0.0;
    double integral_ = 0.0;
    double correction_ = 0.0;
    bool tracking_ = false;
    bool measuring_ = false;   // the first smoothing period after a (re)start
    double measuredFor_ = 0.0; // seconds of it so far
    double measuredSum_ = 0.0; // fill × seconds over it
    double offset_ = 0.0;      // seconds the set point is off the target (the glide)
    int steps_ = 0;
    // The clock error learned, once a second over the last few seconds.
    static constexpr int kLearnedSeconds = 8;
    double learnedAt_[kLearnedSeconds] = {};
    int learnedCount_ = 0;
    double perSecond_ = 0.0;
    int stepSign_ = 0;       // which way the last step went
    double sinceStep_ = 1e9; // seconds since
    double nearFor_ = 0.0;   // seconds the fill has been near its target
    double farFor_ = 0.0;    // seconds it has been far from it while tracking
};

} // namespace halvix::engine
