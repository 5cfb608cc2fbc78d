#pragma once
// What the files implementing NativeAudioEngine share and nobody else sees.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "host/common/engine_api.h"
#include "host/common/host_error.h"
#include "host/engine/native_audio_engine.h"
#include "host/engine/track_download.h"

namespace halvix {

// Every error the engine raises belongs to its one domain.
inline HostError audioError(int code, const std::string& text) { return HostError("NativeAudio", code, text); }

// A remote track on its way to disk, with what its queue call asked for.
struct NativeAudioEngine::PendingDownload {
    std::unique_ptr<engine::TrackDownload> download;
    std::string title;
    std::optional<std::int64_t> assetId;
    QueueDone done;
};

} // namespace halvix
