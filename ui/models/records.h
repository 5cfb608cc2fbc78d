#pragma once
// The service's records as the console uses them: immutable values decoded
// from the JSON objects of the REST API. A record is built only by its
// fromJson and is replaced whole, never changed in place. AudioInputDevice and
// MixerTrack are the console's views of what the host reports; MixerBridge
// builds them from the events decodeEvent reads (protocol/mixer_channel.h).
//
// Decoding rules shared by every reader (see record_json.cpp):
//   text, default X   text or null/absent; null/absent gives X
//   text, nullable    text or null/absent; null/absent gives no value
//   required          present with the stated type, else RecordTypeError
//   validated         not kept, but when present and not null it must have
//                     the stated type, else RecordTypeError
//   integer / number  integer accepts JSON integers only; number also fractions
//   list              array or null/absent (empty); every element an object
//
// A decoding failure is a RecordTypeError, never an ApiException: it means
// the service answered with a payload of the wrong shape.
#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace studio {

class RecordTypeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Public web base for channel links (scheme and host, no trailing slash).
// Defaults to $HALVIX_WEB_BASE, else the local service "http://127.0.0.1:8787".
QString publicWebBase();
void setPublicWebBase(const QString& base); // a trailing '/' is dropped

struct AppUser {
    QString name;

    static AppUser fromJson(const nlohmann::ordered_json& json);
};

struct OrgSummary {
    QString slug;
    std::optional<QString> channelUrl;
    std::optional<QString> creatorType;

    bool isChurch() const { return creatorType && *creatorType == QStringLiteral("church"); }
    // channelUrl when set and not empty, else webBase + "/c/" + slug.
    QString publicChannelUrl(const QString& webBase) const;
    QString publicChannelUrl() const { return publicChannelUrl(publicWebBase()); }

    static OrgSummary fromJson(const nlohmann::ordered_json& json);
};

struct StreamSummary {
    QString uuid;
    std::optional<QString> listenUrl;
    // "live", "paused", "ended"… as the service says; absent when unknown.
    std::optional<QString> status;

    // Whether the service holds an event open on this stream (live or paused).
    bool eventOpen() const { return status && (*status == QLatin1String("live") || *status == QLatin1String("paused")); }

    static StreamSummary fromJson(const nlohmann::ordered_json& json);
};

struct CreatorHome {
    bool canBroadcast = false;
    std::optional<OrgSummary> organization;
    std::optional<StreamSummary> stream;
    std::vector<StreamSummary> streams;

    static CreatorHome fromJson(const nlohmann::ordered_json& json);
};

struct GalleryItem {
    qint64 id = 0;
    QString url;
    QString type = QStringLiteral("image");
    std::optional<QString> caption;

    bool isVideo() const { return type == QStringLiteral("video"); }

    static GalleryItem fromJson(const nlohmann::ordered_json& json);
};

struct LibraryAsset {
    qint64 id = 0;
    QString title = QStringLiteral("Untitled");
    QString url;

    static LibraryAsset fromJson(const nlohmann::ordered_json& json);
};

struct PublishInfo {
    QString whipUrl;
    // The stream key for that endpoint ("whip_token", optional text): sent as
    // "Authorization: Bearer …" with every request to it; empty: none.
    QString whipToken;

    // The publish-info reader (top-level object, "whip_url" required).
    static PublishInfo fromJson(const nlohmann::ordered_json& json);
    // The go-live reader: the whole go-live answer; reads "publish"
    // (absent/null = {}) with "whip_url" defaulting to "", and checks that a
    // top-level "stream", when present, decodes as a StreamSummary.
    static PublishInfo fromGoLiveJson(const nlohmann::ordered_json& json);
};

struct ScriptureCue {
    QString ref;

    static ScriptureCue fromJson(const nlohmann::ordered_json& json);
};

struct ScriptureSuggestion {
    QString ref;
    QString preview;

    static ScriptureSuggestion fromJson(const nlohmann::ordered_json& json);
};

struct AudioInputDevice {
    QString deviceId;
    QString label = QStringLiteral("Microphone"); // the host gave none
};

struct MixerTrack {
    QString id;
    QString title = QStringLiteral("Audio"); // the host gave none
    bool ready = false;
    bool playing = false;
};

namespace detail {
[[noreturn]] void throwListError(const char* key, const std::string& why);
}

// Decodes a list value by the list rule: array or null/absent (empty); each
// element must be an object and is decoded with T::fromJson, in order.
// `key` names the value in error messages; `value` may be null (absent).
template <typename T>
std::vector<T> decodeList(const nlohmann::ordered_json* value, const char* key) {
    std::vector<T> out;
    if (!value || value->is_null()) return out;
    if (!value->is_array()) detail::throwListError(key, "is not a list");
    out.reserve(value->size());
    for (const auto& element : *value) {
        if (!element.is_object()) detail::throwListError(key, "has an element that is not an object");
        out.push_back(T::fromJson(element));
    }
    return out;
}

// Same, for the value under `key` of `object` (which must be an object).
template <typename T>
std::vector<T> decodeListAt(const nlohmann::ordered_json& object, const char* key) {
    if (!object.is_object()) detail::throwListError(key, "is read from a value that is not an object");
    auto it = object.find(key);
    return decodeList<T>(it == object.end() ? nullptr : &*it, key);
}

} // namespace studio
