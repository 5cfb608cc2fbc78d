#pragma once
// A small single-consumer Future/Promise pair for UI flows that read top to
// bottom. A Future can be awaited from a coroutine (the coroutine resumes on
// the Qt main thread, from the event loop, never inside the caller's stack),
// or given a plain continuation with then(). A coroutine may itself return
// Future<T>; its result or exception completes the Future.
//
//   toolkit::Future<CreatorHome> ConsoleState::load() {
//       auto me = co_await api.me();          // throws ApiException on failure
//       if (!alive) co_return {};
//       co_return co_await api.creatorHome();
//   }
//
// Futures are completed and awaited on the main thread only.
#include "toolkit/async/main_thread.h"

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

namespace toolkit {

namespace detail {

struct Unit {};

template <typename T>
struct SharedState {
    using Stored = std::conditional_t<std::is_void_v<T>, Unit, T>;
    std::variant<std::monostate, Stored, std::exception_ptr> result;
    std::function<void()> continuation;

    bool ready() const { return result.index() != 0; }

    void complete() {
        if (continuation) {
            auto fn = std::move(continuation);
            continuation = nullptr;
            postToMainThread(std::move(fn));
        }
    }
};

} // namespace detail

template <typename T>
class Promise;

template <typename T = void>
class Future {
public:
    using State = detail::SharedState<T>;
    using Stored = typename State::Stored;

    Future() : state_(std::make_shared<State>()) {}
    explicit Future(std::shared_ptr<State> s) : state_(std::move(s)) {}

    bool isReady() const { return state_->ready(); }
    bool hasError() const { return state_->result.index() == 2; }

    // Runs `fn(future)` on the main thread once the result is there (queued,
    // even when it is there already). Only one continuation per Future.
    void then(std::function<void(Future<T>)> fn) {
        auto self = *this;
        auto run = [self, fn = std::move(fn)]() { fn(self); };
        if (state_->ready()) {
            postToMainThread(std::move(run));
        } else {
            state_->continuation = std::move(run);
        }
    }

    // The result; rethrows a stored exception. Only valid when ready.
    decltype(auto) get() const {
        if (state_->result.index() == 2) std::rethrow_exception(std::get<2>(state_->result));
        if (state_->result.index() == 0) throw std::logic_error("future is not ready");
        if constexpr (std::is_void_v<T>) {
            return;
        } else {
            return static_cast<const T&>(std::get<1>(state_->result));
        }
    }

    static Future ready(Stored value) {
        auto s = std::make_shared<State>();
        s->result.template emplace<1>(std::move(value));
        return Future(s);
    }
    static Future failed(std::exception_ptr e) {
        auto s = std::make_shared<State>();
        s->result.template emplace<2>(std::move(e));
        return Future(s);
    }

    // --- awaiting ---
    bool await_ready() const noexcept { return false; } // always resume from the event loop
    void await_suspend(std::coroutine_handle<> h) {
        if (state_->ready()) {
            postToMainThread([h]() mutable { h.resume(); });
        } else {
            state_->continuation = [h]() mutable { h.resume(); };
        }
    }
    auto await_resume() const {
        if (state_->result.index() == 2) std::rethrow_exception(std::get<2>(state_->result));
        if constexpr (std::is_void_v<T>) {
            return;
        } else {
            return std::get<1>(state_->result);
        }
    }

    // --- coroutine support: a function returning Future<T> may co_await ---
    struct promise_type;

    std::shared_ptr<State> state() const { return state_; }

private:
    std::shared_ptr<State> state_;
};

template <typename T>
class Promise {
public:
    Promise() : state_(std::make_shared<typename Future<T>::State>()) {}

    Future<T> future() const { return Future<T>(state_); }
    bool isSet() const { return state_->ready(); }

    template <typename U = T>
        requires(!std::is_void_v<U>)
    void setValue(U value) {
        if (state_->ready()) return;
        state_->result.template emplace<1>(std::move(value));
        state_->complete();
    }
    void setValue()
        requires std::is_void_v<T>
    {
        if (state_->ready()) return;
        state_->result.template emplace<1>(detail::Unit{});
        state_->complete();
    }
    void setException(std::exception_ptr e) {
        if (state_->ready()) return;
        state_->result.template emplace<2>(std::move(e));
        state_->complete();
    }

private:
    std::shared_ptr<typename Future<T>::State> state_;
};

namespace detail {
template <typename T>
struct PromiseBase {
    std::shared_ptr<typename Future<T>::State> state = std::make_shared<typename Future<T>::State>();
    Future<T> get_return_object() { return Future<T>(state); }
    std::suspend_never initial_suspend() noexcept { return {}; }
    std::suspend_never final_suspend() noexcept { return {}; }
    void unhandled_exception() {
        if (state->ready()) return;
        state->result.template emplace<2>(std::current_exception());
        state->complete();
    }
};
} // namespace detail

template <typename T>
struct Future<T>::promise_type : detail::PromiseBase<T> {
    template <typename U>
    void return_value(U&& v) {
        if (this->state->ready()) return;
        this->state->result.template emplace<1>(std::forward<U>(v));
        this->state->complete();
    }
};

template <>
struct Future<void>::promise_type : detail::PromiseBase<void> {
    void return_void() {
        if (this->state->ready()) return;
        this->state->result.template emplace<1>(detail::Unit{});
        this->state->complete();
    }
};

// Fire-and-forget coroutine for UI actions ("on click, run this flow").
// Exceptions that escape it are swallowed: flows must handle their own.
struct Task {
    struct promise_type {
        Task get_return_object() { return {}; }
        std::suspend_never initial_suspend() noexcept { return {}; }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() {}
        void unhandled_exception() {}
    };
};

} // namespace toolkit
