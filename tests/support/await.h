#pragma once
// Waiting for a toolkit::Future in a test: the Qt event loop runs (answers
// and continuations arrive through it) until the future settles or the time
// runs out.
#include <QTest>

#include <exception>
#include <stdexcept>
#include <type_traits>

#include "toolkit/async/future.h"

namespace halvix::test {

inline constexpr int kAwaitMs = 15000;

// True once `f` settled; false when `ms` passed first.
template <typename T>
bool settle(const toolkit::Future<T>& f, int ms = kAwaitMs) {
    return QTest::qWaitFor([&] { return f.isReady(); }, ms);
}

// The future's value (rethrows its failure); a std::runtime_error when it
// did not settle in time.
template <typename T>
T await(toolkit::Future<T> f, int ms = kAwaitMs) {
    if (!settle(f, ms)) throw std::runtime_error("future did not settle in time");
    if constexpr (std::is_void_v<T>) {
        f.get();
    } else {
        return f.get();
    }
}

// The future's failure; null when it succeeded, a std::runtime_error when it
// did not settle in time.
template <typename T>
std::exception_ptr failureOf(toolkit::Future<T> f, int ms = kAwaitMs) {
    if (!settle(f, ms)) return std::make_exception_ptr(std::runtime_error("future did not settle in time"));
    try {
        f.get();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

} // namespace halvix::test
