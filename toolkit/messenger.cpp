#include "toolkit/messenger.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <map>
#include <mutex>

namespace toolkit {

struct BinaryMessenger::State {
    mutable std::mutex lock;
    std::map<std::string, std::shared_ptr<const Handler>> handlers[2]; // per end

    std::shared_ptr<const Handler> handlerFor(int side, const std::string& channel) const {
        std::lock_guard g(lock);
        auto it = handlers[side].find(channel);
        return it == handlers[side].end() ? nullptr : it->second;
    }
};

MessengerLink::MessengerLink()
    : state_(std::make_shared<BinaryMessenger::State>()),
      host_(new BinaryMessenger(state_, 0)),
      ui_(new BinaryMessenger(state_, 1)) {}

MessengerLink::~MessengerLink() = default;

void BinaryMessenger::setMessageHandler(const std::string& channel, Handler handler) {
    std::lock_guard g(state_->lock);
    if (handler)
        state_->handlers[side_][channel] = std::make_shared<const Handler>(std::move(handler));
    else
        state_->handlers[side_].erase(channel);
}

bool BinaryMessenger::hasHandler(const std::string& channel) const {
    return state_->handlerFor(side_, channel) != nullptr;
}

void BinaryMessenger::send(const std::string& channel, Bytes message, Reply onReply) {
    std::weak_ptr<State> weak = state_;
    const int target = 1 - side_;
    postToMainThread([weak, target, channel, message = std::move(message), onReply = std::move(onReply)]() mutable {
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
        auto handler = state->handlerFor(target, channel);
        state.reset(); // the handler may destroy the link
        if (!handler) {
            if (reply) reply(Bytes{});
            return;
        }
        (*handler)(message, std::move(reply));
    });
}

} // namespace toolkit
