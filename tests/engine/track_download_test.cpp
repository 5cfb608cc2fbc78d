// A track download on its own, against a real HTTP server on loopback.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <memory>
#include <optional>
#include <string>

#include "host/engine/track_download.h"
#include "tests/engine/engine_test_support.h"

using namespace halvix;
using namespace halvix::enginetest;
using engine::TrackDownload;

namespace {

QStringList entriesOf(const QTemporaryDir& dir) { return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden); }

} // namespace

// Each download answers exactly once, with the file or with why there is
// none, and a failed one leaves nothing behind. The answer drops the
// download, as its owner does.
TEST(TrackDownload, AnswersOnceWithTheFileOrTheError) {
    TinyHttpServer http;
    const QByteArray body(200000, 'x');
    http.serve("/song.wav", body);
    struct Case {
        const char* name;
        std::string url;
        std::optional<std::string> error; // expected message; none: the body arrives
    };
    const Case cases[] = {
        {"ok", http.url("/song.wav"), std::nullopt},
        {"not found", http.url("/nothing.wav"), "Track download failed (HTTP 404)"},
        {"refused", "http://127.0.0.1:1/x.wav", "Track download failed (Connection refused)"},
    };
    QNetworkAccessManager network;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString target = dir.filePath("track.wav");
        int answers = 0;
        TrackDownload::Result result;
        std::unique_ptr<TrackDownload> download;
        download = TrackDownload::start(network, c.url, target, [&](TrackDownload::Result r) {
            ++answers;
            result = std::move(r);
            download.reset();
        });
        ASSERT_TRUE(waitUntil([&] { return answers > 0; }, 5000));
        pumpFor(50);
        EXPECT_EQ(answers, 1);
        if (c.error) {
            ASSERT_TRUE(result.error);
            EXPECT_EQ(result.error->domain(), "NativeAudio");
            EXPECT_EQ(result.error->code(), 4);
            EXPECT_EQ(result.error->localizedDescription(), *c.error);
            EXPECT_FALSE(result.path);
            EXPECT_TRUE(entriesOf(dir).isEmpty()) << entriesOf(dir).join(' ').toStdString();
        } else {
            ASSERT_FALSE(result.error) << result.error->localizedDescription();
            ASSERT_EQ(result.path, target.toStdString());
            QFile file(target);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            EXPECT_EQ(file.readAll(), body);
            EXPECT_EQ(entriesOf(dir), QStringList{"track.wav"});
        }
    }
}

// What cannot start fails at once, before any request and without a file.
TEST(TrackDownload, RefusesABadUrlOrAnUnwritableFileAtOnce) {
    TinyHttpServer http;
    http.serve("/song.wav", "data");
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    struct Case {
        const char* name;
        std::string url;
        QString target;
        int code;
    };
    const Case cases[] = {
        {"space in host", "http://exa mple.com/x.wav", dir.filePath("a.wav"), 2},
        {"no host", "file:///tmp/x.wav", dir.filePath("b.wav"), 2},
        {"missing folder", http.url("/song.wav"), dir.filePath("no/such/folder/c.wav"), 5},
    };
    QNetworkAccessManager network;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool answered = false;
        try {
            auto download =
                TrackDownload::start(network, c.url, c.target, [&](TrackDownload::Result) { answered = true; });
            ADD_FAILURE() << "started";
        } catch (const HostError& e) {
            EXPECT_EQ(e.code(), c.code) << e.localizedDescription();
        }
        pumpFor(30);
        EXPECT_FALSE(answered);
    }
    EXPECT_TRUE(entriesOf(dir).isEmpty());
}

// A cancelled download never answers and leaves no file, whole or partial;
// so does one dropped while it runs.
TEST(TrackDownload, CancelAndDropAreSilentAndLeaveNoFile) {
    TinyHttpServer http;
    http.slowDelayMs = 300;
    http.serve("/slow/song.wav", QByteArray(100000, 'y'));
    QNetworkAccessManager network;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    int answers = 0;
    auto count = [&](TrackDownload::Result) { ++answers; };

    auto cancelled = TrackDownload::start(network, http.url("/slow/song.wav"), dir.filePath("a.wav"), count);
    auto dropped = TrackDownload::start(network, http.url("/slow/song.wav"), dir.filePath("b.wav"), count);
    pumpFor(50);
    cancelled->cancel();
    dropped.reset();
    pumpFor(http.slowDelayMs + 300);
    EXPECT_EQ(answers, 0);
    EXPECT_TRUE(entriesOf(dir).isEmpty()) << entriesOf(dir).join(' ').toStdString();
    cancelled.reset(); // destroying a cancelled download is harmless
}
