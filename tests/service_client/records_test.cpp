// Decoding rules of the service records: defaults, nullable values,
// required and validated keys, integer vs number, list elements.
#include "ui/models/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace studio;
using Json = nlohmann::ordered_json;

namespace {

// One table row. decode both runs the decoder and holds the checks on its result, so rows for
// different record types share one struct and one test body. The pointers refer to string
// literals, which outlive the run; a row must not point into a temporary string.
struct DecodeCase {
    const char* name;
    std::function<void(const Json&)> decode; // decodes and checks the result
    const char* json;
    bool fails; // true: must throw RecordTypeError
};

// GoogleTest uses the returned text as the last part of the test name, so every row's name must be
// unique and made of letters, digits and underscores only.
std::string caseName(const testing::TestParamInfo<DecodeCase>& info) { return info.param.name; }

class RecordDecoding : public testing::TestWithParam<DecodeCase> {};

// The text is parsed before any expectation, outside both macros. A typing mistake in a row's JSON
// therefore shows up as a parse exception of its own and cannot be taken for the decoder refusing
// the input.
TEST_P(RecordDecoding, FollowsTheRules) {
    const auto& c = GetParam();
    const Json json = Json::parse(c.json);
    if (c.fails) {
        // An exception of an unrelated type fails the row too, so a refusal has to arrive as
        // RecordTypeError and not as, say, a raw error from the JSON library.
        EXPECT_THROW(c.decode(json), RecordTypeError) << c.json;
    } else {
        // This only watches for exceptions. A wrong field value is reported by the EXPECT lines
        // inside the row's own check, which record the failure and normally return.
        EXPECT_NO_THROW(c.decode(json)) << c.json;
    }
}

// Wraps T::fromJson in a function with one common signature, which lets the table mix record
// types. Without an argument the row tests acceptance or refusal alone; with one, the decoded
// value is passed on to it. The check is captured by copy because the parameter is gone by the
// time the row runs.
template <typename T>
std::function<void(const Json&)> decodes(std::function<void(const T&)> check = {}) {
    return [check](const Json& j) {
        T value = T::fromJson(j);
        // Calling an empty std::function throws std::bad_function_call, which would make every
        // accepting row without a check fail.
        if (check) check(value);
    };
}

const DecodeCase kCases[] = {
    // AppUser: "id" required although not kept; validated keys.
    {"AppUserMinimal", decodes<AppUser>([](const AppUser& u) { EXPECT_EQ(u.name, ""); }), R"({"id": 1})", false},
    {"AppUserName", decodes<AppUser>([](const AppUser& u) { EXPECT_EQ(u.name, "Ada"); }),
     R"({"id": 1, "name": "Ada", "email": "a@b", "onboarded": true, "organizations": [{"id": 3}]})", false},
    {"AppUserNameNull", decodes<AppUser>([](const AppUser& u) { EXPECT_EQ(u.name, ""); }), R"({"id": 1, "name": null})",
     false},
    {"AppUserWithoutId", decodes<AppUser>(), R"({"name": "Ada"})", true},
    {"AppUserIdNull", decodes<AppUser>(), R"({"id": null})", true},
    {"AppUserIdFraction", decodes<AppUser>(), R"({"id": 1.5})", true},
    {"AppUserIdText", decodes<AppUser>(), R"({"id": "1"})", true},
    {"AppUserNameNumber", decodes<AppUser>(), R"({"id": 1, "name": 5})", true},
    {"AppUserEmailNumber", decodes<AppUser>(), R"({"id": 1, "email": 5})", true},
    {"AppUserOnboardedText", decodes<AppUser>(), R"({"id": 1, "onboarded": "yes"})", true},
    {"AppUserOrganizationsNotList", decodes<AppUser>(), R"({"id": 1, "organizations": {"id": 1}})", true},
    {"AppUserOrganizationElementNotObject", decodes<AppUser>(), R"({"id": 1, "organizations": [1]})", true},
    {"AppUserOrganizationElementInvalid", decodes<AppUser>(), R"({"id": 1, "organizations": [{"slug": "x"}]})", true},
    {"AppUserOrganizationsNull", decodes<AppUser>(), R"({"id": 1, "organizations": null})", false},
    {"AppUserNotObject", decodes<AppUser>(), R"([1])", true},

    // OrgSummary
    {"OrgDefaults", decodes<OrgSummary>([](const OrgSummary& o) {
         // Two kinds of default meet here: a missing slug becomes an empty string, while
         // channelUrl and creatorType hold no value at all. Without a creator type the
         // organization does not count as a church.
         EXPECT_EQ(o.slug, "");
         EXPECT_FALSE(o.channelUrl);
         EXPECT_FALSE(o.creatorType);
         EXPECT_FALSE(o.isChurch());
     }),
     R"({"id": 2})", false},
    {"OrgChurch", decodes<OrgSummary>([](const OrgSummary& o) { EXPECT_TRUE(o.isChurch()); }),
     R"({"id": 2, "creator_type": "church", "can_broadcast": true, "theme_color": "#fff"})", false},
    {"OrgChurchCaseSensitive", decodes<OrgSummary>([](const OrgSummary& o) { EXPECT_FALSE(o.isChurch()); }),
     R"({"id": 2, "creator_type": "Church"})", false},
    {"OrgWithoutId", decodes<OrgSummary>(), R"({"slug": "grace"})", true},
    {"OrgCanBroadcastNumber", decodes<OrgSummary>(), R"({"id": 2, "can_broadcast": 1})", true},
    {"OrgArtworkNumber", decodes<OrgSummary>(), R"({"id": 2, "artwork_url": 3})", true},
    {"OrgChannelUrlNumber", decodes<OrgSummary>(), R"({"id": 2, "channel_url": 3})", true},

    // StreamSummary: uuid required; validated keys.
    {"StreamMinimal", decodes<StreamSummary>([](const StreamSummary& s) {
         // The uuid is the one key a stream cannot do without. With no status given, the event
         // counts as not open.
         EXPECT_EQ(s.uuid, "u-1");
         EXPECT_FALSE(s.listenUrl);
         EXPECT_FALSE(s.eventOpen());
     }),
     R"({"uuid": "u-1"})", false},
    {"StreamListenUrl", decodes<StreamSummary>([](const StreamSummary& s) {
         EXPECT_EQ(s.listenUrl.value(), "https://x/l");
         // The stream rows together fix eventOpen: true for "live" and "paused", false for "ended"
         // and for a missing status. A paused stream must stay open.
         EXPECT_TRUE(s.eventOpen()) << "a live stream holds an open event";
     }),
     R"({"uuid": "u", "listen_url": "https://x/l", "title": "t", "status": "live", "is_public": false, "chat_enabled": true})",
     false},
    {"StreamWithoutUuid", decodes<StreamSummary>(), R"({"title": "t"})", true},
    {"StreamUuidNull", decodes<StreamSummary>(), R"({"uuid": null})", true},
    {"StreamUuidNumber", decodes<StreamSummary>(), R"({"uuid": 5})", true},
    {"StreamIsPublicText", decodes<StreamSummary>(), R"({"uuid": "u", "is_public": "true"})", true},
    {"StreamEnded", decodes<StreamSummary>([](const StreamSummary& s) { EXPECT_FALSE(s.eventOpen()); }),
     R"({"uuid": "u", "status": "ended"})", false},
    {"StreamPaused", decodes<StreamSummary>([](const StreamSummary& s) { EXPECT_TRUE(s.eventOpen()); }),
     R"({"uuid": "u", "status": "paused"})", false},
    {"StreamStatusNumber", decodes<StreamSummary>(), R"({"uuid": "u", "status": 3})", true},
    {"StreamDescriptionNull", decodes<StreamSummary>(), R"({"uuid": "u", "description": null})", false},

    // CreatorHome
    {"HomeEmpty", decodes<CreatorHome>([](const CreatorHome& h) {
         // No key is required here, so {} decodes to a home without organization or stream. The
         // HomeNulls row expects explicit nulls to be accepted in the same way.
         EXPECT_FALSE(h.canBroadcast);
         EXPECT_FALSE(h.organization);
         EXPECT_FALSE(h.stream);
         EXPECT_TRUE(h.streams.empty());
     }),
     R"({})", false},
    {"HomeFull", decodes<CreatorHome>([](const CreatorHome& h) {
         EXPECT_TRUE(h.canBroadcast);
         // The ASSERT forms leave this lambda at once when they fail, so the dereference below
         // never touches an empty organization. They need a function returning void, which the
         // lambda is.
         ASSERT_TRUE(h.organization);
         EXPECT_EQ(h.organization->slug, "grace");
         ASSERT_TRUE(h.stream);
         EXPECT_EQ(h.stream->uuid, "a");
         // Checked with ASSERT because the two lines below index the list and would read past its
         // end if it were shorter.
         ASSERT_EQ(h.streams.size(), 2u);
         EXPECT_EQ(h.streams[0].uuid, "b"); // array order kept
         EXPECT_EQ(h.streams[1].uuid, "a");
     }),
     R"({"can_broadcast": true, "onboarded": true, "organization": {"id": 1, "slug": "grace"},
         "stream": {"uuid": "a"}, "streams": [{"uuid": "b"}, {"uuid": "a"}]})",
     false},
    {"HomeNulls", decodes<CreatorHome>([](const CreatorHome& h) { EXPECT_FALSE(h.organization); }),
     R"({"organization": null, "stream": null, "streams": null, "can_broadcast": null})", false},
    {"HomeStreamsElementNotObject", decodes<CreatorHome>(), R"({"streams": ["a"]})", true},
    {"HomeStreamsElementWithoutUuid", decodes<CreatorHome>(), R"({"streams": [{"uuid": "a"}, {}]})", true},
    {"HomeStreamsNotList", decodes<CreatorHome>(), R"({"streams": "a"})", true},
    {"HomeCanBroadcastNumber", decodes<CreatorHome>(), R"({"can_broadcast": 1})", true},
    {"HomeOnboardedText", decodes<CreatorHome>(), R"({"onboarded": "no"})", true},
    {"HomeOrganizationNotObject", decodes<CreatorHome>(), R"({"organization": "grace"})", true},

    // GalleryItem
    {"GalleryDefaults", decodes<GalleryItem>([](const GalleryItem& g) {
         // A missing type falls back to "image", not to an empty string, and a null type does the
         // same. isVideo compares exactly, so "VIDEO" is not a video. A duration may be written as
         // 12 or 12.5, unlike an id, which must be an integer.
         EXPECT_EQ(g.id, 7);
         EXPECT_EQ(g.url, "");
         EXPECT_EQ(g.type, "image");
         EXPECT_FALSE(g.caption);
         EXPECT_FALSE(g.isVideo());
     }),
     R"({"id": 7})", false},
    {"GalleryVideo", decodes<GalleryItem>([](const GalleryItem& g) { EXPECT_TRUE(g.isVideo()); }),
     R"({"id": 7, "type": "video", "duration_seconds": 12.5, "poster_url": "p"})", false},
    {"GalleryUpperCaseVideo", decodes<GalleryItem>([](const GalleryItem& g) { EXPECT_FALSE(g.isVideo()); }),
     R"({"id": 7, "type": "VIDEO"})", false},
    {"GalleryTypeNull", decodes<GalleryItem>([](const GalleryItem& g) { EXPECT_EQ(g.type, "image"); }),
     R"({"id": 7, "type": null})", false},
    {"GalleryIdFraction", decodes<GalleryItem>(), R"({"id": 7.0})", true},
    {"GalleryDurationInteger", decodes<GalleryItem>(), R"({"id": 7, "duration_seconds": 12})", false},
    {"GalleryDurationText", decodes<GalleryItem>(), R"({"id": 7, "duration_seconds": "12"})", true},
    {"GalleryLargeId", decodes<GalleryItem>([](const GalleryItem& g) { EXPECT_EQ(g.id, 9007199254740993LL); }),
     R"({"id": 9007199254740993})", false},
    {"GalleryIdBeyondInt64", decodes<GalleryItem>(), R"({"id": 18446744073709551615})", true},

    // LibraryAsset
    {"AssetTitleNull", decodes<LibraryAsset>([](const LibraryAsset& a) { EXPECT_EQ(a.title, "Untitled"); }),
     R"({"id": 3, "title": null})", false},
    {"AssetFields", decodes<LibraryAsset>([](const LibraryAsset& a) {
         EXPECT_EQ(a.id, 3);
         // \xC3\xBC is the UTF-8 form of ü. Reading the JSON text as Latin-1 would give two
         // characters in its place, so this line catches a wrong conversion to QString.
         EXPECT_EQ(a.title, QString::fromUtf8("Gnade — \xC3\xBC"));
         EXPECT_EQ(a.url, "https://x/a.mp3");
     }),
     R"({"id": 3, "title": "Gnade — ü", "url": "https://x/a.mp3", "size_bytes": 10, "duration_seconds": 3, "mime_type": "audio/mpeg"})",
     false},
    {"AssetSizeFraction", decodes<LibraryAsset>(), R"({"id": 3, "size_bytes": 10.5})", true},
    {"AssetFilenameNumber", decodes<LibraryAsset>(), R"({"id": 3, "original_filename": 1})", true},
    {"AssetWithoutId", decodes<LibraryAsset>(), R"({"title": "x"})", true},

    // PublishInfo: two readers.
    {"PublishRequiresWhipUrl", decodes<PublishInfo>(), R"({"hls_url": "h"})", true},
    {"PublishWhipUrl", decodes<PublishInfo>([](const PublishInfo& p) { EXPECT_EQ(p.whipUrl, "https://w/x"); }),
     R"({"whip_url": "https://w/x", "stream": {"uuid": "u"}})", false},
    {"PublishStreamWithoutUuid", decodes<PublishInfo>(), R"({"whip_url": "w", "stream": {}})", true},
    {"PublishWhepNumber", decodes<PublishInfo>(), R"({"whip_url": "w", "whep_url": 1})", true},
    {"GoLiveEmpty", [](const Json& j) { EXPECT_EQ(PublishInfo::fromGoLiveJson(j).whipUrl, ""); }, R"({})", false},
    {"GoLivePublishNull", [](const Json& j) { EXPECT_EQ(PublishInfo::fromGoLiveJson(j).whipUrl, ""); },
     R"({"publish": null, "stream": null})", false},
    {"GoLiveWhipUrl", [](const Json& j) { EXPECT_EQ(PublishInfo::fromGoLiveJson(j).whipUrl, "w"); },
     R"({"publish": {"whip_url": "w", "hls_url": "h"}, "stream": {"uuid": "u"}})", false},
    {"GoLiveStreamWithoutUuid", [](const Json& j) { PublishInfo::fromGoLiveJson(j); }, R"({"stream": {"title": "t"}})",
     true},
    {"GoLiveWhipUrlNumber", [](const Json& j) { PublishInfo::fromGoLiveJson(j); }, R"({"publish": {"whip_url": 3}})",
     true},
    {"GoLivePublishNotObject", [](const Json& j) { PublishInfo::fromGoLiveJson(j); }, R"({"publish": "w"})", true},

    // Scripture
    {"CueDefaults", decodes<ScriptureCue>([](const ScriptureCue& c) { EXPECT_EQ(c.ref, ""); }), R"({})", false},
    {"CueTextNumber", decodes<ScriptureCue>(), R"({"ref": "John 3:16", "text": 1})", true},
    {"CueUpdatedAtNumber", decodes<ScriptureCue>(), R"({"ref": "r", "updated_at": 17})", true},
    {"SuggestionDefaults", decodes<ScriptureSuggestion>([](const ScriptureSuggestion& s) {
         // The row gives ref as null and leaves preview out; both have to end as an empty string.
         EXPECT_EQ(s.ref, "");
         EXPECT_EQ(s.preview, "");
     }),
     R"({"ref": null})", false},
    {"SuggestionPreviewList", decodes<ScriptureSuggestion>(), R"({"preview": ["x"]})", true},
};

// Each row becomes a test of its own, for example
// Table/RecordDecoding.FollowsTheRules/AppUserMinimal, so a filter can run a single row and one
// failing row does not hide the others.
INSTANTIATE_TEST_SUITE_P(Table, RecordDecoding, testing::ValuesIn(kCases), caseName);

// Covers the order of choice for the public address: the organization's own channel_url first,
// otherwise base + "/c/" + slug.
TEST(OrgSummaryChannelUrl, FallsBackToThePublicWebBase) {
    // The key is present but empty, which must count as having no address of its own; returning it
    // as it stands would give a blank link.
    const auto withEmpty = OrgSummary::fromJson(Json::parse(R"({"id": 1, "slug": "grace", "channel_url": ""})"));
    EXPECT_EQ(withEmpty.publicChannelUrl(QStringLiteral("https://halvix.example")), "https://halvix.example/c/grace");
    // With no slug either, the result is just the base and "/c/", and nothing is thrown.
    const auto noSlug = OrgSummary::fromJson(Json::parse(R"({"id": 1})"));
    EXPECT_EQ(noSlug.publicChannelUrl(QStringLiteral("https://halvix.example")), "https://halvix.example/c/");
    const auto own = OrgSummary::fromJson(Json::parse(R"({"id": 1, "slug": "g", "channel_url": "https://own/c"})"));
    EXPECT_EQ(own.publicChannelUrl(QStringLiteral("https://halvix.example")), "https://own/c");

    setPublicWebBase(QStringLiteral("https://web.example/"));
    EXPECT_EQ(publicWebBase(), "https://web.example");
    EXPECT_EQ(withEmpty.publicChannelUrl(), "https://web.example/c/grace");
}

TEST(RecordLists, DecodeInOrderAndRejectNonObjects) {
    // The ids run 2, 1 on purpose: a decoder that sorted its elements would fail the checks on the
    // first and second entry.
    const Json home = Json::parse(R"({"assets": [{"id": 2}, {"id": 1, "title": "B"}]})");
    const auto assets = decodeListAt<LibraryAsset>(home, "assets");
    ASSERT_EQ(assets.size(), 2u);
    EXPECT_EQ(assets[0].id, 2);
    EXPECT_EQ(assets[1].title, "B");
    // A missing key means an empty list, not an error.
    EXPECT_TRUE(decodeListAt<LibraryAsset>(Json::object(), "assets").empty());
    // One bad element refuses the whole list, even after a good one; the caller gets an exception,
    // not a shortened list.
    EXPECT_THROW(decodeListAt<LibraryAsset>(Json::parse(R"({"assets": [{"id": 2}, null]})"), "assets"), RecordTypeError);
}

} // namespace
