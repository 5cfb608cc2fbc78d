#pragma once
// Dead air: listeners hear nothing while the console is on air. The engine
// reports what it sees a few times a second (nothing audible sent, an open
// microphone delivering no audio, the audio server gone); this rule decides
// when that has lasted long enough to warn, and when the warning clears.
#include <QString>
#include <QtGlobal>

#include <limits>

namespace studio {

struct DeadAirFacts {
    bool live = false;       // the console is on air
    bool sentQuiet = false;  // nothing above -50 dBFS went out in the last report's period
    bool micStarved = false; // the open microphone delivered no audio at all
    bool serverLost = false; // no audio server
};

enum class DeadAir { None, Silence, MicSilent, ServerLost };

class DeadAirWatch {
public:
    // How long silence (a setting) and a dead open microphone must last.
    qint64 quietMs = 5000;
    qint64 micMs = 2000;

    // The state at `nowMs` (any steady clock) given the latest facts. A
    // lost server warns at once; the others once they have lasted; every
    // warning clears as soon as its cause is gone.
    DeadAir update(qint64 nowMs, const DeadAirFacts& facts) {
        if (!facts.live) {
            quietSince_ = starvedSince_ = kNever;
            return state_ = DeadAir::None;
        }
        track(quietSince_, facts.sentQuiet, nowMs);
        track(starvedSince_, facts.micStarved, nowMs);
        if (facts.serverLost) return state_ = DeadAir::ServerLost;
        if (starvedSince_ != kNever && nowMs - starvedSince_ >= micMs) return state_ = DeadAir::MicSilent;
        if (quietSince_ != kNever && nowMs - quietSince_ >= quietMs) return state_ = DeadAir::Silence;
        return state_ = DeadAir::None;
    }
    DeadAir state() const { return state_; }

private:
    // Since when each cause has held; kNever while it does not. (Plain
    // values: GCC 12 wrongly warns an optional here may be uninitialized.)
    static constexpr qint64 kNever = std::numeric_limits<qint64>::min();
    static void track(qint64& since, bool now, qint64 nowMs) {
        if (!now) since = kNever;
        else if (since == kNever) since = nowMs;
    }
    qint64 quietSince_ = kNever, starvedSince_ = kNever;
    DeadAir state_ = DeadAir::None;
};

// What the broadcast line says while the warning stands ("" for none).
inline QString deadAirText(DeadAir state, qint64 quietMs) {
    switch (state) {
    case DeadAir::None:
        return {};
    case DeadAir::Silence:
        return QStringLiteral("Dead air \u2014 nothing audible has gone out for %1 s. Check the mic and the playlist.")
            .arg(quietMs / 1000.0, 0, 'g', 3);
    case DeadAir::MicSilent:
        return QStringLiteral("Dead air \u2014 the microphone is open but delivers no audio. Check its cable, or pick "
                              "it again in SOURCE.");
    case DeadAir::ServerLost:
        return QStringLiteral("Dead air \u2014 the audio server is lost; listeners hear silence until it is back.");
    }
    return {};
}

} // namespace studio
