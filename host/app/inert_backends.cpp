/*
 * Answers every request with a failure at once: calls that carry a callback report through it
 * before returning, while arming, device selection and play throw the same HostError.
 */
#include "host/app/inert_backends.h"

namespace halvix {

namespace {
HostError unavailable() { return HostError("NativeAudio", 12, kEngineUnavailable); }
} // namespace

void InertAudioEngine::start() {
    // An unset listener is skipped; the status text follows both empty lists.
    if (onDevices) onDevices({}, std::nullopt);
    if (onOutputs) onOutputs({}, std::nullopt);
    if (onStatus) onStatus(kEngineUnavailable);
}

void InertAudioEngine::armMic(const std::optional<std::string>&) { throw unavailable(); }
void InertAudioEngine::setInputDevice(const std::string&) { throw unavailable(); }
void InertAudioEngine::setOutputDevice(const std::string&) { throw unavailable(); }

void InertAudioEngine::reloadDevices() {
    if (onDevices) onDevices({}, std::nullopt);
    if (onOutputs) onOutputs({}, std::nullopt);
    if (onStatus) onStatus(kEngineUnavailable);
}

void InertAudioEngine::queueTrack(const std::string&, const std::string&, const std::string&,
                                  std::optional<std::int64_t>, QueueDone done) {
    // Runs inside queueTrack, so the caller must not hold a non-recursive lock that done also
    // takes.
    done(unavailable());
}

void InertAudioEngine::play(const std::string&) { throw unavailable(); }

void InertWhipPublisher::goLive(const std::string&, Completion completion) {
    // Failed is announced before completion receives the error.
    if (onState) onState(PublishState::Failed);
    completion(HostError("WHIP", 1, kPublisherUnavailable));
}

} // namespace halvix
