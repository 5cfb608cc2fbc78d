/*
 * Handles the stream's gallery and the console's four kinds of upload. The public upload methods
 * all funnel into runUpload(), which asks for a file, fills the upload_ slot, sends the file
 * through the service API and leaves the outcome in the result of the tab concerned. Photos, reels
 * and deletions end with refreshGallery(), so the list shown comes from the service and is not
 * patched locally. As these are coroutines, open(self) guards member access after an await.
 */
#include "ui/screens/console_screen.h"

#include "toolkit/platform/facilities.h"
#include "ui/services/auth_state.h"

#include <QFileInfo>

#include <algorithm>
#include <memory>
#include <utility>

namespace studio {

using toolkit::Future;
using toolkit::Promise;
namespace T = console_texts;

namespace {

const QStringList kAudioExtensions = {"mp3", "wav", "m4a", "aac", "ogg", "flac"};
const QStringList kImageExtensions = {"jpg", "jpeg", "png", "gif", "webp", "bmp", "heic"};
const QStringList kReelExtensions = {"mp4", "mov", "webm"};

} // namespace

// --- the live gallery ------------------------------------------------------------------

Future<void> ConsoleScreenState::refreshGallery() {
    if (!stream_) co_return;
    QPointer<ConsoleScreenState> self = this;
    auto items = co_await services_.auth->api().gallery(stream_->uuid);
    if (!open(self)) co_return;
    gallery_ = std::move(items);
    Q_EMIT galleryChanged();
    apply();
}

// --- uploads ---------------------------------------------------------------------------

Future<std::optional<QString>> ConsoleScreenState::pickFile(const QString& title, const QStringList& extensions) {
    // Turns the callback-style picker into a future. With no picker it resolves at once to an
    // empty path, which runUpload() treats like a dismissed dialog.
    Promise<std::optional<QString>> picked;
    if (!services_.filePicker) {
        picked.setValue(std::optional<QString>());
        return picked.future();
    }
    // The callback owns a copy of the promise, because it may fire after this function has
    // returned.
    services_.filePicker->pickFile({title, extensions},
                                   [picked](std::optional<QString> path) mutable { picked.setValue(std::move(path)); });
    return picked.future();
}

Future<void> ConsoleScreenState::upload() { return runUpload(UploadKind::Library); }
Future<void> ConsoleScreenState::uploadPhoto() { return runUpload(UploadKind::Photo); }
Future<void> ConsoleScreenState::uploadReel() { return runUpload(UploadKind::Reel); }
Future<void> ConsoleScreenState::uploadBackground() { return runUpload(UploadKind::Background); }

void ConsoleScreenState::cancelUpload() {
    // Only signals the handle. The slot stays running until the transfer ends and runUpload()
    // clears it.
    if (upload_.running && upload_.handle) upload_.handle->cancel();
}

// An upload runs beside the broadcast: it never touches `busy` (Pause, End
// and Go live stay usable) nor the broadcast status. Its progress, its
// cancel and its result stay on the tab where it started.
Future<void> ConsoleScreenState::runUpload(UploadKind kind) {
    if (!stream_ || !canUpload()) co_return;
    QPointer<ConsoleScreenState> self = this;
    // Copied before the dialog opens, so the file goes to the stream that was current when the
    // upload was requested, even if stream_ changes meanwhile.
    const QString uuid = stream_->uuid;
    const bool library = kind == UploadKind::Library;
    // Refers to a member of this screen, so it may be written only after open(self) has confirmed
    // the screen still exists. Library uploads report to one tab, the other three kinds share the
    // second.
    UploadResult& result = library ? libraryResult_ : advanceResult_;
    // Covers the time the dialog is up, before upload_ is filled. It is reset below whether or not
    // a file was chosen.
    picking_ = true;
    apply();
    std::optional<QString> path;
    switch (kind) {
    case UploadKind::Library:
        path = co_await pickFile(QStringLiteral("Upload audio"), kAudioExtensions);
        break;
    case UploadKind::Photo:
        path = co_await pickFile(QStringLiteral("Post a photo"), kImageExtensions);
        break;
    case UploadKind::Reel:
        path = co_await pickFile(QStringLiteral("Post a reel"), kReelExtensions);
        break;
    case UploadKind::Background:
        path = co_await pickFile(QStringLiteral("Listen page background"), kImageExtensions);
        break;
    }
    if (!open(self)) co_return;
    picking_ = false;
    if (!path || path->isEmpty()) {
        apply();
        co_return;
    }

    // The kind of tab, the file name, zero progress and a new cancel handle; from here on
    // cancelUpload() has something to act on.
    upload_ = UploadSlot{true, library ? QStringLiteral("live") : QStringLiteral("advance"),
                         QFileInfo(*path).fileName(), 0, std::make_shared<UploadHandle>()};
    result = {};
    apply();
    // A second owner of the handle, used below both for the transfer and to tell a cancel from a
    // failure.
    auto handle = upload_.handle;
    UploadProgress progress = [self](qint64 sent, qint64 total) {
        // An unknown or zero total is skipped, which also avoids dividing by zero. Otherwise 50 of
        // 200 bytes gives 0.25, and a count past the total is held at 1.0.
        if (!open(self) || total <= 0) return;
        self->upload_.progress = std::clamp(static_cast<double>(sent) / static_cast<double>(total), 0.0, 1.0);
        self->apply();
    };
    auto& api = services_.auth->api();
    QString done;
    const auto failure = co_await attempt(FailureWording::TextForm, [&]() -> Future<void> {
        switch (kind) {
        case UploadKind::Library: {
            // The order matters: the asset returned by the upload is what gets queued, and the
            // library is reloaded before that. The success text is set last, so it is used only
            // when all three steps went through.
            const LibraryAsset asset =
                co_await api.uploadLibraryAsset(*path, uuid, QFileInfo(*path).fileName(), progress, handle);
            if (!open(self)) co_return;
            co_await refreshLibrary();
            if (!open(self)) co_return;
            co_await mixer_->queueTrack(asset);
            if (!open(self)) co_return;
            done = QStringLiteral("Uploaded & queued \u201c") + asset.title + QStringLiteral("\u201d.");
            break;
        }
        case UploadKind::Photo:
            co_await api.uploadGalleryImage(*path, uuid, progress, handle);
            if (!open(self)) co_return;
            co_await refreshGallery();
            if (!open(self)) co_return;
            done = T::kPhotoPosted;
            break;
        case UploadKind::Reel:
            co_await api.uploadGalleryReel(*path, uuid, progress, handle);
            if (!open(self)) co_return;
            co_await refreshGallery();
            if (!open(self)) co_return;
            done = T::kReelPosted;
            break;
        case UploadKind::Background:
            co_await api.uploadListenBackground(*path, uuid, progress, handle);
            if (!open(self)) co_return;
            done = T::kBackgroundUpdated;
            break;
        }
    });
    if (!open(self)) co_return;
    if (failure) {
        // The second field marks an error. A cancel also arrives as a failure, but is shown with
        // its own text and without the error mark.
        result = {handle->cancelled() ? T::kUploadCancelled : *failure, !handle->cancelled()};
    } else {
        result = {done, false};
    }
    // Emptied only after the result is stored, so the apply() below publishes both together.
    upload_ = {};
    apply();
}

void ConsoleScreenState::requestDeleteGalleryItem(int index) {
    // The index comes from the caller and gallery_ can be replaced by a refresh, so an index
    // outside the current list is ignored.
    if (index < 0 || index >= static_cast<int>(gallery_.size())) return;
    deleteGalleryItem(gallery_[static_cast<size_t>(index)]);
}

// The item is taken by value: refreshGallery() replaces gallery_ while this coroutine is
// suspended, and a reference into it would dangle.
Future<void> ConsoleScreenState::deleteGalleryItem(GalleryItem item) {
    if (!stream_ || deleting_) co_return;
    QPointer<ConsoleScreenState> self = this;
    // Set before the first await, so a second request is dropped while this one runs. Both success
    // and failure reach the reset below.
    deleting_ = true;
    apply();
    const auto failure = co_await attempt(FailureWording::ServiceOnly, [&]() -> Future<void> {
        co_await services_.auth->api().deleteGalleryItem(stream_->uuid, item.id);
        if (!open(self)) co_return;
        co_await refreshGallery();
    });
    if (!open(self)) co_return;
    if (failure) advanceResult_ = {*failure, true};
    deleting_ = false;
    apply();
}

} // namespace studio
