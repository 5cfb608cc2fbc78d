/*
 * Pins how a remote track URL is recognised and how its temporary file is named: a fixed prefix,
 * the id with unsafe characters percent-escaped, and an extension taken from the URL path.
 */
#include <gtest/gtest.h>

#include "host/engine/rules/track_files.h"

using namespace halvix::engine;

TEST(TrackFiles, RemoteSchemeIsCaseSensitive) {
    EXPECT_TRUE(isRemoteTrackUrl("http://x/a.mp3"));
    EXPECT_TRUE(isRemoteTrackUrl("https://x/a.mp3"));
    EXPECT_FALSE(isRemoteTrackUrl("HTTP://x/a.mp3"));
    EXPECT_FALSE(isRemoteTrackUrl("ftp://x/a.mp3"));
    EXPECT_FALSE(isRemoteTrackUrl("/tmp/a.mp3"));
}

TEST(TrackFiles, NamesAreSingleSafeFileNames) {
    struct Case { std::string id, url, expected; };
    // Escaping % itself keeps ids apart: a/b becomes a%2Fb, while a%2Fb becomes a%252Fb. A
    // missing, overlong or escaped extension falls back to .m4a. The id with a NUL is given its
    // length because a plain C string would end there.
    const Case cases[] = {
        {"asset-12", "https://cdn.example/a/b/song.mp3", "hx-track-asset-12.mp3"},
        {"asset-12", "https://cdn.example/a/b/song", "hx-track-asset-12.m4a"},
        {"asset-12", "https://cdn.example/a/b/song.mp3?x=1#y", "hx-track-asset-12.mp3"},
        {"../../etc/passwd", "https://h/x.wav", "hx-track-%2E%2E%2F%2E%2E%2Fetc%2Fpasswd.wav"},
        {"a/b", "https://h/x.wav", "hx-track-a%2Fb.wav"},
        {"a_b", "https://h/x.wav", "hx-track-a_b.wav"},
        {"a%2Fb", "https://h/x.wav", "hx-track-a%252Fb.wav"},
        {"x", "https://h/x.%2F..%2Fevil", "hx-track-x.m4a"},
        {"x", "https://h/dir.d/file", "hx-track-x.m4a"},
        {"x", "https://h/x.averyverylongext", "hx-track-x.m4a"},
        {std::string("n\0ul", 4), "https://h/x.ogg", "hx-track-n%00ul.ogg"},
        {"", "https://h/x.flac", "hx-track-.flac"},
    };
    for (const auto& c : cases) EXPECT_EQ(trackTempFileName(c.id, c.url), c.expected) << c.id;
}

TEST(TrackFiles, LongIdsStayUniqueAndShort) {
    const std::string a(400, 'a');
    std::string b = a;
    // The ids differ only in their last character, so merely cutting them short would make the
    // names collide; 255 bytes is the usual Linux limit for a file name.
    b.back() = 'b';
    const auto na = trackTempFileName(a, "https://h/x.mp3");
    const auto nb = trackTempFileName(b, "https://h/x.mp3");
    EXPECT_NE(na, nb);
    EXPECT_LE(na.size(), 255u);
    EXPECT_EQ(na.find('/'), std::string::npos);
}
