#pragma once
// The one way tests wait. Every wait is for a condition, with a generous
// deadline that only ends a wait that would otherwise hang: no test passes
// or fails on how long something took. On time-out the wait prints what it
// waited for and where, and returns false for the test to assert on:
//
//   ASSERT_TRUE(waitUntil([&] { return engine->armed(); }, 5000, "the engine armed"));
//
//   pollUntil   a plain loop that naps between looks, for code without a Qt
//               event loop (threads, servers, child processes).
//   waitUntil   the same while running the Qt event loop: queued calls,
//               timers, sockets and future continuations arrive through it.
//   pumpFor     the Qt event loop for a fixed time, only where that is the
//               point (showing that something does not happen, or letting
//               a real-time stream run for a while before measuring it).
//   runQueued   what is already queued on the Qt event loop, a few passes;
//               it does not wait for anything on another thread.
//   settle / await / failureOf   a toolkit::Future, through waitUntil.
//
// The Qt part is there when the target links Qt (QT_CORE_LIB); link
// halvix-test-await for it and for the future helpers.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>

#ifdef QT_CORE_LIB
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>

#include <exception>
#include <stdexcept>
#include <type_traits>

#include "toolkit/async/future.h"
#endif

namespace halvix::test {

// The default deadline: long enough for a loaded machine running two test
// binaries at once, short enough that a real hang ends the run.
inline constexpr int kAwaitMs = 15000;

namespace detail {

inline void reportTimeOut(int ms, std::string_view what, const std::source_location& at) {
    std::fprintf(stderr, "%s:%u: waited %d ms in vain for %.*s\n", at.file_name(), unsigned(at.line()), ms,
                 int(what.empty() ? 13 : what.size()), what.empty() ? "the condition" : what.data());
}

} // namespace detail

// True once `done` holds; false (after printing `what`) when `ms` passed first.
inline bool pollUntil(const std::function<bool()>& done, int ms = kAwaitMs, std::string_view what = {},
                      std::source_location at = std::source_location::current()) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    auto nap = std::chrono::milliseconds(2); // doubles up to 50 ms: quick at first, light on a slow check
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) {
            if (done()) return true;
            detail::reportTimeOut(ms, what, at);
            return false;
        }
        std::this_thread::sleep_for(nap);
        nap = std::min(nap * 2, std::chrono::milliseconds(50));
    }
    return true;
}

#ifdef QT_CORE_LIB

namespace detail {

// One pass of the event loop, then a nap: a test that spins takes a whole
// core from the audio and network threads it is watching, and on a busy
// machine that alone starves them for hundreds of milliseconds.
inline void pumpOnce() {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

} // namespace detail

// True once `done` holds, running the event loop meanwhile; false (after
// printing `what`) when `ms` passed first.
inline bool waitUntil(const std::function<bool()>& done, int ms = kAwaitMs, std::string_view what = {},
                      std::source_location at = std::source_location::current()) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() >= ms) {
            if (done()) return true;
            detail::reportTimeOut(ms, what, at);
            return false;
        }
        detail::pumpOnce();
    }
    return true;
}

// Runs the event loop for `ms`, whatever happens.
inline void pumpFor(int ms) {
    QElapsedTimer t;
    t.start();
    do {
        detail::pumpOnce();
    } while (t.elapsed() < ms);
}

// Runs what is queued now, and what that queues, for `passes` passes.
inline void runQueued(int passes = 20) {
    for (int i = 0; i < passes; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents);
    }
}

// True once `f` settled; false when `ms` passed first.
template <typename T>
bool settle(const toolkit::Future<T>& f, int ms = kAwaitMs, std::source_location at = std::source_location::current()) {
    return waitUntil([&] { return f.isReady(); }, ms, "the future to settle", at);
}

// The future's value (rethrows its failure); a std::runtime_error when it
// did not settle in time.
template <typename T>
T await(toolkit::Future<T> f, int ms = kAwaitMs, std::source_location at = std::source_location::current()) {
    if (!settle(f, ms, at)) throw std::runtime_error("future did not settle in time");
    if constexpr (std::is_void_v<T>) {
        f.get();
    } else {
        return f.get();
    }
}

// The future's failure; null when it succeeded, a std::runtime_error when it
// did not settle in time.
template <typename T>
std::exception_ptr failureOf(toolkit::Future<T> f, int ms = kAwaitMs,
                             std::source_location at = std::source_location::current()) {
    if (!settle(f, ms, at)) return std::make_exception_ptr(std::runtime_error("future did not settle in time"));
    try {
        f.get();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

#endif // QT_CORE_LIB

} // namespace halvix::test
