// The playlist: queuing local and remote tracks, one player node per track
// on the playlist mixer, play, pause and removal, and the track list the UI
// shows.
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QObject>
#include <QPointer>
#include <QString>

#include "host/engine/engine_internal.h"
#include "host/engine/native_audio_engine.h"
#include "host/engine/rules/track_files.h"
#include "host/engine/track_download.h"
#include "toolkit/async/main_thread.h"

namespace halvix {

using engine::graph::PlayerNode;

// The list comes from trackMeta_, which finishQueue() fills last, so a remote track does not
// appear in it while its file is still downloading.
std::vector<TrackState> NativeAudioEngine::tracks() const {
    std::vector<TrackState> list;
    for (const auto& [id, t] : trackMeta_) list.push_back(t);
    return list;
}

// Holds a path only for downloaded tracks; a local track and an unknown id both give nullopt.
std::optional<std::string> NativeAudioEngine::tempFileOf(const std::string& trackId) const {
    auto it = tempFiles_.find(trackId);
    if (it == tempFiles_.end()) return std::nullopt;
    return it->second;
}

std::shared_ptr<PlayerNode> NativeAudioEngine::playerNodeOf(const std::string& trackId) const {
    auto it = playerNodes_.find(trackId);
    return it == playerNodes_.end() ? nullptr : it->second;
}

void NativeAudioEngine::emitTracks() {
    if (onTracks) onTracks(tracks());
}

void NativeAudioEngine::answer(QueueDone done, std::optional<HostError> error) {
    if (!done) return;
    // Queued behind any report raised while queuing, so the caller sees
    // the track list before the answer.
    toolkit::postToMainThread(context_.data(), [done = std::move(done), error = std::move(error)] { done(error); });
}

// Takes over the id completely: a pending download under it is cancelled and its caller answered,
// and a loaded track is removed before the new one starts. Local files finish within this call,
// remote ones later through startDownload(). Errors reach the caller through `done`, not as a
// HostError thrown from here.
void NativeAudioEngine::queueTrack(const std::string& id, const std::string& title, const std::string& url,
                                   std::optional<std::int64_t> assetId, QueueDone done) {
    try {
        if (!sessionReady_) start();
        attachNodesIfNeeded();
        cancelDownload(id, "The track was queued again before its download finished");
        if (playerNodes_.count(id)) removeTrack(id);
        if (engine::isRemoteTrackUrl(url)) {
            startDownload(id, title, url, assetId, std::move(done));
            return;
        }
        finishQueue(id, title, assetId, url, std::nullopt, std::move(done));
    } catch (const HostError& e) {
        answer(std::move(done), e);
    }
}

void NativeAudioEngine::startDownload(const std::string& id, const std::string& title, const std::string& url,
                                      std::optional<std::int64_t> assetId, QueueDone done) {
    const QString target = QDir(QDir::tempPath()).filePath(QString::fromStdString(engine::trackTempFileName(id, url)));
    if (!network_) network_ = new QNetworkAccessManager(context_.data());
    std::weak_ptr<NativeAudioEngine> weak = weak_from_this();
    // Holds the engine weakly, so a download that outlives it ends without touching it.
    auto finished = [weak, id](engine::TrackDownload::Result result) {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->downloads_.find(id);
        if (it == self->downloads_.end()) return; // cancel() cuts the answer off, so this is a guard only
        std::unique_ptr<PendingDownload> d = std::move(it->second);
        // The entry must be gone before finishQueue(): that may call removeTrack() and so
        // cancelDownload(), which would find an emptied entry here and dereference it. `d` keeps
        // the download object alive until this callback returns.
        self->downloads_.erase(it);
        if (result.error) {
            self->answer(std::move(d->done), std::move(result.error));
            return;
        }
        self->finishQueue(id, d->title, d->assetId, *result.path, result.path, std::move(d->done));
    };
    auto pending = std::make_unique<PendingDownload>();
    try {
        pending->download = engine::TrackDownload::start(*network_, url, target, std::move(finished));
    } catch (const HostError& e) {
        answer(std::move(done), e);
        return;
    }
    pending->title = title;
    pending->assetId = assetId;
    // `done` moves in only after start() has succeeded, because the catch above still needs it to
    // report a failure.
    pending->done = std::move(done);
    downloads_[id] = std::move(pending);
}

// Erases the entry first, then answers the waiting caller with error 4, so each queued request
// still gets its answer. An id with no pending download is left alone, which lets queueTrack() and
// removeTrack() call this unconditionally.
void NativeAudioEngine::cancelDownload(const std::string& id, const std::string& why) {
    auto it = downloads_.find(id);
    if (it == downloads_.end()) return;
    std::unique_ptr<PendingDownload> d = std::move(it->second);
    downloads_.erase(it);
    d->download->cancel();
    answer(std::move(d->done), audioError(4, why));
}

// Shared last step for local and downloaded files. The file is probed before a node exists, so an
// unreadable one leaves no half-built track in the maps.
void NativeAudioEngine::finishQueue(const std::string& id, const std::string& title,
                                    std::optional<std::int64_t> assetId, const std::string& path,
                                    std::optional<std::string> tempFile, QueueDone done) {
    try {
        if (playerNodes_.count(id)) removeTrack(id);
        engine::AudioFileInfo info = engine::probeAudioFile(path);
        auto node = std::make_shared<PlayerNode>();
        graph_->attach(node);
        // The graph uses the channel count of this format, so a mono file gets a mono buffer;
        // rendering stays at the graph's own rate. Without a connection the node is in no render
        // plan and is not pulled.
        if (micWired_) graph_->connect(node, playlistMixer_, engine::StreamFormat{info.sampleRate, info.channels});
        playerNodes_[id] = node;
        playerFiles_[id] = info;
        if (tempFile) tempFiles_[id] = *tempFile;
        trackMeta_[id] = TrackState{id, title, assetId, true, false, 0.0, info.duration()};
        emitTracks();
        answer(std::move(done), std::nullopt);
    } catch (const HostError& e) {
        // A downloaded file that is not playable goes at once.
        if (tempFile) QFile::remove(QString::fromStdString(*tempFile));
        answer(std::move(done), e);
    }
}

// Starts over with a fresh source each time: stop() drops the old one, so a paused track is not
// resumed from where it was.
void NativeAudioEngine::play(const std::string& trackId) {
    auto node = playerNodes_.find(trackId);
    auto file = playerFiles_.find(trackId);
    if (node == playerNodes_.end() || file == playerFiles_.end()) throw audioError(1, "Track not found");
    node->second->stop();
    std::weak_ptr<NativeAudioEngine> weak = weak_from_this();
    QPointer<QObject> context = context_;
    auto source = std::make_shared<engine::DecodedFileSource>(file->second, 0, engine::kGraphSampleRate);
    // The completion can run on the graph's service thread, or inside stop() on the caller's. It
    // therefore only posts, and trackMeta_ is changed on the main thread, if the engine still
    // exists by then.
    node->second->scheduleSource(source, [weak, context, trackId] {
        toolkit::postToMainThread(context.data(), [weak, trackId] {
            auto self = weak.lock();
            if (!self) return;
            if (auto t = self->trackMeta_.find(trackId); t != self->trackMeta_.end()) t->second.playing = false;
            self->emitTracks();
        });
    });
    node->second->play();
    if (auto t = trackMeta_.find(trackId); t != trackMeta_.end()) t->second.playing = true;
    emitTracks();
    // The node keeps its playing state while the graph is stopped, and its source is first pulled
    // once rendering starts.
    if (!graph_->isRunning()) status("The track plays once the microphone is enabled");
}

void NativeAudioEngine::pause(const std::string& trackId) {
    if (auto node = playerNodes_.find(trackId); node != playerNodes_.end()) node->second->pause();
    if (auto t = trackMeta_.find(trackId); t != trackMeta_.end()) t->second.playing = false;
    emitTracks();
}

void NativeAudioEngine::removeTrack(const std::string& trackId) {
    cancelDownload(trackId, "The track was removed before its download finished");
    if (auto node = playerNodes_.find(trackId); node != playerNodes_.end()) {
        auto keep = node->second;
        playerNodes_.erase(node);
        // stop() has to come before detach(): detach() clears the node's graph pointer, and
        // without it stop() would release the source at once while the render thread may still be
        // pulling from it.
        keep->stop();
        graph_->detach(keep);
    }
    playerFiles_.erase(trackId);
    trackMeta_.erase(trackId);
    // Only downloads are listed in tempFiles_, so removing a local track leaves the user's own
    // file on disk.
    if (auto temp = tempFiles_.find(trackId); temp != tempFiles_.end()) {
        QFile::remove(QString::fromStdString(temp->second));
        tempFiles_.erase(temp);
    }
    emitTracks();
}

// Only raises the playing flag; pause() and the completion lower it. This matters after a restart,
// where the old source's posted completion can clear the flag after play() has set it.
void NativeAudioEngine::refreshTrackTimes() {
    bool changed = false;
    for (auto& [id, node] : playerNodes_) {
        auto t = trackMeta_.find(id);
        if (t == trackMeta_.end()) continue;
        if (node->isPlaying() && !t->second.playing) {
            t->second.playing = true;
            changed = true;
        }
    }
    if (changed) emitTracks();
}

} // namespace halvix
