#pragma once
// The speech recognizer on PocketSphinx. One worker thread owns the decoder
// and runs one session at a time: it reads 20 ms blocks from the audio
// source, decodes them and posts results and statuses to the main thread.
//
// The models are most of the program's memory, and most operators never
// speak a reference: the worker loads them when the first session starts,
// keeps them (with their adaptation to the voice and room) while sessions
// follow one another, and frees them after a quiet period without one.
#include <QObject>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "toolkit/speech/audio_source.h"
#include "toolkit/speech/denoiser.h"
#include "toolkit/speech/mic_feed.h"
#include "toolkit/speech/speaker_adaptation.h"
#include "toolkit/speech/speech_recognizer.h"
#include "toolkit/speech/sphinx_decoder.h"
#include "toolkit/speech/voice_profiles.h"

namespace toolkit {

class PocketSphinxRecognizer final : public SpeechRecognizer {
public:
    // Makes the audio source for each session (the microphone by default).
    using SourceFactory = std::function<std::unique_ptr<speech::AudioSource>()>;
    // Whether capture is possible before a session starts; empty = assume so.
    using SourceProbe = std::function<bool(std::string& why)>;

    PocketSphinxRecognizer(SourceFactory sources, SourceProbe probe,
                           speech::SphinxModelPaths paths = speech::SphinxModelPaths::defaults());
    // The microphone selected on the desk, as the audio engine hands it out
    // (dry: before fader and mute). Unavailable while no audio arrives.
    static std::unique_ptr<PocketSphinxRecognizer> forMicFeed(std::shared_ptr<speech::MicFeed> feed);
    ~PocketSphinxRecognizer() override;

    Future<bool> initialize(ErrorCallback onError, StatusCallback onStatus) override;
    Future<void> listen(const SpeechListenOptions& options, ResultCallback onResult) override;
    Future<void> stop() override;
    Future<void> cancel() override;
    bool isListening() const override { return listening_; }
    bool isAvailable() const override { return available_; }
    bool needsWarmUp() const override { return !modelsLoaded_; }

    // Speaker enrolment: recorded from the same source as sessions, adapted
    // with sphinxtrain (speaker_adaptation.h), kept in `voiceProfilesRoot`
    // (VoiceProfiles::defaultRoot() unless set).
    bool canEnrol() const override;
    QStringList enrolmentScript() const override;
    Future<void> beginEnrolment() override;
    void markEnrolmentLine(const QString& words) override;
    Future<QString> finishEnrolment(const QString& speaker, EnrolmentProgress progress) override;
    void cancelEnrolment() override;
    QList<VoiceProfile> voiceProfiles() const override;
    QString voiceProfile() const override;
    void useVoiceProfile(const QString& id) override;
    void setVoiceProfilesRoot(const QString& root);

    // Replaces the source factory for later sessions (e.g. another microphone).
    void setSourceFactory(SourceFactory sources);
    // The acoustic model adapted to one speaker (a folder written by
    // adaptToSpeaker), or empty for the stock model; the next session uses
    // it. A model that does not load leaves the stock one in use.
    void setVoiceModel(const std::string& acousticModelDir);

    // How long the models stay loaded after a session ends, when no other
    // starts. Takes effect at once (the quiet time so far counts).
    static constexpr std::chrono::milliseconds kDefaultKeepModelsFor = std::chrono::minutes(5);
    void setKeepModelsFor(std::chrono::milliseconds period);
    // Whether the models are in memory now (any thread).
    bool modelsLoaded() const { return modelsLoaded_; }

private:
    enum class End { None, Stop, Cancel };
    struct Session {
        SpeechListenOptions options;
        ResultCallback onResult;
        Promise<void> started;
    };

    void workerLoop();
    bool loadModels(Session& s); // worker: false when the session cannot start
    void freeModels();           // worker
    void runSession(Session& s);
    void finishOnMain(); // a session ended: statuses, waiting stop()/cancel()
    void stopRecording();
    void requestEnd(End how);

    QObject context_; // queued calls die with it
    SourceFactory sources_;
    SourceProbe probe_;
    speech::SphinxModelPaths paths_;
    ErrorCallback onError_;
    StatusCallback onStatus_;

    // Main thread only.
    bool available_ = false;
    bool listening_ = false;
    std::optional<Future<bool>> init_;
    std::vector<Promise<void>> endWaiters_;

    // Shared with the worker.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::unique_ptr<Session> pending_;
    std::shared_ptr<speech::AudioSource> activeSource_; // while a session reads it
    std::function<void()> initRequest_;
    std::atomic<int> end_{0};
    bool quit_ = false;
    std::chrono::milliseconds keepModelsFor_ = kDefaultKeepModelsFor;
    std::string voiceModel_;                         // under mutex_: the model wanted
    std::string loadedVoiceModel_;                   // worker: the one decoder_ has ("!" + the one that failed)
    bool decoderStale_ = false;                      // worker
    std::unique_ptr<speech::SphinxDecoder> decoder_; // worker only, between load and free
    std::unique_ptr<speech::Denoiser> denoiser_;     // worker only
    std::atomic<bool> modelsLoaded_{false};          // decoder_ is there

    // Enrolment.
    std::unique_ptr<speech::VoiceProfiles> profiles_; // main thread
    std::thread recorder_;
    std::atomic<bool> recording_{false};
    std::mutex enrolMutex_; // guards the three below
    std::vector<std::int16_t> enrolAudio_;
    std::size_t enrolMark_ = 0;
    std::vector<speech::EnrolmentClip> enrolClips_;
    std::shared_ptr<speech::AudioSource> enrolSource_; // under mutex_
    std::thread adapter_;
    std::atomic<bool> adaptCancel_{false};

    std::thread worker_;
};

} // namespace toolkit
