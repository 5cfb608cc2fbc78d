/*
 * Checks the futures, coroutines and timer sources of the async toolkit. Promises are completed by
 * hand and runQueued() then lets the waiting continuations run, so each test can look at the state
 * both before and after the event loop has had its turn. ManualTimerSource tests move time with
 * advance(), while the last test waits on the real clock through a Qt event loop.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/await.h"
#include "toolkit/async/future.h"
#include "toolkit/async/timer_source.h"

using halvix::test::runQueued;

using toolkit::Future;
using toolkit::ManualTimerSource;
using toolkit::Promise;

namespace {

// The futures are taken by value so that they live in the coroutine's frame across its
// suspensions. The trace is only pointed to and must outlive the coroutine.
Future<int> addLater(Future<int> a, Future<int> b, std::vector<std::string>* trace) {
    trace->push_back("start");
    int x = co_await a;
    trace->push_back("got a");
    int y = co_await b;
    trace->push_back("got b");
    co_return x + y;
}

Future<void> failing(Future<int> a) {
    co_await a;
    throw std::runtime_error("boom");
}

} // namespace

TEST(Future, CoroutineResumesFromTheEventLoopInOrder) {
    Promise<int> pa, pb;
    std::vector<std::string> trace;
    auto sum = addLater(pa.future(), pb.future(), &trace);
    // The body has already run up to its first co_await, without any turn of the event loop.
    EXPECT_EQ(trace, std::vector<std::string>{"start"});
    pa.setValue(2);
    // Completing a promise never runs the waiting coroutine inside the caller.
    EXPECT_EQ(trace.size(), 1u);
    runQueued();
    EXPECT_EQ(trace.back(), "got a");
    pb.setValue(40);
    runQueued();
    ASSERT_TRUE(sum.isReady());
    EXPECT_EQ(sum.get(), 42);
}

TEST(Future, ExceptionsTravelThroughAwaitAndThen) {
    Promise<int> p;
    auto f = failing(p.future());
    p.setException(std::make_exception_ptr(std::invalid_argument("bad input")));
    runQueued();
    ASSERT_TRUE(f.hasError());
    // The awaited error replaces "boom": co_await rethrows it, so the throw after it is not
    // reached.
    EXPECT_THROW(f.get(), std::invalid_argument);

    Promise<int> q;
    auto g = failing(q.future());
    q.setValue(1);
    runQueued();
    ASSERT_TRUE(g.hasError());
    EXPECT_THROW(g.get(), std::runtime_error);
}

TEST(Future, SecondCompletionIsIgnored) {
    Promise<int> p;
    p.setValue(1);
    p.setValue(2);
    p.setException(std::make_exception_ptr(std::runtime_error("late")));
    // The first value stays: neither the 2 nor the late exception replaces the 1.
    EXPECT_EQ(p.future().get(), 1);
}

TEST(Future, ThenOnAReadyFutureStillRunsLater) {
    auto f = Future<int>::ready(7);
    int seen = 0;
    f.then([&](Future<int> r) { seen = r.get(); });
    EXPECT_EQ(seen, 0);
    runQueued();
    EXPECT_EQ(seen, 7);
}

TEST(ManualTimerSource, FiresDueTimersInTimeOrderWithTheirOwnNow) {
    ManualTimerSource clock;
    std::vector<std::pair<std::string, std::int64_t>> fired;
    auto a = clock.singleShot(300, [&] { fired.push_back({"a", clock.nowMs()}); });
    auto r = clock.repeating(100, [&] { fired.push_back({"tick", clock.nowMs()}); });
    auto b = clock.singleShot(250, [&] { fired.push_back({"b", clock.nowMs()}); });
    clock.advance(300);
    // At 300 both "a" and the third tick are due, and "a", which was set up first, comes first.
    // Each callback sees its own due time, not the 300 that advance() is heading for.
    std::vector<std::pair<std::string, std::int64_t>> want = {
        {"tick", 100}, {"tick", 200}, {"b", 250}, {"a", 300}, {"tick", 300}};
    EXPECT_EQ(fired, want);
    EXPECT_EQ(clock.nowMs(), 300);
}

TEST(ManualTimerSource, CancelledAndDestroyedTimersNeverFire) {
    ManualTimerSource clock;
    int count = 0;
    auto a = clock.singleShot(10, [&] { ++count; });
    a->cancel();
    {
        // The handle dies at the end of this block, and that alone must stop the timer.
        auto b = clock.repeating(10, [&] { ++count; });
    }
    // A repeating timer that cancels itself from its own callback.
    std::unique_ptr<toolkit::TimerHandle> self;
    self = clock.repeating(5, [&] {
        ++count;
        self->cancel();
    });
    clock.advance(100);
    // Only the self-cancelling timer counts, once, at 5; without its cancel() it would fire 20
    // times by 100.
    EXPECT_EQ(count, 1);
    EXPECT_EQ(clock.pendingCount(), 0);
}

TEST(ManualTimerSource, DelayResumesACoroutineOnlyAfterTheClockMoves) {
    ManualTimerSource clock;
    bool done = false;
    // The lambda is kept in a named variable because the coroutine reaches its captures through
    // the lambda object even after resuming.
    auto flow = [&]() -> Future<void> {
        co_await clock.delay(25000);
        done = true;
    };
    auto f = flow();
    clock.advance(24999);
    runQueued();
    EXPECT_FALSE(done);
    clock.advance(1);
    runQueued();
    EXPECT_TRUE(done);
    EXPECT_TRUE(f.isReady());
}

TEST(QtTimerSource, DelayCompletesOnTheRealClock) {
    toolkit::QtTimerSource clock;
    auto start = clock.nowMs();
    auto f = clock.delay(20);
    QEventLoop loop;
    f.then([&](Future<void>) { loop.quit(); });
    // Ends the loop after two seconds if the delay never completes, so the test fails instead of
    // hanging.
    QTimer::singleShot(2000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_TRUE(f.isReady());
    // Leaves 5 ms of slack under the requested 20 for timer rounding.
    EXPECT_GE(clock.nowMs() - start, 15);
}
