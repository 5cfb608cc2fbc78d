/*
 * Loads the stream's library, queues assets from it in the mixer and passes the track cards'
 * buttons to the bridge. The coroutines take a QPointer to the screen before they wait and drop
 * the result if it has closed meanwhile; otherwise they store the outcome and redraw through
 * apply().
 */
#include "ui/screens/console_screen.h"

#include "ui/services/auth_state.h"

#include <utility>

namespace studio {

using toolkit::Future;

// --- the library and the queue ------------------------------------------------------

Future<void> ConsoleScreenState::refreshLibrary() {
    if (!stream_) co_return;
    QPointer<ConsoleScreenState> self = this;
    // Not wrapped in attempt(): a failed request ends the coroutine here, with library_ unchanged
    // and the exception left in the returned future.
    auto assets = co_await services_.auth->api().library(stream_->uuid);
    if (!open(self)) co_return;
    library_ = std::move(assets);
    Q_EMIT libraryChanged();
    apply();
}

void ConsoleScreenState::requestQueueAsset(int index) {
    if (index < 0 || index >= static_cast<int>(library_.size())) return;
    queueAsset(library_[static_cast<size_t>(index)]);
}

// `asset` is a copy in the coroutine's frame, because refreshLibrary() can replace library_ during
// the wait while the lambda still refers to it.
Future<void> ConsoleScreenState::queueAsset(LibraryAsset asset) {
    QPointer<ConsoleScreenState> self = this;
    const auto failure =
        co_await attempt(FailureWording::TextForm, [this, &asset] { return mixer_->queueTrack(asset); });
    if (!open(self)) co_return;
    if (failure) {
        error_ = *failure;
    } else {
        error_.reset();
        status_ = QStringLiteral("Queued \u201c") + asset.title + QStringLiteral("\u201d.");
    }
    apply();
}

// Track cards talk to the bridge directly; the bridge reports the queue back.
void ConsoleScreenState::trackPlayPause(const QString& id, bool playing) {
    // `playing` is the track's state before the press, so true asks for a pause.
    if (playing) {
        mixer_->pause(id);
    } else {
        mixer_->play(id);
    }
}

void ConsoleScreenState::trackRestart(const QString& id) { mixer_->restart(id); }
void ConsoleScreenState::trackRemove(const QString& id) { mixer_->remove(id); }

} // namespace studio
