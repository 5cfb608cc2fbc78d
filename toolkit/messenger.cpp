#include "messenger.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <map>
#include <mutex>

namespace toolkit {

struct BinaryMessenger::State {
    mutable std::mutex lock;
    std::map<std::string, std::shared_ptr<const Handler>> handlers;

    std::shared_ptr<const Handler> handlerFor(const std::string& channel) const {
        std::lock_guard g(lock);
        auto it = handlers.find(channel);
        return it == handlers.end() ? nullptr : it->second;
    }
};

void postToMainThread(std::function<void()> task) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return;
    // Queued calls to one receiver keep their posting order, whatever thread
    // posted them.
    QMetaObject::invokeMethod(app, std::move(task), Qt::QueuedConnection);
}

BinaryMessenger::BinaryMessenger() : state_(std::make_shared<State>()) {}

BinaryMessenger::~BinaryMessenger() = default;

void BinaryMessenger::setMessageHandler(const std::string& channel, Handler handler) {
    std::lock_guard g(state_->lock);
    if (handler)
        state_->handlers[channel] = std::make_shared<const Handler>(std::move(handler));
    else
        state_->handlers.erase(channel);
}

bool BinaryMessenger::hasHandler(const std::string& channel) const {
    return state_->handlerFor(channel) != nullptr;
}

void BinaryMessenger::send(const std::string& channel, Bytes message, Reply onReply) {
    std::weak_ptr<State> weak = state_;
    postToMainThread([weak, channel, message = std::move(message), onReply = std::move(onReply)]() mutable {
        auto state = weak.lock();
        if (!state) return;
        Reply reply;
        if (onReply) {
            // The answer hops to the main thread too, and only the first one counts.
            auto pending = std::make_shared<Reply>(std::move(onReply));
            auto once = std::make_shared<std::once_flag>();
            reply = [weak, pending, once](Bytes answer) {
                std::call_once(*once, [&] {
                    postToMainThread([weak, pending, answer = std::move(answer)]() mutable {
                        if (!weak.lock()) return;
                        (*pending)(std::move(answer));
                    });
                });
            };
        }
        auto handler = state->handlerFor(channel);
        if (!handler) {
            if (reply) reply(Bytes{});
            return;
        }
        (*handler)(message, std::move(reply));
    });
}

} // namespace toolkit
