/*
 * Decodes JSON objects from the REST API into record structs and holds the web base used for
 * channel links. Each fromJson first insists on an object, then passes the keys it knows to small
 * helpers that return a value or throw RecordTypeError at the first bad one. Some keys are checked
 * without being kept, so a payload can be refused over a value that no field shows. Nested records
 * go through their own fromJson, so one bad child fails the whole parent. The web base is shared
 * state, read and replaced under a mutex.
 */
#include "ui/models/records.h"

#include <QMutex>
#include <QMutexLocker>

#include <cmath>

namespace studio {

using Json = nlohmann::ordered_json;

namespace {

// Never returns, which lets integerRequired end on a call to it without a return statement. A
// message reads: AppUser: "id" is missing.
[[noreturn]] void fail(const char* record, const char* key, const char* why) {
    throw RecordTypeError(std::string(record) + ": \"" + key + "\" " + why);
}

void requireObject(const Json& json, const char* record) {
    if (!json.is_object()) throw RecordTypeError(std::string(record) + ": expected a JSON object");
}

// The value under key, or null when absent or null.
const Json* present(const Json& json, const char* key) {
    auto it = json.find(key);
    if (it == json.end() || it->is_null()) return nullptr;
    return &*it;
}

// Callers must check is_string() first, because get_ref throws the JSON library's own exception on
// another type, not RecordTypeError. Passing the size keeps text that follows an embedded NUL.
QString toQString(const Json& value) {
    const auto& s = value.get_ref<const std::string&>();
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

QString textOr(const Json& json, const char* record, const char* key, const QString& fallback) {
    const Json* v = present(json, key);
    if (!v) return fallback;
    if (!v->is_string()) fail(record, key, "must be text");
    return toQString(*v);
}

std::optional<QString> textNullable(const Json& json, const char* record, const char* key) {
    const Json* v = present(json, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) fail(record, key, "must be text");
    return toQString(*v);
}

// Looks the key up directly, not through present(), so an explicit null is reported as "must be
// text" and only an absent key as "is missing". Empty text passes.
QString textRequired(const Json& json, const char* record, const char* key) {
    auto it = json.find(key);
    if (it == json.end()) fail(record, key, "is missing");
    if (!it->is_string()) fail(record, key, "must be text");
    return toQString(*it);
}

qint64 integerRequired(const Json& json, const char* record, const char* key) {
    auto it = json.find(key);
    if (it == json.end()) fail(record, key, "is missing");
    if (it->is_number_integer()) {
        // The parser stores non-negative integers as unsigned 64-bit, so 9223372036854775808 gets
        // this far and would not fit a qint64. A value such as 5.0 is a float and falls through to
        // the failure below.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
            fail(record, key, "is out of range");
        return it->get<qint64>();
    }
    fail(record, key, "must be an integer");
}

bool boolOr(const Json& json, const char* record, const char* key, bool fallback) {
    const Json* v = present(json, key);
    if (!v) return fallback;
    if (!v->is_boolean()) fail(record, key, "must be true or false");
    return v->get<bool>();
}

enum class Kind { Text, Boolean, Integer, Number, Object };

// Checks the type alone: an Integer gets no range test here, unlike in integerRequired. Number
// takes both 12 and 12.5, Integer only the first.
void validate(const Json& json, const char* record, const char* key, Kind kind) {
    const Json* v = present(json, key);
    if (!v) return;
    switch (kind) {
    case Kind::Text:
        if (!v->is_string()) fail(record, key, "must be text");
        break;
    case Kind::Boolean:
        if (!v->is_boolean()) fail(record, key, "must be true or false");
        break;
    case Kind::Integer:
        if (!v->is_number_integer()) fail(record, key, "must be an integer");
        break;
    case Kind::Number:
        if (!v->is_number()) fail(record, key, "must be a number");
        break;
    case Kind::Object:
        if (!v->is_object()) fail(record, key, "must be an object");
        break;
    }
}

QString initialWebBase() {
    QString base = qEnvironmentVariable("HALVIX_WEB_BASE");
    if (base.isEmpty()) base = QStringLiteral("http://127.0.0.1:8787");
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    return base;
}

// A function-local static is built on first use, with thread-safe initialisation, so the lock also
// works for callers that run during static initialisation.
QMutex& webBaseMutex() {
    static QMutex m;
    return m;
}

// The environment is read once, on the first call, so later changes to it have no effect. Callers
// must hold webBaseMutex() for as long as they use the reference.
QString& webBaseValue() {
    static QString value = initialWebBase();
    return value;
}

} // namespace

namespace detail {
// Kept out of the unnamed namespace because the decodeList templates in the header call it
// wherever they are instantiated. They know no record name, so a message starts with the key:
// "streams" is not a list.
void throwListError(const char* key, const std::string& why) {
    throw RecordTypeError(std::string("\"") + key + "\" " + why);
}
} // namespace detail

QString publicWebBase() {
    QMutexLocker lock(&webBaseMutex());
    // The copy is made before the lock is released, so a concurrent setPublicWebBase cannot change
    // it midway.
    return webBaseValue();
}

void setPublicWebBase(const QString& base) {
    QString b = base;
    while (b.endsWith(QLatin1Char('/'))) b.chop(1);
    QMutexLocker lock(&webBaseMutex());
    webBaseValue() = b;
}

AppUser AppUser::fromJson(const Json& json) {
    constexpr const char* R = "AppUser";
    requireObject(json, R);
    integerRequired(json, R, "id");
    validate(json, R, "email", Kind::Text);
    validate(json, R, "onboarded", Kind::Boolean);
    // The decoded list is thrown away. It is built for its checks, so an organization without an
    // integer id makes the whole user fail.
    decodeList<OrgSummary>(present(json, "organizations"), "organizations");
    AppUser user;
    user.name = textOr(json, R, "name", QString());
    return user;
}

QString OrgSummary::publicChannelUrl(const QString& webBase) const {
    if (channelUrl && !channelUrl->isEmpty()) return *channelUrl;
    QString base = webBase;
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    return base + QStringLiteral("/c/") + slug;
}

OrgSummary OrgSummary::fromJson(const Json& json) {
    constexpr const char* R = "OrgSummary";
    requireObject(json, R);
    integerRequired(json, R, "id");
    validate(json, R, "name", Kind::Text);
    validate(json, R, "theme_color", Kind::Text);
    validate(json, R, "artwork_url", Kind::Text);
    validate(json, R, "can_broadcast", Kind::Boolean);
    OrgSummary org;
    org.slug = textOr(json, R, "slug", QString());
    org.channelUrl = textNullable(json, R, "channel_url");
    org.creatorType = textNullable(json, R, "creator_type");
    return org;
}

StreamSummary StreamSummary::fromJson(const Json& json) {
    constexpr const char* R = "StreamSummary";
    requireObject(json, R);
    StreamSummary s;
    s.uuid = textRequired(json, R, "uuid");
    s.listenUrl = textNullable(json, R, "listen_url");
    validate(json, R, "title", Kind::Text);
    // Any text is accepted, so an unfamiliar status still decodes; eventOpen() is then false.
    s.status = textNullable(json, R, "status");
    validate(json, R, "description", Kind::Text);
    validate(json, R, "is_public", Kind::Boolean);
    validate(json, R, "chat_enabled", Kind::Boolean);
    return s;
}

CreatorHome CreatorHome::fromJson(const Json& json) {
    constexpr const char* R = "CreatorHome";
    requireObject(json, R);
    CreatorHome home;
    home.canBroadcast = boolOr(json, R, "can_broadcast", false);
    validate(json, R, "onboarded", Kind::Boolean);
    if (const Json* org = present(json, "organization")) {
        // Tested here so that the error names CreatorHome and the key; OrgSummary::fromJson would
        // name neither.
        if (!org->is_object()) fail(R, "organization", "must be an object");
        home.organization = OrgSummary::fromJson(*org);
    }
    if (const Json* stream = present(json, "stream")) {
        if (!stream->is_object()) fail(R, "stream", "must be an object");
        home.stream = StreamSummary::fromJson(*stream);
    }
    home.streams = decodeList<StreamSummary>(present(json, "streams"), "streams");
    return home;
}

GalleryItem GalleryItem::fromJson(const Json& json) {
    constexpr const char* R = "GalleryItem";
    requireObject(json, R);
    GalleryItem item;
    item.id = integerRequired(json, R, "id");
    item.url = textOr(json, R, "url", QString());
    // textOr assigns in both cases, so this fallback, not the member initialiser in the header,
    // decides the type of an item that has none. Keep the two the same.
    item.type = textOr(json, R, "type", QStringLiteral("image"));
    item.caption = textNullable(json, R, "caption");
    validate(json, R, "poster_url", Kind::Text);
    validate(json, R, "duration_seconds", Kind::Number);
    return item;
}

LibraryAsset LibraryAsset::fromJson(const Json& json) {
    constexpr const char* R = "LibraryAsset";
    requireObject(json, R);
    LibraryAsset asset;
    asset.id = integerRequired(json, R, "id");
    asset.title = textOr(json, R, "title", QStringLiteral("Untitled"));
    asset.url = textOr(json, R, "url", QString());
    validate(json, R, "original_filename", Kind::Text);
    validate(json, R, "mime_type", Kind::Text);
    validate(json, R, "size_bytes", Kind::Integer);
    validate(json, R, "duration_seconds", Kind::Number);
    return asset;
}

PublishInfo PublishInfo::fromJson(const Json& json) {
    constexpr const char* R = "PublishInfo";
    requireObject(json, R);
    PublishInfo info;
    // Empty text passes here; ConsoleScreenState::goLive tests the final address for emptiness
    // before using it.
    info.whipUrl = textRequired(json, R, "whip_url");
    info.whipToken = textOr(json, R, "whip_token", QString());
    validate(json, R, "hls_url", Kind::Text);
    validate(json, R, "whep_url", Kind::Text);
    if (const Json* stream = present(json, "stream")) {
        if (!stream->is_object()) fail(R, "stream", "must be an object");
        StreamSummary::fromJson(*stream);
    }
    return info;
}

PublishInfo PublishInfo::fromGoLiveJson(const Json& json) {
    constexpr const char* R = "PublishInfo";
    requireObject(json, R);
    // Static, so that publish can point at it. Each field then takes its fallback, and an answer
    // without "publish" yields an empty whipUrl and whipToken.
    static const Json empty = Json::object();
    const Json* publish = present(json, "publish");
    if (!publish) publish = &empty;
    if (!publish->is_object()) fail(R, "publish", "must be an object");
    PublishInfo info;
    info.whipUrl = textOr(*publish, R, "whip_url", QString());
    info.whipToken = textOr(*publish, R, "whip_token", QString());
    validate(*publish, R, "hls_url", Kind::Text);
    validate(*publish, R, "whep_url", Kind::Text);
    if (const Json* stream = present(json, "stream")) {
        if (!stream->is_object()) fail(R, "stream", "must be an object");
        StreamSummary::fromJson(*stream);
    }
    return info;
}

ScriptureCue ScriptureCue::fromJson(const Json& json) {
    constexpr const char* R = "ScriptureCue";
    requireObject(json, R);
    ScriptureCue cue;
    cue.ref = textOr(json, R, "ref", QString());
    validate(json, R, "text", Kind::Text);
    validate(json, R, "updated_at", Kind::Text);
    return cue;
}

// Nothing is required here: {} decodes to a suggestion with both texts empty.
ScriptureSuggestion ScriptureSuggestion::fromJson(const Json& json) {
    constexpr const char* R = "ScriptureSuggestion";
    requireObject(json, R);
    ScriptureSuggestion s;
    s.ref = textOr(json, R, "ref", QString());
    s.preview = textOr(json, R, "preview", QString());
    return s;
}

} // namespace studio
