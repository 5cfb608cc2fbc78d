#pragma once
// The error a request handler answers with, and the JSON shapes of the API's errors.
#include <nlohmann/json.hpp>

#include <string>

namespace halvix::service {

using Json = nlohmann::ordered_json;

// A failure a handler answers with: status and JSON body.
struct HttpError {
    int status;
    Json body;
};

inline HttpError message(int status, const std::string& text) { return {status, Json{{"message", text}}}; }

// A refused field, in the shape clients show next to the field.
inline HttpError invalid(const std::string& field, const std::string& text) {
    return {422, Json{{"message", text}, {"errors", Json{{field, Json::array({text})}}}}};
}

} // namespace halvix::service
