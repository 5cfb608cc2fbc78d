/*
 * Runs listening sessions and speaker enrolment off the main thread. Calls on the main thread
 * leave a request under mutex_ and wake the worker, which loads the models, pulls blocks from a
 * source through the denoiser into the decoder, and posts results, errors and the closing statuses
 * back. Enrolment uses two further threads: a recorder gathers samples, which the main thread cuts
 * into one clip per script line, and an adapter turns the clips into a speaker's acoustic model.
 * mutex_ guards requests and the sources being read, enrolMutex_ the recording.
 */
#include "toolkit/speech/pocketsphinx_recognizer.h"

#include <malloc.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "toolkit/async/main_thread.h"
#include "toolkit/speech/denoiser.h"

namespace toolkit {
namespace {

// The same length as Denoiser::kFrame: a full block is one whole frame, while a shorter one passes
// the denoiser unchanged.
constexpr std::size_t kBlock = 320; // 20 ms at 16 kHz

std::exception_ptr failure(const std::string& message) {
    return std::make_exception_ptr(std::runtime_error(message));
}

} // namespace

PocketSphinxRecognizer::PocketSphinxRecognizer(SourceFactory sources, SourceProbe probe,
                                               speech::SphinxModelPaths paths)
    : sources_(std::move(sources)), probe_(std::move(probe)), paths_(std::move(paths)) {
    // Done before the worker exists, so the first session already knows which speaker's model is
    // wanted.
    setVoiceProfilesRoot(speech::VoiceProfiles::defaultRoot());
    // Started last, because workerLoop() uses the other members at once.
    worker_ = std::thread([this] { workerLoop(); });
}

std::unique_ptr<PocketSphinxRecognizer> PocketSphinxRecognizer::forMicFeed(std::shared_ptr<speech::MicFeed> feed) {
    return std::make_unique<PocketSphinxRecognizer>([feed] { return std::make_unique<speech::MicFeedSource>(feed); },
                                                    [feed](std::string& why) {
                                                        // Runs on the worker: a microphone armed a moment ago gets a
                                                        // little time for its first blocks to arrive.
                                                        const auto giveUp =
                                                            std::chrono::steady_clock::now() + std::chrono::seconds(2);
                                                        // Without a feed the loop is skipped and the probe
                                                        // reports a missing microphone at once.
                                                        while (feed) {
                                                            if (feed->delivering(std::chrono::seconds(2))) return true;
                                                            if (std::chrono::steady_clock::now() >= giveUp) break;
                                                            std::this_thread::sleep_for(std::chrono::milliseconds(50));
                                                        }
                                                        why = speech::MicFeedSource::kNoMicrophone;
                                                        return false;
                                                    });
}

// The three threads use this object's members, so each is joined before the members are destroyed.
// The recorder and the adapter go first, then the worker is told to quit.
PocketSphinxRecognizer::~PocketSphinxRecognizer() {
    stopRecording();
    adaptCancel_ = true;
    if (adapter_.joinable()) adapter_.join();
    {
        // quit_ changes under the mutex, so the worker cannot test it and then fall asleep just as
        // the wake-up passes. The Cancel makes a running session leave its loop at the next check
        // and discard what it heard.
        std::lock_guard lock(mutex_);
        quit_ = true;
        end_ = static_cast<int>(End::Cancel);
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
}

// ------------------------------------------------------------ enrolment

void PocketSphinxRecognizer::setVoiceProfilesRoot(const QString& root) {
    // The store is replaced first, then its current choice becomes the wanted model; no choice
    // gives an empty path, which stands for the stock model.
    profiles_ = std::make_unique<speech::VoiceProfiles>(root);
    const QString chosen = profiles_->selected();
    setVoiceModel(chosen.isEmpty() ? std::string() : profiles_->modelDir(chosen).toStdString());
}

bool PocketSphinxRecognizer::canEnrol() const { return speech::AdaptationTools{}.available(); }

QStringList PocketSphinxRecognizer::enrolmentScript() const {
    QStringList out;
    for (const auto& line : speech::enrolmentScript()) out.push_back(QString::fromStdString(line));
    return out;
}

// The returned future settles once the source is open or has failed to open; recording then goes
// on in the background until stopRecording(). Clips come about through markEnrolmentLine(), called
// while the recorder runs.
Future<void> PocketSphinxRecognizer::beginEnrolment() {
    if (listening_ || recording_)
        return Future<void>::failed(failure("error_busy: the microphone is in use for listening or enrolment"));
    // A recorder whose source failed to open has cleared recording_ but is still joinable.
    // Assigning a new thread over it would end the program, so it is joined here.
    stopRecording();
    {
        std::lock_guard lock(enrolMutex_);
        enrolAudio_.clear();
        enrolMark_ = 0;
        enrolClips_.clear();
    }
    SourceFactory factory;
    {
        // Copied under the lock, since setSourceFactory() may replace it, and called later without
        // the lock.
        std::lock_guard lock(mutex_);
        factory = sources_;
    }
    Promise<void> opened;
    recording_ = true;
    recorder_ = std::thread([this, factory, opened]() mutable {
        std::shared_ptr<speech::AudioSource> source;
        try {
            source = factory();
            source->open();
        } catch (const std::exception& e) {
            recording_ = false;
            const std::string why = std::string("error_audio_error: ") + e.what();
            postToMainThread(&context_, [opened, why]() mutable { opened.setException(failure(why)); });
            return;
        }
        {
            // Published so that stopRecording() can interrupt a read that is waiting for audio.
            std::lock_guard lock(mutex_);
            enrolSource_ = source;
        }
        postToMainThread(&context_, [opened]() mutable { opened.setValue(); });
        std::vector<std::int16_t> block(kBlock);
        // At most ten minutes: a script takes two or three.
        constexpr std::size_t kMaxSamples = 10 * 60 * 16000;
        while (recording_) {
            std::size_t n = 0;
            try {
                n = source->read(block.data(), block.size());
            } catch (const std::exception&) {
                break;
            }
            if (n == 0) break;
            // Taken after the read, so that marking a line does not wait for the microphone.
            std::lock_guard lock(enrolMutex_);
            // The limit is 9,600,000 samples, about 19 MB. Past it, blocks are still read but no
            // longer kept, so lines marked later get no audio.
            if (enrolAudio_.size() + n <= kMaxSamples)
                enrolAudio_.insert(enrolAudio_.end(), block.begin(), block.begin() + n);
        }
        std::lock_guard lock(mutex_);
        enrolSource_.reset();
    });
    return opened.future();
}

// Turns the audio since the previous mark into the clip for these words. With the mark at 32000
// and 80000 samples recorded, the clip is the last 48000 samples, three seconds.
void PocketSphinxRecognizer::markEnrolmentLine(const QString& words) {
    // The transcript as the dictionary spells it: lower case, letters and
    // spaces only.
    QString clean;
    // Apostrophes stay, digits and punctuation turn into spaces, and simplified() then joins the
    // gaps: "Don't stop, 2 GO!" becomes "don't stop go".
    for (const QChar c : words.toLower()) clean += c.isLetter() || c == QLatin1Char('\'') ? c : QLatin1Char(' ');
    clean = clean.simplified();
    std::lock_guard lock(enrolMutex_);
    const std::size_t end = enrolAudio_.size();
    if (!clean.isEmpty() && end > enrolMark_)
        enrolClips_.push_back({clean.toStdString(),
                               std::vector<std::int16_t>(enrolAudio_.begin() + enrolMark_, enrolAudio_.begin() + end)});
    // Moves on even when no clip was made, so audio belonging to an empty line does not end up in
    // the next one.
    enrolMark_ = end;
}

// The flag is cleared before the interrupt, so the recorder finds it false when its read returns.
// Calling this with no recorder running does nothing harmful: there is no source to interrupt and
// no thread to join.
void PocketSphinxRecognizer::stopRecording() {
    recording_ = false;
    {
        std::lock_guard lock(mutex_);
        if (enrolSource_) enrolSource_->interrupt();
    }
    // Joined outside the lock: the recorder takes mutex_ on its way out to drop enrolSource_, and
    // would otherwise deadlock with this thread.
    if (recorder_.joinable()) recorder_.join();
}

// Ends the recording, takes its clips and adapts a model to them on the adapter thread. The future
// yields the profile's id once the profile is saved, or an error if no line was recorded or the
// adaptation threw.
Future<QString> PocketSphinxRecognizer::finishEnrolment(const QString& speaker, EnrolmentProgress progress) {
    stopRecording();
    std::vector<speech::EnrolmentClip> clips;
    {
        std::lock_guard lock(enrolMutex_);
        clips = std::move(enrolClips_);
        enrolClips_.clear();
        enrolAudio_.clear();
        enrolMark_ = 0;
    }
    if (clips.empty()) return Future<QString>::failed(failure("error_enrolment: no line of the script was recorded"));
    // An adaptation still running from before is waited for here, which blocks the caller; a
    // joinable thread cannot be assigned over.
    if (adapter_.joinable()) adapter_.join();
    const QString id = speech::VoiceProfiles::idFor(speaker);
    const std::string modelDir = profiles_->modelDir(id).toStdString();
    const std::string cacheDir = profiles_->cacheDir().toStdString();
    Promise<QString> done;
    // Reset after the join. Done earlier, it could take back the cancellation of the previous run
    // while that was still going.
    adaptCancel_ = false;
    adapter_ = std::thread([this, clips = std::move(clips), modelDir, cacheDir, id, speaker, progress, done]() mutable {
        try {
            speech::adaptToSpeaker(
                paths_, clips, modelDir, cacheDir,
                [this, progress](double f, const std::string& step) {
                    postToMainThread(&context_, [progress, f, step = QString::fromStdString(step)] {
                        if (progress) progress(f, step);
                    });
                },
                &adaptCancel_);
            // profiles_ belongs to the main thread, so the profile is saved there, after the model
            // was built and before the caller learns its id.
            postToMainThread(&context_, [this, done, id, speaker]() mutable {
                profiles_->save(id, speaker);
                done.setValue(id);
            });
        } catch (const std::exception& e) {
            const std::string why = std::string("error_enrolment: ") + e.what();
            postToMainThread(&context_, [done, why]() mutable { done.setException(failure(why)); });
        }
    });
    return done.future();
}

// Does not wait for a running adaptation, only asks it to stop. The thread is joined by the next
// finishEnrolment() that has clips, or by the destructor.
void PocketSphinxRecognizer::cancelEnrolment() {
    stopRecording();
    adaptCancel_ = true;
    std::lock_guard lock(enrolMutex_);
    enrolClips_.clear();
    enrolAudio_.clear();
    enrolMark_ = 0;
}

QList<VoiceProfile> PocketSphinxRecognizer::voiceProfiles() const { return profiles_->list(); }
QString PocketSphinxRecognizer::voiceProfile() const { return profiles_->selected(); }

void PocketSphinxRecognizer::useVoiceProfile(const QString& id) {
    profiles_->select(id);
    // Asked again instead of using id: what the store now reports as selected decides which model
    // is loaded.
    const QString chosen = profiles_->selected();
    setVoiceModel(chosen.isEmpty() ? std::string() : profiles_->modelDir(chosen).toStdString());
}

void PocketSphinxRecognizer::setSourceFactory(SourceFactory sources) {
    std::lock_guard lock(mutex_);
    sources_ = std::move(sources);
}

void PocketSphinxRecognizer::setKeepModelsFor(std::chrono::milliseconds period) {
    {
        std::lock_guard lock(mutex_);
        keepModelsFor_ = period;
    }
    // The worker may be sleeping until the old deadline and has to work out the new one.
    wake_.notify_all();
}

// A model file that is missing makes the future fail, whereas a probe that says no makes it yield
// false. In both cases available_ stays or becomes false and listen() refuses to start.
Future<bool> PocketSphinxRecognizer::initialize(ErrorCallback onError, StatusCallback onStatus) {
    onError_ = std::move(onError);
    onStatus_ = std::move(onStatus);
    Promise<bool> promise;
    {
        std::lock_guard lock(mutex_);
        initRequest_ = [this, promise]() mutable {
            // Worker thread: the models must be there (they load when the
            // first session starts), then ask whether capture works.
            try {
                speech::SphinxDecoder::checkFiles(paths_);
            } catch (const std::exception& e) {
                const std::string why = e.what();
                postToMainThread(&context_, [this, promise, why]() mutable {
                    available_ = false;
                    promise.setException(failure(why));
                });
                return;
            }
            std::string why;
            SourceProbe probe;
            {
                // Copied so that the probe runs without the lock: the one for a microphone feed
                // may wait two seconds, during which the main thread still needs mutex_.
                std::lock_guard lock(mutex_);
                probe = probe_;
            }
            // No probe counts as capture being possible.
            const bool ok = !probe || probe(why);
            postToMainThread(&context_, [this, promise, ok]() mutable {
                available_ = ok;
                promise.setValue(ok);
            });
        };
    }
    wake_.notify_all();
    return promise.future();
}

// Hands a session to the worker and returns at once. The future settles when the source is open,
// which on a first session comes after loading the models. listening_ is set here, not by the
// worker, so a second call is refused even before the worker wakes.
Future<void> PocketSphinxRecognizer::listen(const SpeechListenOptions& options, ResultCallback onResult) {
    if (!available_) return Future<void>::failed(failure("error_not_initialized: speech recognition is not ready"));
    if (listening_) return Future<void>::failed(failure("error_busy: a listening session is already running"));
    auto session = std::make_unique<Session>();
    session->options = options;
    session->onResult = std::move(onResult);
    auto started = session->started.future();
    listening_ = true;
    {
        std::lock_guard lock(mutex_);
        // Reset together with queuing the session, so an end request left from the previous
        // session does not stop this one.
        end_ = static_cast<int>(End::None);
        pending_ = std::move(session);
    }
    wake_.notify_all();
    return started;
}

// The promise waits in endWaiters_ until finishOnMain(), which is posted after the session's last
// results. With no session running there is nothing to wait for.
Future<void> PocketSphinxRecognizer::stop() {
    if (!listening_) return Future<void>::ready({});
    Promise<void> p;
    endWaiters_.push_back(p);
    requestEnd(End::Stop);
    return p.future();
}

Future<void> PocketSphinxRecognizer::cancel() {
    if (!listening_) return Future<void>::ready({});
    Promise<void> p;
    endWaiters_.push_back(p);
    requestEnd(End::Cancel);
    return p.future();
}

// Cancel overrides Stop, but Stop replaces only None. Stop followed by Cancel ends as Cancel, and
// Cancel followed by Stop stays Cancel, so a cancelled session does not deliver its remaining
// words after all.
void PocketSphinxRecognizer::requestEnd(End how) {
    if (how == End::Cancel) {
        end_ = static_cast<int>(End::Cancel);
    } else {
        int expected = static_cast<int>(End::None);
        end_.compare_exchange_strong(expected, static_cast<int>(how));
    }
    // A read waiting on a stalled source would otherwise hold the worker.
    std::lock_guard lock(mutex_);
    if (activeSource_) activeSource_->interrupt();
}

void PocketSphinxRecognizer::finishOnMain() {
    // Cleared before the callbacks run, so that one of them may call listen() again.
    listening_ = false;
    // Moved to a local first: a continuation that calls stop() or cancel() adds to endWaiters_ and
    // must not change the list being walked.
    auto waiters = std::move(endWaiters_);
    endWaiters_.clear();
    if (onStatus_) onStatus_(speech_status::notListening);
    if (onStatus_) onStatus_(speech_status::done);
    for (auto& w : waiters) w.setValue();
}

// Sleeps until there is a request, a quit, or models to free. Requests are taken out under the
// lock but carried out without it, because listen() and requestEnd() need mutex_ on the main
// thread while a session runs.
void PocketSphinxRecognizer::workerLoop() {
    auto lastSession = std::chrono::steady_clock::now();
    for (;;) {
        std::unique_ptr<Session> session;
        std::function<void()> init;
        bool quiet = false; // the models outlived their keep period
        {
            std::unique_lock lock(mutex_);
            while (!quit_ && !pending_ && !initRequest_) {
                // Without a decoder there is nothing to free, so the wait needs no deadline.
                if (!decoder_) {
                    wake_.wait(lock);
                    continue;
                }
                // Recomputed on every wake: the period may have changed.
                const auto freeAt = lastSession + keepModelsFor_;
                // With a period of five minutes and a session that ended at 10:00, the models go
                // at 10:05. If the period is cut to one minute at 10:03, the deadline of 10:01 has
                // passed and they go at once.
                if (std::chrono::steady_clock::now() >= freeAt) {
                    quiet = true;
                    break;
                }
                wake_.wait_until(lock, freeAt);
            }
            if (quit_) return;
            if (!quiet) {
                init = std::move(initRequest_);
                // A moved-from std::function has an unspecified value; without this the loop could
                // take the old request for a new one.
                initRequest_ = nullptr;
                session = std::move(pending_);
            }
        }
        if (quiet) freeModels();
        if (init) init();
        if (session) {
            runSession(*session);
            // The quiet time counts from the end of a session, so a long one does not use up the
            // keep period.
            lastSession = std::chrono::steady_clock::now();
        }
    }
}

bool PocketSphinxRecognizer::loadModels(Session& s) {
    std::string voiceModel;
    {
        std::lock_guard lock(mutex_);
        voiceModel = voiceModel_;
    }
    if (!voiceModel.empty()) {
        // A speaker's own model; one that does not load leaves the stock one.
        try {
            auto paths = paths_;
            // Only the acoustic model is swapped; the other paths stay those of the stock setup.
            paths.acousticModel = voiceModel;
            decoder_ = std::make_unique<speech::SphinxDecoder>(paths);
            loadedVoiceModel_ = voiceModel;
            modelsLoaded_ = true;
            return true;
        } catch (const std::exception&) {}
    }
    try {
        decoder_ = std::make_unique<speech::SphinxDecoder>(paths_);
        // The "!" records which voice model failed. If "/v/a" did not load, this holds "!/v/a",
        // and runSession() sees that "/v/a" has been tried and keeps the stock decoder instead of
        // reloading at each session. Choosing another model breaks the match and causes a reload.
        loadedVoiceModel_ = voiceModel.empty() ? std::string() : "!" + voiceModel;
    } catch (const std::exception& e) {
        // The files were there at initialize() but do not load: no later
        // session would fare better.
        const SpeechError error{QStringLiteral("error_recognizer_unavailable: ") + QString::fromUtf8(e.what()), true};
        // With available_ cleared, listen() refuses further sessions until initialize() succeeds
        // again.
        postToMainThread(&context_, [this, p = s.started, error]() mutable {
            listening_ = false;
            available_ = false;
            if (onError_) onError_(error);
            p.setException(failure(error.message.toStdString()));
        });
        return false;
    }
    modelsLoaded_ = true;
    return true;
}

// Leaves denoiser_ alone, so its noise estimate outlives the models.
void PocketSphinxRecognizer::freeModels() {
    decoder_.reset();
    // The decoder's many small blocks go back to malloc's free lists, not to
    // the system: trimming makes the memory really leave the process.
    ::malloc_trim(0);
    modelsLoaded_ = false;
}

// Records the wish and nothing more: the worker compares it with the loaded model when a session
// starts, so a running session keeps its model.
void PocketSphinxRecognizer::setVoiceModel(const std::string& acousticModelDir) {
    std::lock_guard lock(mutex_);
    voiceModel_ = acousticModelDir;
}

// Carries one session from loading the models to the closing statuses, on the worker. If the
// models or the source fail, it settles the started promise with an error and returns before the
// listening status is sent.
void PocketSphinxRecognizer::runSession(Session& s) {
    {
        std::lock_guard lock(mutex_);
        // Another speaker's model was chosen: the next session loads it.
        if (decoder_ && voiceModel_ != loadedVoiceModel_ && "!" + voiceModel_ != loadedVoiceModel_)
            decoderStale_ = true;
    }
    // The old decoder is freed before the new one is loaded, so the two are not in memory
    // together.
    if (decoderStale_) {
        freeModels();
        decoderStale_ = false;
    }
    if (!decoder_ && !loadModels(s)) return;
    // Shared with activeSource_, through which requestEnd() interrupts a read from the main
    // thread.
    std::shared_ptr<speech::AudioSource> source;
    std::string openError;
    try {
        SourceFactory factory;
        {
            std::lock_guard lock(mutex_);
            factory = sources_;
        }
        source = factory();
        source->open();
        std::lock_guard lock(mutex_);
        activeSource_ = source;
    } catch (const std::exception& e) {
        openError = e.what();
    }
    if (!openError.empty()) {
        postToMainThread(&context_, [this, p = s.started, openError]() mutable {
            listening_ = false;
            p.setException(failure("error_audio_error: " + openError));
        });
        return;
    }

    postToMainThread(&context_, [this, p = s.started]() mutable {
        p.setValue();
        if (onStatus_) onStatus_(speech_status::listening);
    });

    // The callback and the result are copied into each posted call, since the session may be gone
    // by the time the main thread runs it. Partial results are dropped here if the options do not
    // ask for them.
    auto deliver = [this, &s](const std::vector<speech::DecoderEvent>& events) {
        for (const auto& e : events) {
            if (!e.final && !s.options.partialResults) continue;
            SpeechResult r{QString::fromStdString(e.text), e.final, e.streamMs, {}, e.confidence, e.decodeMs};
            for (const auto& a : e.alternatives) r.alternatives.push_back(QString::fromStdString(a));
            postToMainThread(&context_, [cb = s.onResult, r] {
                if (cb) cb(r);
            });
        }
    };

    auto& dec = *decoder_;
    dec.beginSession();
    if (!denoiser_) denoiser_ = std::make_unique<speech::Denoiser>();
    auto& denoiser = *denoiser_;
    std::vector<std::int16_t> block(kBlock);
    std::vector<speech::DecoderEvent> events;
    bool heardWords = false;
    std::optional<SpeechError> error;
    End how = End::None;
    for (;;) {
        how = static_cast<End>(end_.load());
        if (how != End::None) break;
        std::size_t n = 0;
        try {
            n = source->read(block.data(), block.size());
        } catch (const std::exception& e) {
            error = SpeechError{QStringLiteral("error_audio_error: ") + QString::fromUtf8(e.what()), true};
            break;
        }
        if (n == 0) { // the source ended, or a stop/cancel interrupted the read
            // Read again to tell the two cases apart: None means that the source ran out, Stop or
            // Cancel that the read was interrupted.
            how = static_cast<End>(end_.load());
            break;
        }
        events.clear();
        // Works in place and has to come before feed(), which then sees the cleaned samples.
        denoiser.process(block.data(), n);
        dec.feed(block.data(), n, events);
        // Counts events that deliver() filters out as well, so a session without partial results
        // is not taken for a silent one.
        heardWords = heardWords || !events.empty();
        deliver(events);
        const auto now = dec.streamMs();
        // The session limit holds whatever is heard: continuous speech or
        // music never ends an utterance and must not keep a session alive.
        if (now >= s.options.listenForMs) break;
        if (dec.inSpeech()) continue;
        // With pauseForMs at 3000 and the last speech at 4200, the session ends once the stream
        // reaches 7200. Time is that of the decoder's stream, not of the clock.
        if (now - dec.lastSpeechMs() >= s.options.pauseForMs) break;
    }
    {
        // Withdrawn under the lock, so requestEnd() either interrupts a source that still exists
        // or finds none. The source is then released before the last decoding, so capture does not
        // stay open during it.
        std::lock_guard lock(mutex_);
        activeSource_.reset();
    }
    source.reset();
    events.clear();
    // A cancelled or failed session throws away the unfinished utterance. A stop, a limit, a pause
    // or the end of the source still decodes it and delivers what comes out.
    if (how == End::Cancel || error) {
        dec.discard();
    } else {
        dec.finish(events);
        heardWords = heardWords || !events.empty();
        deliver(events);
    }
    // Silence is an error only for a session that ended by itself; after a stop or cancel the
    // caller asked for the end.
    if (!error && !heardWords && how == End::None)
        error = SpeechError{QStringLiteral("error_speech_timeout"), false};
    if (error) {
        postToMainThread(&context_, [this, e = *error] {
            if (onError_) onError_(e);
        });
    }
    // Posted last, behind the results and a possible error, so the closing statuses follow them.
    postToMainThread(&context_, [this] { finishOnMain(); });
}

} // namespace toolkit
