// How the console words a failure for the operator, for every kind of
// failure its operations meet, and the runner that catches it.
#include <gtest/gtest.h>

#include <QTest>

#include <optional>
#include <stdexcept>
#include <vector>

#include "tests/support/await.h"
#include "toolkit/async/future.h"
#include "ui/screens/console_failure.h"
#include "ui/screens/console_screen.h"
#include "ui/services/api_client.h"
#include "ui/services/mixer_bridge.h"
#include "ui/ui_texts.h"

namespace studio {
namespace {

using toolkit::Future;
using W = FailureWording;

// Builds one exception_ptr sample per kind of failure and checks the text that operatorText
// returns for it under a chosen wording, where an empty optional means nothing is shown. The table
// test pairs samples with wordings, and isServiceFailure is checked on some of the same samples;
// both functions are also given a null pointer. The attempt tests run callables that return
// futures, some of them coroutines, and wait through settled for the wording of whatever was
// thrown, or for an empty optional. Tests that use the samples build their own Failures, so they
// share no state.
struct Failures {
    std::exception_ptr service = std::make_exception_ptr(ApiException("Stream not found", 404));
    // A service message that itself reads like a text form: only the
    // wordings that strip touch it.
    std::exception_ptr serviceWithMarker =
        std::make_exception_ptr(ApiException("Exception: ingest refused the key", 502));
    std::exception_ptr own = std::make_exception_ptr(StudioException(console_texts::kNoWhipUrl));
    std::exception_ptr micDenied = std::make_exception_ptr(StudioException(texts::kMicDeniedHint));
    // The code counts as well as the type: with "input", a microphone selection shows the bare "No
    // such device", while the Publish wording keeps the wrapper that it takes off a "goLive"
    // error.
    std::exception_ptr host = std::make_exception_ptr(PlatformException("input", QString("No such device")));
    std::exception_ptr hostOther = std::make_exception_ptr(PlatformException("output", QString("Sink gone")));
    // The message has its own parentheses and full stops, so unwrapping must not cut at the first
    // closing bracket, which here ends "(HTTP 403)".
    std::exception_ptr publish = std::make_exception_ptr(PlatformException(
        "goLive",
        QString("WHIP publish failed (HTTP 403). Check stream is online. The service refused the stream key.")));
    // With no message there are no publisher's words to take out, so even the Publish wording
    // falls back to the wrapped form, with null printed in the message's place.
    std::exception_ptr publishNoMessage = std::make_exception_ptr(PlatformException("goLive", std::nullopt));
    std::exception_ptr library = std::make_exception_ptr(std::runtime_error("socket closed"));
    // An int does not derive from std::exception, so it has no what() to read, and a handler for
    // std::exception alone would let it through.
    std::exception_ptr unknown = std::make_exception_ptr(42);
};

TEST(ConsoleFailure, OperatorTextForEveryWording) {
    const Failures f;
    // Stands for "show nothing", which differs from an empty string: that would still be a text.
    const std::optional<QString> none;
    const QString denied = texts::kMicDeniedHint;
    struct Case {
        const char* what;
        std::exception_ptr failure;
        W wording;
        std::optional<QString> expected;
    };
    const std::vector<Case> cases = {
        // A service refusal reads as its message under every wording that shows it.
        {"service/text form", f.service, W::TextForm, QString("Stream not found")},
        {"service/stripped", f.service, W::Stripped, QString("Stream not found")},
        {"service/service or stripped", f.service, W::ServiceOrStripped, QString("Stream not found")},
        {"service/mic selection", f.service, W::MicSelection, QString("Stream not found")},
        {"service/service only", f.service, W::ServiceOnly, QString("Stream not found")},
        {"service/hidden", f.service, W::Hidden, none},
        {"marked service/text form", f.serviceWithMarker, W::TextForm, QString("Exception: ingest refused the key")},
        {"marked service/stripped", f.serviceWithMarker, W::Stripped, QString("ingest refused the key")},
        {"marked service/service or stripped", f.serviceWithMarker, W::ServiceOrStripped,
         QString("Exception: ingest refused the key")},
        {"marked service/service only", f.serviceWithMarker, W::ServiceOnly,
         QString("Exception: ingest refused the key")},
        // The console's own failures carry "Exception: " in their text form.
        {"own/text form", f.own, W::TextForm, "Exception: " + console_texts::kNoWhipUrl},
        {"own/stripped", f.own, W::Stripped, console_texts::kNoWhipUrl},
        {"own/service or stripped", f.own, W::ServiceOrStripped, console_texts::kNoWhipUrl},
        {"own/service only", f.own, W::ServiceOnly, none},
        {"own/hidden", f.own, W::Hidden, none},
        {"mic denied/mic selection", f.micDenied, W::MicSelection, denied},
        // The host's errors keep their wrapper, except for a microphone selection.
        {"host/text form", f.host, W::TextForm, QString("PlatformException(input, No such device, null, null)")},
        {"host/stripped", f.host, W::Stripped, QString("PlatformException(input, No such device, null, null)")},
        {"host/service or stripped", f.host, W::ServiceOrStripped,
         QString("PlatformException(input, No such device, null, null)")},
        {"host/mic selection", f.host, W::MicSelection, QString("No such device")},
        {"host/service only", f.host, W::ServiceOnly, none},
        {"other host channel/mic selection", f.hostOther, W::MicSelection,
         QString("PlatformException(output, Sink gone")},
        // Going live: the publisher's words, without the channel error's wrapper.
        {"publish/publish", f.publish, W::Publish,
         QString("WHIP publish failed (HTTP 403). Check stream is online. The service refused the stream key.")},
        {"publish without a message/publish", f.publishNoMessage, W::Publish,
         QString("PlatformException(goLive, null, null, null)")},
        {"other host channel/publish", f.host, W::Publish,
         QString("PlatformException(input, No such device, null, null)")},
        {"service/publish", f.service, W::Publish, QString("Stream not found")},
        {"own/publish", f.own, W::Publish, "Exception: " + console_texts::kNoWhipUrl},
        // Anything else: its description, or a fixed text when it has none.
        {"library/text form", f.library, W::TextForm, QString("Exception: socket closed")},
        {"library/stripped", f.library, W::Stripped, QString("socket closed")},
        {"library/service only", f.library, W::ServiceOnly, none},
        {"unknown/text form", f.unknown, W::TextForm, QString("Exception: unknown failure")},
        {"unknown/service or stripped", f.unknown, W::ServiceOrStripped, QString("unknown failure")},
        {"unknown/mic selection", f.unknown, W::MicSelection, QString("unknown failure")},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the label tells which row failed.
    for (const auto& c : cases) EXPECT_EQ(operatorText(c.failure, c.wording), c.expected) << c.what;
}

TEST(ConsoleFailure, NoFailureShowsNothing) {
    // A null exception_ptr holds nothing to rethrow, and passing one to std::rethrow_exception is
    // undefined, so the null case has to be answered before the failure's type is looked at.
    for (W w : {W::TextForm, W::Stripped, W::ServiceOrStripped, W::MicSelection, W::ServiceOnly, W::Hidden}) {
        EXPECT_EQ(operatorText(nullptr, w), std::nullopt) << static_cast<int>(w);
    }
}

TEST(ConsoleFailure, OnlyServiceRefusalsCountAsServiceFailures) {
    const Failures f;
    EXPECT_TRUE(isServiceFailure(f.service));
    // The type decides, not the text: a message that starts with "Exception: " is still a service
    // refusal.
    EXPECT_TRUE(isServiceFailure(f.serviceWithMarker));
    EXPECT_FALSE(isServiceFailure(f.own));
    EXPECT_FALSE(isServiceFailure(f.host));
    EXPECT_FALSE(isServiceFailure(f.unknown));
    EXPECT_FALSE(isServiceFailure(nullptr));
}

// --- attempt(): runs steps on the event loop ------------------------------------------------

template <typename T>
T settled(const Future<T>& f) {
    // The ASSERT macros return without a value and so need a void function; this one returns T, so
    // a timeout is recorded as a failure and get() is still reached.
    EXPECT_TRUE(halvix::test::settle(f, 5000)) << "the steps did not finish";
    return f.get();
}

TEST(ConsoleFailureAttempt, StepsThatFinishShowNothing) {
    int reached = 0;
    // Capturing by reference works here because settled waits for the steps before reached goes
    // out of scope.
    auto shown = attempt(W::TextForm, [&]() -> Future<void> {
        co_await Future<void>::ready({});
        ++reached;
        co_await Future<void>::ready({});
        ++reached;
    });
    EXPECT_EQ(settled(shown), std::nullopt);
    // An empty result alone would also fit steps that never ran or stopped at a wait; a count of 2
    // shows that both waits were passed.
    EXPECT_EQ(reached, 2);
}

TEST(ConsoleFailureAttempt, CatchesWhatStepsThrowBeforeOrAfterAWait) {
    // Thrown after a wait, from a lambda whose captures must outlive the
    // statement that started it.
    auto late = attempt(W::Stripped, [message = console_texts::kNoWhipUrl]() -> Future<void> {
        co_await Future<void>::ready({});
        // A coroutine lambda reaches its captures through the closure object and does not copy
        // them into its frame. If attempt let go of the closure before the steps ended, message
        // would be read after its destruction.
        throw StudioException(message);
    });
    // Thrown before the steps return a future at all.
    auto early = attempt(W::TextForm, []() -> Future<void> { throw std::runtime_error("no engine"); });
    // A future that was failed from the start.
    auto failed = attempt(W::ServiceOnly, [] {
        return Future<void>::failed(std::make_exception_ptr(ApiException("Unauthorized", 401)));
    });
    EXPECT_EQ(settled(late), console_texts::kNoWhipUrl);
    // That lambda contains no co_await or co_return, so it is an ordinary function and its
    // exception leaves the call itself; attempt has to guard the call as well as the wait.
    EXPECT_EQ(settled(early), QString("Exception: no engine"));
    EXPECT_EQ(settled(failed), QString("Unauthorized"));
}

TEST(ConsoleFailureAttempt, WordingThatHidesAFailureStillCompletes) {
    auto hidden = attempt(W::Hidden, []() -> Future<void> {
        co_await Future<void>::ready({});
        throw ApiException("Gateway timeout", 504);
    });
    // Nothing is thrown by this call: the failure sits in the returned future and comes out only
    // when that future is awaited.
    auto unshownHostError = attempt(W::ServiceOnly, [] {
        return Future<void>::failed(std::make_exception_ptr(PlatformException("publish", QString("ICE failed"))));
    });
    // The future must complete with an empty optional and not rethrow from get(). A hidden failure
    // therefore gives the same result as steps that succeeded, and a caller cannot tell the two
    // apart by it.
    EXPECT_EQ(settled(hidden), std::nullopt);
    EXPECT_EQ(settled(unshownHostError), std::nullopt);
}

} // namespace
} // namespace studio
