// ApiClient against the real local service, end to end over loopback.
#include "tests/service_client/test_support.h"
#include "tests/support_service/local_service_process.h"
#include "tests/support_service/test_media.h"
#include "ui/services/api_client.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace studio;
using halvix::test::await;

namespace {

// Runs the client against a real service process to check that the two agree on paths, fields and
// error messages. One process serves the whole suite, while a test gets its own client, signs in,
// loads the home data and works on the stream found there. What a test uploads or changes
// therefore stays visible to later tests, so they compare against the end of a list or clear the
// state first instead of assuming an empty service.
class ApiClientService : public testing::Test {
protected:
    static void SetUpTestSuite() { service = new halvix::test::LocalServiceProcess(); }
    static void TearDownTestSuite() {
        delete service;
        service = nullptr;
    }

    // login comes first because it stores the token that creatorHome needs. If a call throws or
    // the stream is missing, gtest skips the test body, so the tests can use home.stream and uuid
    // without checking them again.
    void SetUp() override {
        api = std::make_unique<ApiClient>(QUrl(service->apiBase()));
        await(api->login(service->demoEmail(), service->demoPassword()));
        home = await(api->creatorHome());
        ASSERT_TRUE(home.stream);
        uuid = home.stream->uuid;
    }

    // The QFile is destroyed on return, which flushes and closes it, so the path is ready to
    // upload. EXPECT is used because ASSERT cannot be used in a function that returns a value.
    QString writeFile(const QString& name, const QByteArray& content) {
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
        return path;
    }

    // Fetches with a network manager of its own and no Authorization header, so a media URL has to
    // work without the token. Errors are not reported here; they show up when the caller compares
    // the bytes.
    QByteArray download(const QString& url) {
        QNetworkAccessManager nam;
        QNetworkReply* reply = nam.get(QNetworkRequest(QUrl(url)));
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        const QByteArray body = reply->readAll();
        reply->deleteLater();
        return body;
    }

    static halvix::test::LocalServiceProcess* service;
    std::unique_ptr<ApiClient> api;
    CreatorHome home;
    QString uuid;
    QTemporaryDir dir;
};

halvix::test::LocalServiceProcess* ApiClientService::service = nullptr;

TEST_F(ApiClientService, SessionLoginMeAndLogout) {
    EXPECT_EQ(await(api->me()).name, "Demo Pastor");
    ASSERT_TRUE(home.organization);
    EXPECT_TRUE(home.organization->isChurch());
    EXPECT_EQ(home.organization->publicChannelUrl(service->webBase()), service->webBase() + "/c/grace-fellowship");
    EXPECT_TRUE(home.canBroadcast);
    EXPECT_GE(home.streams.size(), 1u);

    // Saved first, because logout makes the client forget it.
    const QString token = api->token().value();
    await(api->logout());
    EXPECT_FALSE(api->token());
    // Putting the token back separates two effects: the 401 shows that the service has revoked it,
    // not merely that the client dropped it.
    api->setToken(token); // the old token no longer works
    try {
        await(api->me());
        FAIL() << "expected 401";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.message(), "Unauthenticated.");
        EXPECT_EQ(e.statusCode(), 401);
    }

    try {
        // The expected text is the service's own, so the client must pass it on and not use its
        // "Login failed" fallback.
        await(api->login(service->demoEmail(), QStringLiteral("wrong password")));
        FAIL() << "expected 422";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.message(), "These credentials do not match our records.");
        EXPECT_EQ(e.statusCode(), 422);
    }
    // Blanks around the e-mail do not matter.
    EXPECT_NO_THROW(await(api->login(QStringLiteral("  ") + service->demoEmail() + QStringLiteral(" "),
                                     service->demoPassword())));
}

// The steps build on each other: the stream goes live, is paused and is ended, and only then is a
// further pause refused. Changing the order changes which calls the service accepts.
TEST_F(ApiClientService, StreamLifecycle) {
    const PublishInfo info = await(api->publish(uuid));
    EXPECT_TRUE(info.whipUrl.startsWith(service->webBase() + QStringLiteral("/whip/"))) << info.whipUrl.toStdString();

    const PublishInfo live = await(api->goLive(uuid));
    // Going live must hand out the same address that publish announced, so a caller may use either
    // one.
    EXPECT_EQ(live.whipUrl, info.whipUrl);
    EXPECT_EQ(await(api->creatorHome()).stream->uuid, uuid);

    const StreamSummary paused = await(api->pauseStream(uuid));
    EXPECT_EQ(paused.uuid, uuid);
    const StreamSummary ended = await(api->endStream(uuid));
    EXPECT_EQ(ended.uuid, uuid);
    EXPECT_TRUE(ended.listenUrl.value().endsWith(QStringLiteral("/listen/") + uuid));
    // Pausing an ended stream is refused with the service's own message.
    try {
        await(api->pauseStream(uuid));
        FAIL() << "expected 422";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.statusCode(), 422);
        EXPECT_FALSE(e.message().isEmpty());
    }
    await(api->goLive(uuid)); // a rehearsal can go live again

    try {
        // An unknown stream must come through as the service's 404, not as an empty PublishInfo.
        await(api->publish(QStringLiteral("no-such-stream")));
        FAIL() << "expected 404";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.statusCode(), 404);
    }
}

TEST_F(ApiClientService, LibraryUploadAndList) {
    // Real audio (the service checks what an upload is), padded past 2 MB
    // with an ID3v2-skippable tail so the upload takes more than one chunk.
    QByteArray audio = QByteArray::fromStdString(halvix::test::testMediaBytes("mp3"));
    // Adds 2097169 zero bytes. The extra 17 keep the padding from being a round number of blocks,
    // so a short last chunk is covered too.
    audio.append(QByteArray(2 * 1024 * 1024 + 17, '\0'));
    const QString path = writeFile(QStringLiteral("Opening Hymn.mp3"), audio);
    qint64 sent = 0, total = 0;
    const LibraryAsset titled = await(api->uploadLibraryAsset(path, uuid, QStringLiteral("Welcome"), [&](qint64 s, qint64 t) {
        sent = s;
        total = t;
    }));
    EXPECT_EQ(titled.title, "Welcome");
    // The total includes the multipart framing around the file, so it is larger than the audio
    // itself.
    EXPECT_GT(total, audio.size());
    EXPECT_EQ(sent, total);
    const LibraryAsset untitled = await(api->uploadLibraryAsset(path, uuid, QString()));
    EXPECT_EQ(untitled.title, "Opening Hymn"); // the service names it after the file

    const auto assets = await(api->library(uuid));
    // At least two and not exactly two, because the shared service may already hold assets. It is
    // fatal because size() - 2 below would wrap around on a shorter list.
    ASSERT_GE(assets.size(), 2u);
    // New assets are added at the end, so the two uploads are the last two entries, in the order
    // they were made.
    EXPECT_EQ(assets[assets.size() - 2].id, titled.id);
    EXPECT_EQ(assets.back().id, untitled.id);
    EXPECT_EQ(download(titled.url), audio);
}

TEST_F(ApiClientService, GalleryBackgroundAndDelete) {
    // Real media: the service checks what an upload is.
    const QByteArray jpeg = QByteArray::fromStdString(halvix::test::testMediaBytes("jpg"));
    const GalleryItem photo = await(api->uploadGalleryImage(writeFile(QStringLiteral("choir.jpg"), jpeg), uuid));
    EXPECT_FALSE(photo.isVideo());
    const GalleryItem reel = await(api->uploadGalleryReel(
        writeFile(QStringLiteral("reel.mp4"), QByteArray::fromStdString(halvix::test::testMediaBytes("mp4"))), uuid));
    EXPECT_TRUE(reel.isVideo());

    auto items = await(api->gallery(uuid));
    // Captures items by reference, so after the list is fetched again below the same lambda
    // searches the new contents.
    auto has = [&](qint64 id) {
        return std::any_of(items.begin(), items.end(), [&](const GalleryItem& g) { return g.id == id; });
    };
    EXPECT_TRUE(has(photo.id));
    EXPECT_TRUE(has(reel.id));
    EXPECT_EQ(download(photo.url), jpeg);

    await(api->deleteGalleryItem(uuid, photo.id));
    items = await(api->gallery(uuid));
    EXPECT_FALSE(has(photo.id));
    EXPECT_TRUE(has(reel.id));
    try {
        // Deleting the same item twice is an error, not a silent success: the second attempt gets
        // a 404.
        await(api->deleteGalleryItem(uuid, photo.id));
        FAIL() << "expected 404";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.statusCode(), 404);
    }

    const QByteArray png = QByteArray::fromStdString(halvix::test::testMediaBytes("png"));
    const auto background = await(api->uploadListenBackground(writeFile(QStringLiteral("bg.png"), png), uuid));
    ASSERT_TRUE(background);
    // The returned address must deliver exactly the bytes that were uploaded, so the image is
    // stored unchanged.
    EXPECT_EQ(download(*background), png);
}

TEST_F(ApiClientService, ScriptureStoreShowSuggestClear) {
    // Clears first because the service is shared and a verse may still be showing. It also means
    // that scriptureShow is tested with nothing stored.
    await(api->scriptureClear(uuid));
    EXPECT_FALSE(await(api->scriptureShow(uuid)));

    // The service tidies the reference: "john 3 16" is stored and returned as "John 3:16", and the
    // short forms below get their full book names.
    const ScriptureCue cue = await(api->scriptureStore(uuid, QStringLiteral("john 3 16")));
    EXPECT_EQ(cue.ref, "John 3:16");
    const auto shown = await(api->scriptureShow(uuid));
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->ref, "John 3:16");

    EXPECT_EQ(await(api->scriptureStore(uuid, QStringLiteral("1 Cor 13:4-7"))).ref, "1 Corinthians 13:4-7");
    // This becomes the verse on show, which the check after the refused reference relies on.
    EXPECT_EQ(await(api->scriptureStore(uuid, QStringLiteral("Psalm 23"))).ref, "Psalms 23");

    const auto suggestions = await(api->scriptureSuggest(uuid, QStringLiteral("John 3:16")));
    ASSERT_FALSE(suggestions.empty());
    EXPECT_EQ(suggestions.front().ref, "John 3:16");
    EXPECT_TRUE(suggestions.front().preview.startsWith(QStringLiteral("For God so loved the world")));
    // A query that is not a reference is searched for in the verse text, so a phrase leads to
    // Psalms 23:1.
    const auto words = await(api->scriptureSuggest(uuid, QStringLiteral("shepherd; I shall not want")));
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(words.front().ref, "Psalms 23:1");
    // Quotes and wildcards are text to search for, not SQL or patterns.
    EXPECT_TRUE(await(api->scriptureSuggest(uuid, QStringLiteral("zzqx' OR '1'='1"))).empty());
    EXPECT_TRUE(await(api->scriptureSuggest(uuid, QStringLiteral("_% love"))).size() > 0);

    try {
        await(api->scriptureStore(uuid, QStringLiteral("Hezekiah 4:2")));
        FAIL() << "expected 422";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.statusCode(), 422);
        EXPECT_FALSE(e.message().isEmpty());
    }
    EXPECT_EQ(await(api->scriptureShow(uuid))->ref, "Psalms 23"); // a bad ref keeps the shown verse

    await(api->scriptureClear(uuid));
    EXPECT_FALSE(await(api->scriptureShow(uuid)));
}

} // namespace
