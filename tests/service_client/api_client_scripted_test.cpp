// ApiClient against a scripted HTTP server on loopback: the exact requests
// it sends and how it reads every kind of answer.
#include "tests/service_client/test_support.h"
#include "ui/services/api_client.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

using namespace studio;
using halvix::test::await;
using testsupport::ScriptedServer;

namespace {

// Checks ApiClient from both ends: what it makes of a scripted answer, and the exact bytes it put
// on the wire to get it. A test pushes a reply onto the loopback server, makes a call, runs the
// event loop until the future settles, and then looks at the result or at the recorded request.
// Expected errors go through failure(), which turns a thrown ApiException into a value whose
// message and status can be compared. Two table-driven suites build on the same fixture, one for
// reading answers and one for request lines. Push the reply before the call that should receive
// it.
class ApiClientScripted : public testing::Test {
protected:
    ScriptedServer server;
    // The base URL comes from server.base(), so server has to be declared above this member:
    // members are initialised in declaration order. Destruction runs the other way, so the client
    // is gone before its server.
    ApiClient api{QUrl(QString::fromStdString(server.base() + "/api/v1"))};

    // Waits for the future and returns the ApiException it failed with. Another exception type is
    // not caught here and ends the test as an error. If the call succeeds, a non-fatal failure is
    // recorded and an exception with no text is returned, because FAIL() cannot be used in a
    // function that returns a value.
    template <typename T>
    ApiException failure(toolkit::Future<T> f) {
        try {
            await(std::move(f));
        } catch (const ApiException& e) {
            return e;
        }
        ADD_FAILURE() << "expected ApiException";
        return ApiException(QString());
    }
};

// ---- how answers are read ----

struct AnswerCase {
    // Becomes the last part of the test's name, so it must be unique in the table and use only
    // letters, digits and underscores.
    const char* name;
    int status;
    const char* contentType;
    std::string body;
    const char* expectedMessage; // nullptr: the call succeeds
};

// WithParamInterface adds only the parameter, since the fixture already derives from
// testing::Test; TestWithParam would bring in that base a second time. A row gets its own server
// and client.
class AnswerReading : public ApiClientScripted, public testing::WithParamInterface<AnswerCase> {};

// The rows all go through me(), so "Session expired" in the table is simply me()'s fallback text.
// It is expected wherever the body offers no usable message, even for a 500 or a 503.
TEST_P(AnswerReading, MeGivesTheExpectedOutcome) {
    const auto& c = GetParam();
    server.push(c.status, c.contentType, c.body);
    api.setToken(QStringLiteral("tok"));
    auto f = api.me();
    // Success has to leave early, because failure() records a test failure when nothing is thrown.
    if (!c.expectedMessage) {
        EXPECT_NO_THROW(await(f));
        return;
    }
    const ApiException e = failure(f);
    EXPECT_EQ(e.message().toStdString(), c.expectedMessage);
    EXPECT_EQ(e.statusCode(), c.status);
}

// The rows fix the order of choice: a textual "message", then the first entry under "errors", then
// the fallback. In ErrorsInReceivedOrder "password" comes before "email", so a parser that sorts
// keys would wrongly give "Taken.". A number inside an error list is turned into text (42 gives
// "42"), but a numeric "message" is ignored. An empty first list gives the fallback. The charset
// rows compare UTF-8 output: the single Latin-1 byte E9 must come out as C3 A9.
const AnswerCase kAnswers[] = {
    {"Unauthenticated", 401, "application/json", R"({"message":"Unauthenticated."})", "Unauthenticated."},
    {"EmptyUnauthorized", 401, "", "", "Session expired"},
    {"ErrorsInReceivedOrder", 422, "application/json",
     R"({"message":null,"errors":{"password":["Too short.","Needs a digit."],"email":["Taken."]}})", "Too short."},
    {"ErrorsValueNotAList", 422, "application/json", R"({"errors":{"email":"Bad e-mail."}})", "Bad e-mail."},
    {"ErrorsNumberElement", 422, "application/json", R"({"errors":{"code":[42]}})", "42"},
    {"EmptyErrorsObject", 422, "application/json", R"({"errors":{}})", "Session expired"},
    {"EmptyFirstErrorList", 422, "application/json", R"({"errors":{"email":[]}})", "Session expired"},
    {"ErrorsNotAnObject", 422, "application/json", R"({"errors":["x"]})", "Session expired"},
    {"MessageWinsOverErrors", 422, "application/json", R"({"message":"Invalid.","errors":{"a":["b"]}})", "Invalid."},
    {"MessageNotText", 400, "application/json", R"({"message":5})", "Session expired"},
    {"ServerErrorHtml", 500, "text/html", "<html><body>Oops</body></html>", "Session expired"},
    {"TopLevelArray", 400, "application/json", R"(["message"])", "Session expired"},
    {"BrokenJson", 503, "application/json", R"({"message": "Down)", "Session expired"},
    {"Latin1Charset", 409, "application/json; charset=iso-8859-1", "{\"message\":\"Caf\xE9\"}", "Caf\xC3\xA9"},
    {"Utf8WithoutCharset", 409, "application/json", "{\"message\":\"Caf\xC3\xA9\"}", "Caf\xC3\xA9"},
    {"QuotedUtf8Charset", 409, "text/plain; charset=\"UTF-8\"", "{\"message\":\"Caf\xC3\xA9\"}", "Caf\xC3\xA9"},
    // Not JSON by type and no charset: Latin-1, so the UTF-8 bytes read as two characters.
    {"TextWithoutCharsetIsLatin1", 409, "text/plain", "{\"message\":\"Caf\xC3\xA9\"}", "Caf\xC3\x83\xC2\xA9"},
    {"Success", 200, "application/json", R"({"user":{"id":1}})", nullptr},
};

// The generator names the tests after the rows, as in
// Table/AnswerReading.MeGivesTheExpectedOutcome/Success, so a failing row can be run alone with a
// filter.
INSTANTIATE_TEST_SUITE_P(Table, AnswerReading, testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

// A 2xx answer whose body is empty, is not JSON or is not a JSON object is read as {}. What the
// caller then gets depends on the call: an empty list, no value, or a record with empty fields.
TEST_F(ApiClientScripted, EmptyOrNonJsonSuccessCountsAsAnEmptyObject) {
    api.setToken(QStringLiteral("tok"));
    server.push(200, "", "");
    EXPECT_TRUE(await(api.library(QStringLiteral("u"))).empty());
    server.push(200, "text/html", "<html></html>");
    EXPECT_TRUE(await(api.gallery(QStringLiteral("u"))).empty());
    server.push(204, "", "");
    EXPECT_FALSE(await(api.scriptureShow(QStringLiteral("u"))).has_value());
    server.push(200, "application/json", "");
    // goLive accepts an answer without a publish entry and gives an empty URL, whereas publish
    // throws RecordTypeError for {} in the next test. Callers of goLive therefore have to handle
    // an empty whipUrl.
    EXPECT_EQ(await(api.goLive(QStringLiteral("u"))).whipUrl, "");
    server.push(200, "application/json", "[1,2]");
    EXPECT_NO_THROW(await(api.scriptureClear(QStringLiteral("u"))));
}

// Here the status is 200 and the JSON parses, but a required part is absent or has the wrong type.
// These cases surface as RecordTypeError instead of ApiException, so code that catches only
// ApiException will not see them.
TEST_F(ApiClientScripted, WrongShapesAreTypeErrorsNotServiceErrors) {
    api.setToken(QStringLiteral("tok"));
    server.push(200, "application/json", R"({"user":{"name":"no id"}})");
    EXPECT_THROW(await(api.me()), RecordTypeError);
    server.push(200, "application/json", R"({"token":"t"})");
    EXPECT_THROW(await(api.login(QStringLiteral("a@b"), QStringLiteral("p"))), RecordTypeError);
    // One bad element fails the whole list: {"id":1} is acceptable on its own, but the "x" beside
    // it makes the call throw instead of returning one asset.
    server.push(200, "application/json", R"({"assets":[{"id":1},"x"]})");
    EXPECT_THROW(await(api.library(QStringLiteral("u"))), RecordTypeError);
    server.push(200, "application/json", R"({"stream":{"title":"no uuid"}})");
    EXPECT_THROW(await(api.pauseStream(QStringLiteral("u"))), RecordTypeError);
    server.push(200, "application/json", R"({})");
    EXPECT_THROW(await(api.publish(QStringLiteral("u"))), RecordTypeError);
    // A stored scripture that is not an object is a service failure.
    server.push(200, "application/json", R"({"scripture":"John 3:16"})");
    const ApiException e = failure(api.scriptureStore(QStringLiteral("u"), QStringLiteral("John 3:16")));
    EXPECT_EQ(e.message(), "Could not show scripture");
    // scriptureShow: anything but an object means none.
    server.push(200, "application/json", R"({"scripture":null})");
    EXPECT_FALSE(await(api.scriptureShow(QStringLiteral("u"))).has_value());
}

TEST_F(ApiClientScripted, ResultsAreReadFromTheirKeys) {
    api.setToken(QStringLiteral("tok"));
    // The reply carries both a stream and a publish entry; goLive takes its URL from
    // publish.whip_url.
    server.push(200, "application/json", R"({"stream":{"uuid":"s1"},"publish":{"whip_url":"http://w/1"}})");
    EXPECT_EQ(await(api.goLive(QStringLiteral("s1"))).whipUrl, "http://w/1");
    server.push(200, "application/json", R"({"stream":{"uuid":"s1","listen_url":"http://l"}})");
    EXPECT_EQ(await(api.endStream(QStringLiteral("s1"))).listenUrl.value(), "http://l");
    // The second suggestion has no preview and must still be kept, so ref is enough for an entry
    // to count.
    server.push(200, "application/json", R"({"suggestions":[{"ref":"John 3:16","preview":"For God"},{"ref":"John 3:17"}]})");
    const auto s = await(api.scriptureSuggest(QStringLiteral("s1"), QStringLiteral("john 3")));
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].preview, "For God");
    EXPECT_EQ(s[1].ref, "John 3:17");
    server.push(200, "application/json", R"({"background_url":null})");
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("bg.jpg"));
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("jpeg");
    // QFile buffers writes and f is still in scope during the upload, so it has to be closed here
    // for the bytes to be in the file when the client opens it.
    f.close();
    // A null background_url in a successful answer means no value, not an error.
    EXPECT_FALSE(await(api.uploadListenBackground(file, QStringLiteral("s1"))).has_value());
}

// ---- what is sent ----

struct EndpointCase {
    const char* name;
    // Takes the client as an argument because the table is built before a fixture exists. The row
    // lambdas drop the returned future, so these tests also show that a request goes out when
    // nobody keeps its result.
    std::function<void(ApiClient&)> call;
    const char* requestLine;
};

class EndpointRequests : public ApiClientScripted, public testing::WithParamInterface<EndpointCase> {};

// With the future dropped there is nothing to await, so the test runs an event loop itself and
// watches the server's list of requests.
TEST_P(EndpointRequests, SendMethodPathHeadersAndUseTheirFallback) {
    const auto& c = GetParam();
    api.setToken(QStringLiteral("secret-token"));
    server.push(500, "text/html", "<h1>down</h1>");
    c.call(api);
    // Run the loop until the request has been answered.
    QEventLoop loop;
    // Upper limit for the wait: if the call never sends anything, the loop still ends after 1.5 s
    // and the size check below fails instead of the test hanging.
    QTimer::singleShot(1500, &loop, &QEventLoop::quit);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        // The loop runs another 100 ms after the first request is seen. That gives the answer time
        // to arrive and lets an unwanted second request show up, which the check for exactly one
        // would then catch.
        if (!server.requests().empty()) QTimer::singleShot(100, &loop, &QEventLoop::quit);
    });
    poll.start(5);
    loop.exec();
    ASSERT_EQ(server.requests().size(), 1u);
    const auto req = server.last();
    EXPECT_EQ(req.requestLine, c.requestLine);
    EXPECT_EQ(req.header("Accept"), "application/json");
    EXPECT_EQ(req.header("Authorization"), "Bearer secret-token");
}

// A namespace-scope constant, so the captureless lambdas in the table can use it. They read it
// when they run, not when the table is built.
const QString U = QStringLiteral("9f1c-uuid");

// Method, path and query are compared as one string. In UuidIsOneSegment, "../me?x=1" must become
// "..%2Fme%3Fx%3D1": with the slash and the question mark escaped, the server sees one odd segment
// and not a different path with a query. Login and the uploads are checked in their own tests
// because their bodies matter too.
const EndpointCase kEndpoints[] = {
    {"Me", [](ApiClient& a) { a.me(); }, "GET /api/v1/me HTTP/1.1"},
    {"Logout", [](ApiClient& a) { a.logout(); }, "POST /api/v1/auth/logout HTTP/1.1"},
    {"CreatorHome", [](ApiClient& a) { a.creatorHome(); }, "GET /api/v1/creator/home HTTP/1.1"},
    {"Publish", [](ApiClient& a) { a.publish(U); }, "GET /api/v1/streams/9f1c-uuid/publish HTTP/1.1"},
    {"GoLive", [](ApiClient& a) { a.goLive(U); }, "POST /api/v1/streams/9f1c-uuid/go-live HTTP/1.1"},
    {"Pause", [](ApiClient& a) { a.pauseStream(U); }, "POST /api/v1/streams/9f1c-uuid/pause HTTP/1.1"},
    {"End", [](ApiClient& a) { a.endStream(U); }, "POST /api/v1/streams/9f1c-uuid/end HTTP/1.1"},
    {"Library", [](ApiClient& a) { a.library(U); }, "GET /api/v1/streams/9f1c-uuid/library HTTP/1.1"},
    {"Gallery", [](ApiClient& a) { a.gallery(U); }, "GET /api/v1/streams/9f1c-uuid/gallery HTTP/1.1"},
    {"DeleteGalleryItem", [](ApiClient& a) { a.deleteGalleryItem(U, 42); },
     "DELETE /api/v1/streams/9f1c-uuid/gallery/42 HTTP/1.1"},
    {"ScriptureShow", [](ApiClient& a) { a.scriptureShow(U); }, "GET /api/v1/streams/9f1c-uuid/scripture HTTP/1.1"},
    {"ScriptureClear", [](ApiClient& a) { a.scriptureClear(U); }, "DELETE /api/v1/streams/9f1c-uuid/scripture HTTP/1.1"},
    {"ScriptureStore", [](ApiClient& a) { a.scriptureStore(U, QStringLiteral("John 3:16")); },
     "POST /api/v1/streams/9f1c-uuid/scripture HTTP/1.1"},
    {"ScriptureSuggest", [](ApiClient& a) { a.scriptureSuggest(U, QStringLiteral("love")); },
     "GET /api/v1/streams/9f1c-uuid/scripture/suggest?q=love HTTP/1.1"},
    // A uuid can never step out of its path segment.
    {"UuidIsOneSegment", [](ApiClient& a) { a.library(QStringLiteral("../me?x=1")); },
     "GET /api/v1/streams/..%2Fme%3Fx%3D1/library HTTP/1.1"},
};

INSTANTIATE_TEST_SUITE_P(Table, EndpointRequests, testing::ValuesIn(kEndpoints),
                         [](const auto& info) { return std::string(info.param.name); });


// Drops the result type so that calls returning different records fit into one list of
// Future<void>. Success and failure both pass through: r.get() rethrows a stored exception, and
// current_exception() hands it on with its type intact, so failure() can still catch ApiException.
// The promise is shared because the callback may run after this function has returned.
template <typename T>
toolkit::Future<void> discard(toolkit::Future<T> f) {
    auto p = std::make_shared<toolkit::Promise<void>>();
    f.then([p](toolkit::Future<T> r) {
        try {
            r.get();
            p->setValue();
        } catch (...) {
            p->setException(std::current_exception());
        }
    });
    return p->future();
}

// The answer is an HTML 500 with no message in it, so the text must come from the call itself.
// logout is not in the list because it swallows errors; it has its own test.
TEST_F(ApiClientScripted, EachCallHasItsOwnFallbackMessage) {
    api.setToken(QStringLiteral("t"));
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("x.bin"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    // The calls are wrapped in lambdas so that nothing is sent while the list is being built. A
    // request starts only inside the loop, after its reply has been pushed.
    const std::vector<std::pair<std::function<toolkit::Future<void>()>, const char*>> calls = {
        {[&] { return discard(api.login(QStringLiteral("a"), QStringLiteral("b"))); }, "Login failed"},
        {[&] { return discard(api.me()); }, "Session expired"},
        {[&] { return discard(api.creatorHome()); }, "Could not load studio"},
        {[&] { return discard(api.publish(U)); }, "Publish info unavailable"},
        {[&] { return discard(api.goLive(U)); }, "Could not go live"},
        {[&] { return discard(api.pauseStream(U)); }, "Could not pause"},
        {[&] { return discard(api.endStream(U)); }, "Could not end stream"},
        {[&] { return discard(api.library(U)); }, "Could not load library"},
        {[&] { return discard(api.uploadLibraryAsset(file, U, QString())); }, "Upload failed"},
        {[&] { return discard(api.gallery(U)); }, "Could not load gallery"},
        {[&] { return discard(api.uploadGalleryImage(file, U)); }, "Photo upload failed"},
        {[&] { return discard(api.uploadGalleryReel(file, U)); }, "Reel upload failed"},
        {[&] { return discard(api.uploadListenBackground(file, U)); }, "Background upload failed"},
        {[&] { return discard(api.deleteGalleryItem(U, 1)); }, "Could not delete gallery item"},
        {[&] { return discard(api.scriptureSuggest(U, QStringLiteral("q"))); }, "Could not search scripture"},
        {[&] { return discard(api.scriptureStore(U, QStringLiteral("r"))); }, "Could not show scripture"},
        {[&] { return discard(api.scriptureShow(U)); }, "Could not load scripture"},
        {[&] { return discard(api.scriptureClear(U)); }, "Could not clear scripture"},
    };
    // One call at a time: the reply is pushed, the call made and its failure awaited before the
    // next round, so replies and calls cannot get mixed up.
    for (const auto& [call, fallback] : calls) {
        server.push(500, "text/html", "<html>error</html>");
        const ApiException e = failure(call());
        EXPECT_EQ(e.message().toStdString(), fallback);
        EXPECT_EQ(e.statusCode(), 500);
    }
}

// An old token is set first to show that login leaves it out of the request and then replaces it
// with the one in the answer. The e-mail loses its surrounding blanks and tab, while the password
// keeps its blanks, since they may be part of it.
TEST_F(ApiClientScripted, LoginSendsTrimmedEmailExactPasswordAndNoAuthorization) {
    api.setToken(QStringLiteral("old"));
    server.push(200, "application/json", R"({"token":"new-token","user":{"id":9,"name":"Ada"}})");
    const auto result = await(api.login(QStringLiteral("  ada@example.org \t"), QStringLiteral("  pa ss ")));
    EXPECT_EQ(result.token, "new-token");
    EXPECT_EQ(result.user.name, "Ada");
    EXPECT_EQ(api.token().value(), "new-token");
    const auto req = server.last();
    EXPECT_EQ(req.requestLine, "POST /api/v1/auth/login HTTP/1.1");
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(req.header("Accept"), "application/json");
    EXPECT_FALSE(req.hasHeader("Authorization"));
    // Compared as raw text, so the key order and the compact form without spaces are fixed as well
    // as the values.
    EXPECT_EQ(req.body, R"({"email":"ada@example.org","password":"  pa ss ","device_name":"halvix-studio-desktop"})");
}

TEST_F(ApiClientScripted, NoAuthorizationHeaderWithoutToken) {
    // Covers both ways of having no token: an empty optional, and an optional that holds a null
    // QString. The second has a value, so a has_value() check alone would send a bare "Bearer"
    // header.
    for (const auto& token : {std::optional<QString>(), std::optional<QString>(QString())}) {
        api.setToken(token);
        server.push(200, "application/json", R"({"user":{"id":1}})");
        await(api.me());
        EXPECT_FALSE(server.last().hasHeader("Authorization"));
    }
    api.setToken(QStringLiteral("abc"));
    server.push(200, "application/json", R"({"user":{"id":1}})");
    await(api.me());
    EXPECT_EQ(server.last().header("Authorization"), "Bearer abc");
}

TEST_F(ApiClientScripted, TokenIsReadWhenTheRequestIsBuilt) {
    api.setToken(QStringLiteral("first"));
    server.push(200, "application/json", R"({"user":{"id":1}})");
    // me() must build its request before it returns. The token is changed before the event loop
    // runs again, and the server still has to receive "Bearer first". logout depends on the same
    // rule when it clears the token straight after sending.
    auto f = api.me();
    api.setToken(QStringLiteral("second"));
    await(f);
    EXPECT_EQ(server.last().header("Authorization"), "Bearer first");
}

TEST_F(ApiClientScripted, ScriptureStoreSendsJsonAndSuggestEncodesTheQuery) {
    api.setToken(QStringLiteral("t"));
    server.push(200, "application/json", R"({"scripture":{"ref":"John 3:16","text":"For God"}})");
    // The reference goes out exactly as typed; the tidy "John 3:16" is taken from the answer, not
    // worked out by the client.
    EXPECT_EQ(await(api.scriptureStore(U, QStringLiteral("john 3 16"))).ref, "John 3:16");
    EXPECT_EQ(server.last().header("Content-Type"), "application/json");
    EXPECT_EQ(server.last().body, R"({"ref":"john 3 16"})");

    server.push(200, "application/json", R"({"suggestions":[]})");
    // The characters here would change the query if sent raw: & starts a new parameter, # ends the
    // query, and + is often read as a space. So + becomes %2B, a space becomes %20, and é is sent
    // as its two UTF-8 bytes, %C3%A9.
    await(api.scriptureSuggest(U, QStringLiteral("a&b=c+d é/?#")));
    EXPECT_EQ(server.last().requestLine,
              "GET /api/v1/streams/9f1c-uuid/scripture/suggest?q=a%26b%3Dc%2Bd%20%C3%A9%2F%3F%23 HTTP/1.1");
}

// The order inside logout matters: the request takes the token first, then the client forgets it
// without waiting for the answer. A failing service therefore cannot keep the user signed in
// locally.
TEST_F(ApiClientScripted, LogoutSwallowsErrorsAndClearsTheToken) {
    api.setToken(QStringLiteral("t"));
    server.push(500, "text/html", "boom");
    auto out = api.logout();
    EXPECT_FALSE(api.token().has_value()) << "cleared before the service answers";
    EXPECT_NO_THROW(await(out));
    EXPECT_EQ(server.last().header("Authorization"), "Bearer t") << "the request still carries the token";

    // Relies on nothing listening on port 1 of the loopback address, so the connection fails
    // without any HTTP answer. logout must swallow this kind of failure too.
    ApiClient unreachable(QUrl(QStringLiteral("http://127.0.0.1:1/api/v1")));
    unreachable.setToken(QStringLiteral("t"));
    EXPECT_NO_THROW(await(unreachable.logout()));
    EXPECT_FALSE(unreachable.token().has_value());
}

// Status 0 marks a failure that has no usable HTTP answer behind it. The message then describes
// the connection and is not creatorHome's fallback; only its start is compared, so the rest may
// vary.
TEST_F(ApiClientScripted, TransportFailuresHaveStatusZero) {
    ApiClient unreachable(QUrl(QStringLiteral("http://127.0.0.1:1/api/v1")));
    const ApiException e = failure(unreachable.creatorHome());
    EXPECT_EQ(e.statusCode(), 0);
    EXPECT_TRUE(e.message().startsWith(QStringLiteral("Could not reach the service"))) << e.message().toStdString();
}

TEST_F(ApiClientScripted, AnAnswerThatBreaksAfterA2xxStatusIsAFailure) {
    testsupport::ScriptedReply cut;
    cut.headers = {{"Content-Type", "application/json"}};
    cut.body = R"({"stream":{"uuid":"s-1","status":"ended","title":"A long enough title to be cut"}})";
    // Far below the length of the body, so the connection ends in the middle of the JSON. Without
    // a check for this, the remains could be read as an empty object, as other unreadable 2xx
    // bodies are.
    cut.cutAfter = 12;
    server.push(cut);
    const ApiException e = failure(api.endStream(U));
    // Zero and not the status that was received, because the answer never arrived whole.
    EXPECT_EQ(e.statusCode(), 0);
    EXPECT_TRUE(e.message().contains(QStringLiteral("broke"))) << e.message().toStdString();
}

TEST(ApiClientTimeout, AServiceThatAcceptsAndNeverAnswersFailsWithTheTimeoutMessage) {
    testsupport::SilentListener silent;
    ApiClient api(QUrl(QString::fromStdString(silent.base() + "/api/v1")));
    api.setToken(QStringLiteral("t"));
    // Set before the calls below, so that both run under the short limit.
    api.setRequestTimeout(400);
    EXPECT_EQ(ApiClient::kDefaultRequestTimeoutMs, 20000);
    // Both calls fail with the time-out message long before the default
    // 20 s would pass; the wait is wide so a loaded machine cannot fail it.
    for (auto f : {discard(api.creatorHome()), discard(api.pauseStream(U))}) {
        try {
            // The 12 s limit stays under the 20 s default on purpose: if setRequestTimeout were
            // ignored, the wait would end before the client's own time-out could make the test
            // pass.
            await(f, 12000);
            ADD_FAILURE() << "expected the time-out";
        } catch (const ApiException& e) {
            EXPECT_EQ(e.statusCode(), 0);
            // The 400 ms limit is reported with the text for 1, not 0.
            EXPECT_EQ(e.message(), studio::requestTimeoutText(1));
        }
    }
}

TEST_F(ApiClientScripted, ACancelledUploadStopsAndSaysSo) {
    api.setToken(QStringLiteral("tok"));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("reel.mp4"));
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(64 * 1024, 'x'));
    }
    // Cancelled before it could finish, and cancelled before it started.
    testsupport::SilentListener silent;
    ApiClient hanging(QUrl(QString::fromStdString(silent.base() + "/api/v1")));
    hanging.setToken(QStringLiteral("tok"));
    auto handle = std::make_shared<studio::UploadHandle>();
    auto running = hanging.uploadGalleryReel(path, U, {}, handle);
    {
        QEventLoop wait;
        QTimer::singleShot(50, &wait, &QEventLoop::quit);
        wait.exec();
    }
    EXPECT_FALSE(running.isReady());
    handle->cancel();
    EXPECT_EQ(failure(running).message(), studio::kUploadCancelled);

    auto early = std::make_shared<studio::UploadHandle>();
    // The handle has to remember a cancel that comes before the upload exists. No reply is
    // scripted for this call, so the expected message can only come from the cancelled handle.
    early->cancel();
    EXPECT_EQ(failure(api.uploadGalleryImage(path, U, {}, early)).message(), studio::kUploadCancelled);
}

// Plain http to a host that is not loopback is refused with status 0. The .invalid domain is
// reserved and does not resolve, so the test does not depend on an outside machine. login is tried
// as well as me because it carries a password in its body even though it sends no token.
TEST_F(ApiClientScripted, SecretsNeverTravelOverPlainHttpToARemoteHost) {
    ApiClient remote(QUrl(QStringLiteral("http://service.example.invalid/api/v1")));
    remote.setToken(QStringLiteral("t"));
    const ApiException me = failure(remote.me());
    EXPECT_EQ(me.statusCode(), 0);
    EXPECT_TRUE(me.message().contains(QStringLiteral("unencrypted"))) << me.message().toStdString();
    const ApiException login = failure(remote.login(QStringLiteral("a"), QStringLiteral("b")));
    EXPECT_TRUE(login.message().contains(QStringLiteral("unencrypted")));

    for (const char* host : {"localhost", "127.0.0.1", "127.9.8.7", "[::1]", "::1"})
        EXPECT_TRUE(ApiClient::isLoopbackHost(QString::fromLatin1(host))) << host;
    for (const char* host : {"example.org", "10.0.0.1", "128.0.0.1", "localhost.example.org", ""})
        EXPECT_FALSE(ApiClient::isLoopbackHost(QString::fromLatin1(host))) << host;
}

TEST_F(ApiClientScripted, UploadsStreamTheFileAsMultipartWithProgress) {
    api.setToken(QStringLiteral("tok"));
    QTemporaryDir dir;
    // The quotes in the name test how it is escaped in the part header, where a raw quote would
    // end the filename early.
    const QString path = dir.filePath(QStringLiteral("Sermon \"final\".mp3"));
    QByteArray content(300 * 1024, '\0');
    // Since 31 is odd, any 256 bytes in a row hold all 256 values (starting 7, 38, 69), including
    // zero, CR and LF. A body treated as text anywhere on the way would come out changed.
    for (int i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 + 7);
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }

    struct Upload {
        const char* name;
        std::function<toolkit::Future<void>(ApiClient&, UploadProgress)> call;
        const char* requestLine;
        std::vector<std::string> textFields; // "name=value"
        const char* fileField;
        const char* reply;
    };
    // Without a title the field is left out altogether, not sent empty. Photo and reel share one
    // path and differ only in the field name, "image" or "video"; the background also uses "image"
    // but has its own path.
    const Upload uploads[] = {
        {"library with title",
         [&](ApiClient& a, UploadProgress p) { return discard(a.uploadLibraryAsset(path, U, QStringLiteral("Intro"), p)); },
         "POST /api/v1/streams/9f1c-uuid/library HTTP/1.1", {"title=Intro"}, "audio", R"({"asset":{"id":5,"title":"Intro"}})"},
        {"library without title",
         [&](ApiClient& a, UploadProgress p) { return discard(a.uploadLibraryAsset(path, U, QString(), p)); },
         "POST /api/v1/streams/9f1c-uuid/library HTTP/1.1", {}, "audio", R"({"asset":{"id":6}})"},
        {"photo", [&](ApiClient& a, UploadProgress p) { return discard(a.uploadGalleryImage(path, U, p)); },
         "POST /api/v1/streams/9f1c-uuid/gallery HTTP/1.1", {}, "image", R"({"image":{"id":1}})"},
        {"reel", [&](ApiClient& a, UploadProgress p) { return discard(a.uploadGalleryReel(path, U, p)); },
         "POST /api/v1/streams/9f1c-uuid/gallery HTTP/1.1", {}, "video", R"({"image":{"id":2,"type":"video"}})"},
        {"background", [&](ApiClient& a, UploadProgress p) { return discard(a.uploadListenBackground(path, U, p)); },
         "POST /api/v1/streams/9f1c-uuid/gallery/background HTTP/1.1", {}, "image", R"({"background_url":"http://b"})"},
    };
    for (const auto& u : uploads) {
        SCOPED_TRACE(u.name);
        // 201 has to count as success just like 200.
        server.push(201, "application/json", u.reply);
        qint64 lastSent = -1, lastTotal = -1;
        int calls = 0;
        await(u.call(api, [&](qint64 sent, qint64 total) {
            // Progress may repeat a value but must not go backwards; starting from -1 lets a first
            // report of 0 pass.
            EXPECT_GE(sent, lastSent);
            lastSent = sent;
            lastTotal = total;
            ++calls;
        }));
        const auto req = server.last();
        EXPECT_EQ(req.requestLine, u.requestLine);
        EXPECT_EQ(req.header("Authorization"), "Bearer tok");
        EXPECT_EQ(req.header("Accept"), "application/json");
        EXPECT_EQ(req.header("Content-Type").rfind("multipart/form-data; boundary=", 0), 0u);
        EXPECT_GE(calls, 1);
        // Progress counts the whole multipart body, with boundaries and part headers, so the final
        // figure is larger than the file's 307200 bytes. The last report must also show everything
        // as sent.
        EXPECT_EQ(lastSent, static_cast<qint64>(req.body.size()));
        EXPECT_EQ(lastTotal, static_cast<qint64>(req.body.size()));

        const auto parts = testsupport::parseMultipart(req.header("Content-Type"), req.body);
        // Fatal on purpose, because the indexing and back() below rely on this count: the text
        // fields in order, then the file as the last part.
        ASSERT_EQ(parts.size(), u.textFields.size() + 1);
        for (std::size_t i = 0; i < u.textFields.size(); ++i) {
            // Splits the expected field at the first equals sign: "title=Intro" gives eq = 5, so
            // the name is "title" and the value "Intro".
            const auto eq = u.textFields[i].find('=');
            EXPECT_EQ(parts[i].headers.at("content-disposition"),
                      "form-data; name=\"" + u.textFields[i].substr(0, eq) + "\"");
            EXPECT_EQ(parts[i].body, u.textFields[i].substr(eq + 1));
        }
        const auto& file = parts.back();
        EXPECT_EQ(file.headers.at("content-disposition"),
                  std::string("form-data; name=\"") + u.fileField + "\"; filename=\"Sermon %22final%22.mp3\"");
        EXPECT_EQ(file.headers.at("content-type"), "application/octet-stream");
        EXPECT_EQ(file.body, content.toStdString());
    }
}

// The file is opened before anything is sent, so a bad path fails locally with status 0 and a
// message that names the path. No reply is scripted, and the server must have seen no request.
TEST_F(ApiClientScripted, UnreadableUploadFileFailsWithoutARequest) {
    api.setToken(QStringLiteral("tok"));
    const ApiException e = failure(api.uploadGalleryImage(QStringLiteral("/nonexistent/photo.jpg"), U));
    EXPECT_EQ(e.statusCode(), 0);
    EXPECT_TRUE(e.message().contains(QStringLiteral("/nonexistent/photo.jpg")));
    EXPECT_TRUE(server.requests().empty());
}

TEST(ApiClientLifetime, DestroyingTheClientFailsRequestsInFlight) {
    ScriptedServer server; // never scripted to answer quickly: the client goes away first
    // Declared outside the inner scope so that it outlives the client. Destroying the client must
    // settle the future with an ApiException; otherwise whoever waits on it would never hear back.
    toolkit::Future<AppUser> f;
    {
        ApiClient api(QUrl(QString::fromStdString(server.base() + "/api/v1")));
        api.setToken(QStringLiteral("t"));
        f = api.me();
    }
    try {
        await(f, 3000);
        ADD_FAILURE() << "expected a failure";
    } catch (const ApiException& e) {
        EXPECT_EQ(e.statusCode(), 0);
    }
}

} // namespace
