/*
 * Stands in for the audio engine and the publisher in tests: most calls are written as text into a
 * list the test can compare, and results, errors and callbacks are under the test's control. A
 * failure planted in advance is thrown by the matching operation, and asynchronous completions are
 * either answered at once or kept for the test to run later. When the publisher's log points at
 * the engine's call list, the calls of both land in one sequence.
 */
#pragma once
// A recording engine and publisher behind the channel plug-in's seams.
#include <map>
#include <string>
#include <vector>

#include "host/common/engine_api.h"
#include "host/common/publisher_api.h"

namespace halvix::testing {

// Floats print with six decimals, so 0.5 reads "0.500000" in an expected call; an absent value
// reads "-".
inline std::string opt(const std::optional<float>& v) { return v ? std::to_string(*v) : "-"; }
inline std::string opt(const std::optional<bool>& v) { return v ? (*v ? "true" : "false") : "-"; }
// The quotes keep an empty string ('') apart from an absent one (-).
inline std::string opt(const std::optional<std::string>& v) { return v ? "'" + *v + "'" : "-"; }
inline std::string opt(const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : "-"; }

class RecordingEngine : public AudioEngineApi, public MasterFeedSource {
public:
    std::vector<std::string> calls;
    // Consulted only by operations that call fail(); an entry under another name has no effect.
    std::map<std::string, HostError> failures; // operation name -> error thrown
    std::vector<InputDevice> inputs{{"default", "System Default Microphone", 0}, {"7", "USB Mic", 7}};
    std::vector<InputDevice> outputs{{"default", "System Default Output", 0}, {"3", "Speakers", 3}};
    std::optional<std::string> selectedInput;
    std::optional<std::string> selectedOutput{"default"};
    MicAuthorization auth = MicAuthorization::Authorized;
    // Set by requestMicAccess() and run by the test, which thereby plays the user's answer.
    std::function<void(bool)> pendingAccess;
    QueueDone pendingQueue;
    bool answerQueueAtOnce = true;              // else keep `pendingQueue`
    std::optional<HostError> queueOutcome;      // the error `done` reports
    std::optional<float> mic, playlist, master;

    // Throws a copy of the planted error and leaves the entry in place, so the operation keeps
    // failing on later calls.
    void fail(const std::string& op) {
        auto it = failures.find(op);
        if (it != failures.end()) throw it->second;
    }

    void start() override {
        // The call is recorded before fail() can throw, so a failing operation still shows up in
        // the list. The other operations keep this order too.
        calls.push_back("start");
        fail("start");
        // Reached only when start did not fail. The callbacks may be unset, and their order here
        // (devices, outputs, status) is the order tests expect to see as events.
        if (onDevices) onDevices(inputs, selectedInput);
        if (onOutputs) onOutputs(outputs, selectedOutput);
        if (onStatus) onStatus("Native mixer ready — enable microphone");
    }
    void armMic(const std::optional<std::string>& id) override {
        calls.push_back("armMic(" + opt(id) + ")");
        fail("armMic");
        // Without an id the engine settles on "7", the USB microphone in the default list, so a
        // test can tell a default arm from one with an id.
        selectedInput = id.value_or("7");
    }
    void tearDown() override {
        calls.push_back("tearDown");
        // Reports through the callbacks while tearing down, which shows whether they are still
        // connected at that point.
        if (onTracks) onTracks({});
        if (onStatus) onStatus("Engine stopped");
    }
    void setGains(std::optional<float> m, std::optional<float> p, std::optional<float> ms) override {
        calls.push_back("setGains(" + opt(m) + "," + opt(p) + "," + opt(ms) + ")");
        // An absent gain leaves the stored value alone, so a call with only a master gain changes
        // only `master`.
        if (m) mic = m;
        if (p) playlist = p;
        if (ms) master = ms;
    }
    void setMutes(std::optional<bool> m, std::optional<bool> p) override {
        calls.push_back("setMutes(" + opt(m) + "," + opt(p) + ")");
    }
    void setCues(std::optional<bool> m, std::optional<bool> p) override {
        calls.push_back("setCues(" + opt(m) + "," + opt(p) + ")");
    }
    std::vector<InputDevice> listInputDevices() override { calls.push_back("listInputDevices"); return inputs; }
    std::vector<InputDevice> listOutputDevices() override { calls.push_back("listOutputDevices"); return outputs; }
    void setInputDevice(const std::string& id) override {
        calls.push_back("setInputDevice('" + id + "')");
        fail("setInputDevice");
        selectedInput = id;
    }
    void setOutputDevice(const std::string& id) override {
        calls.push_back("setOutputDevice('" + id + "')");
        fail("setOutputDevice");
        selectedOutput = id;
    }
    void reloadDevices() override { calls.push_back("reloadDevices"); }
    void setMasterProcessing(const MasterProcessing& m) override {
        // Plain fields are wrapped in an optional to select the matching opt() overload, so they
        // print like optional arguments.
        calls.push_back("setMasterProcessing(" + opt(std::optional<bool>(m.limiter)) + "," +
                        opt(std::optional<float>(m.ceilingDbtp)) + ")");
    }
    void setVoiceChain(const VoiceChainSettings& v) override {
        calls.push_back("setVoiceChain(" + opt(std::optional<bool>(v.highPass)) + "," +
                        opt(std::optional<bool>(v.gate)) + "," + opt(std::optional<float>(v.gateThresholdDb)) + "," +
                        opt(std::optional<bool>(v.compressor)) + "," +
                        opt(std::optional<float>(v.compressorThresholdDb)) + "," +
                        opt(std::optional<float>(v.compressorRatio)) + ")");
    }
    std::optional<std::string> selectedDeviceId() const override { return selectedInput; }
    std::optional<std::string> selectedOutputDeviceId() const override { return selectedOutput; }
    void queueTrack(const std::string& id, const std::string& title, const std::string& url,
                    std::optional<std::int64_t> assetId, QueueDone done) override {
        calls.push_back("queueTrack('" + id + "','" + title + "','" + url + "'," + opt(assetId) + ")");
        // When this throws, `done` is neither called nor kept, so the caller has only the
        // exception to answer from.
        fail("queueTrack");
        if (answerQueueAtOnce) done(queueOutcome);
        else pendingQueue = std::move(done);
    }
    void play(const std::string& id) override {
        calls.push_back("play('" + id + "')");
        fail("play");
    }
    void pause(const std::string& id) override { calls.push_back("pause('" + id + "')"); }
    void removeTrack(const std::string& id) override { calls.push_back("removeTrack('" + id + "')"); }
    // Not recorded, so expected call lists never mention permission checks.
    MicAuthorization micAuthorization() override { return auth; }
    void requestMicAccess(std::function<void(bool)> done) override {
        calls.push_back("requestMicAccess");
        pendingAccess = std::move(done);
    }

    // MasterFeedSource: only identity matters here.
    std::shared_ptr<MasterFeed> subscribeMaster(std::int64_t capacityFrames) override {
        // A new feed on each call, and nothing is kept here, so unsubscribing has nothing to undo.
        return std::make_shared<MasterFeed>(capacityFrames, 48000.0);
    }
    void unsubscribeMaster(const std::shared_ptr<MasterFeed>&) override {}
};

// Keeps what it was asked to publish and completes either at once with `outcome` or when the test
// runs a stored completion. With no log set it still counts stops and collects addresses, keys and
// completions.
class RecordingPublisher : public WhipPublisherApi {
public:
    std::vector<std::string>* log = nullptr; // shared with the engine to see the order
    std::vector<std::string> urls;
    std::vector<std::string> keys;
    std::vector<Completion> completions;
    // Weak, so this double does not keep the engine alive; a test locks it to compare identity.
    std::weak_ptr<MasterFeedSource> engine;
    int stops = 0;
    bool completeAtOnce = true;            // else keep the completion
    std::optional<HostError> outcome;      // what an immediate completion reports

    void goLive(const std::string& url, Completion completion) override {
        urls.push_back(url);
        if (log) log->push_back("goLive('" + url + "')");
        if (completeAtOnce) completion(outcome);
        else completions.push_back(std::move(completion));
    }
    // With a stream key: logged as "key" only, never its value.
    void goLive(const std::string& url, const std::string& key, Completion completion) override {
        // An empty key counts as no key: the call goes to the other overload, which records the
        // address once and adds nothing to `keys`. The two lists therefore need not have the same
        // length.
        if (key.empty()) return goLive(url, std::move(completion));
        urls.push_back(url);
        keys.push_back(key);
        if (log) log->push_back("goLive('" + url + "',key)");
        if (completeAtOnce) completion(outcome);
        else completions.push_back(std::move(completion));
    }
    void stop() override {
        ++stops;
        if (log) log->push_back("stop");
    }
    void endEvent() override {
        if (log) log->push_back("endEvent");
    }
    void setAudioEngine(std::weak_ptr<MasterFeedSource> e) override { engine = std::move(e); }
};

} // namespace halvix::testing
