#pragma once
// An in-process binary messenger: two connected ends (host and UI), named
// channels, one handler per channel on each end, and sends with an optional
// reply. A send on one end reaches the handler the other end installed for
// that channel, so both ends can use the same channel name in both
// directions.
//
// Threads: send() and the reply functions may be called from any thread.
// Every delivery (a message to its handler, a reply to its sender) is posted
// to the Qt main thread as a queued task, also when the sender already is on
// the main thread, and tasks run in the order they were posted. A message to a
// channel without a handler is answered with an empty reply (for a method
// channel, "not implemented"). Handlers are looked up when the message is
// delivered, not when it is sent.
//
// After the link is destroyed, queued deliveries do nothing and replies are
// dropped. A QCoreApplication must exist before the first send.
#include <functional>
#include <memory>
#include <string>

#include "toolkit/async/main_thread.h"
#include "toolkit/codec.h"

namespace toolkit {

class BinaryMessenger {
public:
    // Answers a message; call it at most once, from any thread.
    using Reply = std::function<void(Bytes reply)>;
    // Receives one message on the main thread. `reply` is empty when the
    // sender did not ask for an answer.
    using Handler = std::function<void(const Bytes& message, Reply reply)>;

    BinaryMessenger(const BinaryMessenger&) = delete;
    BinaryMessenger& operator=(const BinaryMessenger&) = delete;

    // Installs (or, with an empty handler, removes) this end's handler for
    // messages that the other end sends on `channel`.
    void setMessageHandler(const std::string& channel, Handler handler);
    bool hasHandler(const std::string& channel) const;

    // Posts the message to the other end's handler for `channel`; `onReply`
    // (when given) runs on the main thread with the handler's answer.
    void send(const std::string& channel, Bytes message, Reply onReply = {});

    struct State;

private:
    friend class MessengerLink;
    BinaryMessenger(std::shared_ptr<State> state, int side) : state_(std::move(state)), side_(side) {}

    std::shared_ptr<State> state_;
    int side_;
};

// Owns the two connected ends. The host keeps it for the whole run; the
// host's plug-ins use host(), the UI library gets ui().
class MessengerLink {
public:
    MessengerLink();
    ~MessengerLink();
    MessengerLink(const MessengerLink&) = delete;
    MessengerLink& operator=(const MessengerLink&) = delete;

    BinaryMessenger& host() { return *host_; }
    BinaryMessenger& ui() { return *ui_; }

private:
    std::shared_ptr<BinaryMessenger::State> state_;
    std::unique_ptr<BinaryMessenger> host_;
    std::unique_ptr<BinaryMessenger> ui_;
};

} // namespace toolkit
