#pragma once
// A named method channel over a BinaryMessenger, with the codec of codec.h.
//
// Both ends may call and answer on the same channel: the UI calls host
// operations, the host calls "hostMessage" on the UI.
//
// Every call is answered exactly once through its MethodResult. A second
// answer is ignored. A result that is destroyed without an answer answers the
// error "no_answer" ("The call was dropped without an answer."), so a caller
// waiting for a reply is never left hanging. A handler that throws answers the
// error "handler_error" with the exception's text.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "toolkit/codec.h"
#include "toolkit/messenger.h"
#include "toolkit/value.h"

namespace toolkit {

class MethodResult {
public:
    explicit MethodResult(BinaryMessenger::Reply reply);
    ~MethodResult();
    MethodResult(const MethodResult&) = delete;
    MethodResult& operator=(const MethodResult&) = delete;

    void success(const Value& result = Value());
    void error(const std::string& code, const std::optional<std::string>& message = std::nullopt,
               const Value& details = Value());
    void notImplemented();

    bool answered() const { return answered_.load(); }

private:
    void answer(const MethodResponse& response);

    BinaryMessenger::Reply reply_;
    std::atomic<bool> answered_{false};
};

using MethodResultPtr = std::shared_ptr<MethodResult>;

class MethodChannel {
public:
    using Handler = std::function<void(const MethodCall& call, MethodResultPtr result)>;
    using ReplyHandler = std::function<void(const MethodResponse& response)>;

    MethodChannel(std::string name, BinaryMessenger& messenger);

    const std::string& name() const { return name_; }

    // Installs the handler for incoming calls; an empty handler removes it.
    // Calls arrive on the main thread.
    void setMethodCallHandler(Handler handler);

    // Calls `method` on the other end. `onReply` (optional) runs on the main
    // thread; an undecodable answer arrives as the error "decode_error".
    void invokeMethod(const std::string& method, const Value& arguments = Value(),
                      ReplyHandler onReply = {});

private:
    std::string name_;
    BinaryMessenger& messenger_;
};

} // namespace toolkit
