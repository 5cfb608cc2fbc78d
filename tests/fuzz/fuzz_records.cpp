// libFuzzer target: record decoding and the response rule must only ever
// answer with a value, a RecordTypeError or an ApiException; the same reply
// read as a host event goes through the one event decoder and must not crash.
#include "protocol/mixer_channel.h"
#include "ui/models/records.h"
#include "ui/services/api_client.h"

#include <cstddef>
#include <cstdint>

using Json = nlohmann::ordered_json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int status = 100 + data[0] * 2; // 100..610
    static const char* kTypes[] = {"application/json",
                                   "application/json; charset=utf-8",
                                   "text/html",
                                   "text/plain; charset=iso-8859-1",
                                   "",
                                   "application/json; charset=bogus"};
    const char* contentType = kTypes[data[1] % 6];
    const QByteArray body(reinterpret_cast<const char*>(data + 2), static_cast<qsizetype>(size - 2));

    Json decoded;
    try {
        decoded = studio::ApiClient::decodeResponse(status, body, contentType, QStringLiteral("fallback"));
    } catch (const studio::ApiException& e) {
        if (e.message().isEmpty()) __builtin_trap(); // a failure always has a message
        return 0;
    }
    auto tryDecode = [&](auto fn) {
        try {
            fn();
        } catch (const studio::RecordTypeError&) {}
    };
    tryDecode([&] { studio::AppUser::fromJson(decoded); });
    tryDecode([&] { studio::CreatorHome::fromJson(decoded); });
    tryDecode([&] { studio::GalleryItem::fromJson(decoded); });
    tryDecode([&] { studio::LibraryAsset::fromJson(decoded); });
    tryDecode([&] { studio::PublishInfo::fromJson(decoded); });
    tryDecode([&] { studio::PublishInfo::fromGoLiveJson(decoded); });
    tryDecode([&] { studio::ScriptureCue::fromJson(decoded); });
    tryDecode([&] { studio::ScriptureSuggestion::fromJson(decoded); });
    tryDecode([&] { studio::decodeListAt<studio::GalleryItem>(decoded, "images"); });
    tryDecode([&] { studio::decodeListAt<studio::StreamSummary>(decoded, "streams"); });
    halvix::protocol::decodeEvent(decoded.dump(-1, ' ', false, Json::error_handler_t::replace));
    return 0;
}
