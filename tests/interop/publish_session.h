#pragma once
// One broadcast session of the real publisher into a receiver: go live,
// stay on air, stop (the DELETE answered), then ask the receiver what it got.
#include <optional>
#include <string>
#include <vector>

#include "host/publisher/native_whip_publisher.h"
#include "tests/interop/receivers.h"
#include "tests/publisher/tone_mix.h"

namespace halvix::interop {

// The tones every interop session sends: one per channel.
inline constexpr double kLeftTone = 880.0;
inline constexpr double kRightTone = 660.0;

struct PublishedSession {
    bool live = false;                // go-live completed without an error
    std::string error;                // its error otherwise
    std::string resource;             // the WHIP session resource
    std::string offer;                // not used by every receiver
    double goLiveMs = 0;              // go-live to its completion
    std::vector<std::string> notes;   // what the publisher told the operator
    std::vector<StreamHealth> health; // its health reports while on air
    SessionResult result;             // what the receiver got
};

PublishedSession publishOnce(Receiver& receiver, const PublisherSettings& settings, int onAirMs);

} // namespace halvix::interop
