#pragma once
// Small pieces every route uses: JSON answers, request bodies, text checks.
#include "service/local/http_error.h"

#include "service/local/http_server.h"

#include <cstddef>
#include <string>

namespace halvix::service {

using Request = http::Request;
using Response = http::Response;
using http::Lane;

constexpr std::size_t kMaxJsonBody = 64 * 1024;

void sendJson(Response& res, int status, const Json& body);

std::string nowIso();
std::string uuid4();
bool validUtf8(const std::string& s);
bool isLoopbackAddress(const std::string& addr);

// The request's JSON object; an empty body is an empty object.
Json parseJsonBody(const Request& req);
// A string field of `body`, checked for presence and length; `label` names it in messages.
std::string textField(const Json& body, const std::string& field, bool required, std::size_t maxLen,
                      const std::string& label);

// Lower case, as accounts are compared.
std::string lowerCase(std::string text);

} // namespace halvix::service
