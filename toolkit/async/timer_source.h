#pragma once
// Time for the UI's state objects, injectable so that 25 s time-outs and 4 s
// countdowns are tested without sleeping. Everything runs on the main thread.
#include <QDateTime>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "toolkit/async/future.h"

namespace toolkit {

// A running timer; destroying or cancelling it stops it for good.
class TimerHandle {
public:
    virtual ~TimerHandle() = default;
    virtual void cancel() = 0;
    virtual bool isActive() const = 0;
};

class TimerSource {
public:
    virtual ~TimerSource() = default;
    // Milliseconds on a monotonic clock.
    virtual std::int64_t nowMs() const = 0;
    // Wall-clock time (for texts such as an on-air clock's start).
    virtual QDateTime wallClock() const = 0;
    virtual std::unique_ptr<TimerHandle> singleShot(int ms, std::function<void()> fn) = 0;
    virtual std::unique_ptr<TimerHandle> repeating(int ms, std::function<void()> fn) = 0;

    // A Future that completes after `ms`. The timer lives with the future's
    // continuation, so dropping interest simply lets it fire into nothing.
    virtual Future<void> delay(int ms) {
        Promise<void> p;
        auto holder = std::make_shared<std::unique_ptr<TimerHandle>>();
        *holder = singleShot(ms, [p, holder]() mutable { p.setValue(); holder->reset(); });
        return p.future();
    }
};

// The real clock: QTimer on the main thread.
class QtTimerSource final : public TimerSource {
public:
    QtTimerSource() { elapsed_.start(); }
    std::int64_t nowMs() const override { return elapsed_.elapsed(); }
    QDateTime wallClock() const override { return QDateTime::currentDateTime(); }
    std::unique_ptr<TimerHandle> singleShot(int ms, std::function<void()> fn) override {
        return std::make_unique<Handle>(ms, true, std::move(fn));
    }
    std::unique_ptr<TimerHandle> repeating(int ms, std::function<void()> fn) override {
        return std::make_unique<Handle>(ms, false, std::move(fn));
    }
    Future<void> delay(int ms) override {
        Promise<void> p;
        QTimer::singleShot(ms, Qt::PreciseTimer, QCoreApplication::instance(), [p]() mutable { p.setValue(); });
        return p.future();
    }

private:
    class Handle final : public TimerHandle {
    public:
        Handle(int ms, bool once, std::function<void()> fn) : fn_(std::move(fn)) {
            timer_.setSingleShot(once);
            timer_.setTimerType(Qt::PreciseTimer);
            QObject::connect(&timer_, &QTimer::timeout, [this]() {
                auto fn = fn_; // the callback may destroy this handle
                fn();
            });
            timer_.start(ms);
        }
        void cancel() override { timer_.stop(); }
        bool isActive() const override { return timer_.isActive(); }

    private:
        QTimer timer_;
        std::function<void()> fn_;
    };
    QElapsedTimer elapsed_;
};

// A clock that moves only when a test says so. advance() fires every timer
// that falls due, in time order, with now() set to each timer's due time.
// Coroutines waiting on delay() resume from the event loop, so a test
// processes events after advancing.
class ManualTimerSource final : public TimerSource {
public:
    std::int64_t nowMs() const override { return now_; }
    QDateTime wallClock() const override { return epoch_.addMSecs(now_); }
    void setWallClockEpoch(const QDateTime& epoch) { epoch_ = epoch; }

    std::unique_ptr<TimerHandle> singleShot(int ms, std::function<void()> fn) override {
        return add(ms, 0, std::move(fn));
    }
    std::unique_ptr<TimerHandle> repeating(int ms, std::function<void()> fn) override {
        return add(ms, ms > 0 ? ms : 1, std::move(fn));
    }

    void advance(std::int64_t ms) {
        const std::int64_t target = now_ + ms;
        for (;;) {
            auto it = nextDue(target);
            if (it == entries_->end()) break;
            auto entry = it->second;
            entries_->erase(it);
            now_ = entry->due;
            if (entry->period > 0) {
                entry->due += entry->period;
                entries_->emplace(std::make_pair(entry->due, entry->seq), entry);
            } else {
                entry->active = false;
            }
            auto fn = entry->fn;
            fn();
        }
        now_ = target;
    }

    int pendingCount() const {
        int n = 0;
        for (auto& [k, e] : *entries_) n += e->active ? 1 : 0;
        return n;
    }

private:
    struct Entry {
        std::int64_t due = 0;
        std::int64_t period = 0;
        std::uint64_t seq = 0;
        bool active = true;
        std::function<void()> fn;
    };
    using Map = std::map<std::pair<std::int64_t, std::uint64_t>, std::shared_ptr<Entry>>;

    class Handle final : public TimerHandle {
    public:
        Handle(std::weak_ptr<Map> map, std::shared_ptr<Entry> e) : map_(std::move(map)), e_(std::move(e)) {}
        ~Handle() override { cancel(); }
        void cancel() override {
            if (!e_->active) return;
            e_->active = false;
            if (auto m = map_.lock()) {
                for (auto it = m->begin(); it != m->end(); ++it) {
                    if (it->second == e_) {
                        m->erase(it);
                        break;
                    }
                }
            }
        }
        bool isActive() const override { return e_->active; }

    private:
        std::weak_ptr<Map> map_;
        std::shared_ptr<Entry> e_;
    };

    std::unique_ptr<TimerHandle> add(int ms, std::int64_t period, std::function<void()> fn) {
        auto e = std::make_shared<Entry>();
        e->due = now_ + (ms > 0 ? ms : 0);
        e->period = period;
        e->seq = seq_++;
        e->fn = std::move(fn);
        entries_->emplace(std::make_pair(e->due, e->seq), e);
        return std::make_unique<Handle>(entries_, e);
    }
    Map::iterator nextDue(std::int64_t target) {
        auto it = entries_->begin();
        if (it != entries_->end() && it->first.first <= target) return it;
        return entries_->end();
    }

    std::int64_t now_ = 0;
    std::uint64_t seq_ = 0;
    QDateTime epoch_ = QDateTime::fromMSecsSinceEpoch(0);
    std::shared_ptr<Map> entries_ = std::make_shared<Map>();
};

} // namespace toolkit
