/*
 * Each call is wrapped in a closure that run() queues to worker_, whose thread's event loop takes
 * the closures one after another. The result, or the exception, is then posted to the main thread,
 * where the promise is completed.
 */
#include "ui/services/token_keeper.h"

#include "toolkit/async/main_thread.h"
#include "toolkit/platform/facilities.h"

#include <QMetaObject>

#include <type_traits>

namespace studio {

TokenKeeper::TokenKeeper(toolkit::SecureTokenStore& store, QObject* parent) : QObject(parent), store_(store) {
    thread_.setObjectName(QStringLiteral("token-store"));
    worker_ = new QObject;
    worker_->moveToThread(&thread_);
    // worker_ has no parent, since moveToThread() refuses an object with one, so its deletion
    // hangs on the end of its thread.
    connect(&thread_, &QThread::finished, worker_, &QObject::deleteLater);
    thread_.start();
}

TokenKeeper::~TokenKeeper() {
    thread_.quit();
    thread_.wait();
}

template <typename T>
toolkit::Future<T> TokenKeeper::run(std::function<T()> work) {
    auto promise = std::make_shared<toolkit::Promise<T>>();
    auto future = promise->future();
    // The answer is posted back to the keeper; the destructor waits for the
    // worker, so a posted answer never outlives the keeper it is sent to.
    QMetaObject::invokeMethod(worker_, [this, work = std::move(work), promise] {
        std::exception_ptr failure;
        using Slot = std::conditional_t<std::is_void_v<T>, bool, std::optional<T>>;
        // Shared, so that both closures can be copied. The optional spares T a default
        // constructor; void has no value to hold, so a bool stands in.
        auto value = std::make_shared<Slot>();
        try {
            if constexpr (std::is_void_v<T>) {
                work();
            } else {
                *value = work();
            }
        } catch (...) {
            // Kept for the future's holder, because an exception must not escape into the worker's
            // event loop.
            failure = std::current_exception();
        }
        toolkit::postToMainThread(this, [promise, failure, value] {
            if (failure) {
                promise->setException(failure);
            } else if constexpr (std::is_void_v<T>) {
                promise->setValue();
            } else {
                // Without a failure the optional is set, so the second dereference is valid.
                promise->setValue(std::move(**value));
            }
        });
    });
    return future;
}

toolkit::Future<std::optional<QString>> TokenKeeper::read(QString key) {
    return run<std::optional<QString>>([this, key] { return store_.read(key); });
}

toolkit::Future<bool> TokenKeeper::write(QString key, QString value) {
    return run<bool>([this, key, value] { return store_.write(key, value); });
}

toolkit::Future<void> TokenKeeper::remove(QString key) {
    return run<void>([this, key] { store_.remove(key); });
}

} // namespace studio
