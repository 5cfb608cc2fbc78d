#pragma once
// An in-process binary messenger: named channels, one handler per channel,
// and sends with an optional reply.
//
// Threads: send() and the reply functions may be called from any thread.
// Every delivery (a message to its handler, a reply to its sender) is posted
// to the Qt main thread as a queued task, also when the sender already is on
// the main thread, and tasks run in the order they were posted. A message to a
// channel without a handler is answered with an empty reply (for a method
// channel, "not implemented"). Handlers are looked up when the message is
// delivered, not when it is sent.
//
// After the messenger is destroyed, queued deliveries do nothing and replies
// are dropped. A QCoreApplication must exist before the first send.
#include <functional>
#include <memory>
#include <string>

#include "codec.h"

namespace toolkit {

class BinaryMessenger {
public:
    // Answers a message; call it at most once, from any thread.
    using Reply = std::function<void(Bytes reply)>;
    // Receives one message on the main thread. `reply` is empty when the
    // sender did not ask for an answer.
    using Handler = std::function<void(const Bytes& message, Reply reply)>;

    BinaryMessenger();
    ~BinaryMessenger();
    BinaryMessenger(const BinaryMessenger&) = delete;
    BinaryMessenger& operator=(const BinaryMessenger&) = delete;

    // Installs (or, with an empty handler, removes) the channel's handler.
    void setMessageHandler(const std::string& channel, Handler handler);
    bool hasHandler(const std::string& channel) const;

    // Posts the message to the channel's handler; `onReply` (when given) runs
    // on the main thread with the handler's answer.
    void send(const std::string& channel, Bytes message, Reply onReply = {});

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Runs `task` on the Qt main thread, queued behind what is already posted;
// dropped when the application is gone.
void postToMainThread(std::function<void()> task);

} // namespace toolkit
