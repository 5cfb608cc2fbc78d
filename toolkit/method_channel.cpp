#include "toolkit/method_channel.h"

#include <exception>

namespace toolkit {

MethodResult::MethodResult(BinaryMessenger::Reply reply) : reply_(std::move(reply)) {}

MethodResult::~MethodResult() {
    if (!answered_.load())
        answer(MethodResponse::error("no_answer", "The call was dropped without an answer."));
}

void MethodResult::success(const Value& result) { answer(MethodResponse::success(result)); }

void MethodResult::error(const std::string& code, const std::optional<std::string>& message,
                         const Value& details) {
    answer(MethodResponse::error(code, message, details));
}

void MethodResult::notImplemented() { answer(MethodResponse::notImplemented()); }

void MethodResult::answer(const MethodResponse& response) {
    if (answered_.exchange(true)) return;
    if (!reply_) return;
    Bytes bytes;
    try {
        bytes = encodeResponse(response);
    } catch (const CodecError& e) {
        bytes = encodeErrorEnvelope("encode_error", std::string(e.what()), Value());
    }
    reply_(std::move(bytes));
}

MethodChannel::MethodChannel(std::string name, BinaryMessenger& messenger)
    : name_(std::move(name)), messenger_(messenger) {}

void MethodChannel::setMethodCallHandler(Handler handler) {
    if (!handler) {
        messenger_.setMessageHandler(name_, {});
        return;
    }
    messenger_.setMessageHandler(
        name_, [handler = std::move(handler)](const Bytes& message, BinaryMessenger::Reply reply) {
            auto result = std::make_shared<MethodResult>(std::move(reply));
            MethodCall call;
            try {
                call = decodeMethodCall(message);
            } catch (const CodecError& e) {
                result->error("decode_error", std::string(e.what()));
                return;
            }
            try {
                handler(call, result);
            } catch (const std::exception& e) {
                result->error("handler_error", std::string(e.what()));
            } catch (...) {
                result->error("handler_error", std::string("unknown failure"));
            }
        });
}

void MethodChannel::invokeMethod(const std::string& method, const Value& arguments, ReplyHandler onReply) {
    Bytes message = encodeMethodCall(MethodCall{method, arguments});
    BinaryMessenger::Reply reply;
    if (onReply) {
        reply = [onReply = std::move(onReply)](Bytes answer) {
            MethodResponse response;
            try {
                response = decodeResponse(answer);
            } catch (const CodecError& e) {
                response = MethodResponse::error("decode_error", std::string(e.what()));
            }
            onReply(response);
        };
    }
    messenger_.send(name_, std::move(message), std::move(reply));
}

} // namespace toolkit
