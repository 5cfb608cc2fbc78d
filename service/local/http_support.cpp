/*
 * Helpers shared by the HTTP routes, for writing JSON answers and turning untrusted request text
 * into checked values. A body passes through parseJsonBody first, and textField then reads single
 * fields from the object it returns. Both report bad input by throwing HTTP errors, so a caller
 * that gets a value back can use it directly. The helpers keep no state between calls.
 */
#include "service/local/http_support.h"

#include "service/local/security.h"

#include <arpa/inet.h>

#include <cctype>
#include <ctime>

namespace halvix::service {

void sendJson(Response& res, int status, const Json& body) {
    res.status = status;
    // With the replace handler, a string holding broken UTF-8 is sent with replacement characters;
    // the default handler would throw in the middle of answering.
    res.set_content(body.dump(-1, ' ', false, Json::error_handler_t::replace), "application/json; charset=utf-8");
}

std::string nowIso() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string uuid4() {
    std::string h = randomHex(16);
    h[12] = '4';
    // The variant digit keeps the low two bits of the random one: 'a' is 10, 10 & 3 is 2, which
    // picks 'a' from "89ab".
    h[16] = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) & 3];
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

bool validUtf8(const std::string& s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is
        // 14, so three. A stray continuation byte such as 0x80 matches no case and gives 0.
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

bool isLoopbackAddress(const std::string& addr) {
    in_addr v4{};
    if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, addr.c_str(), &v6) == 1) {
        if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
        if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
    }
    return false;
}

Json parseJsonBody(const Request& req) {
    if (req.body.empty()) return Json::object();
    if (!validUtf8(req.body)) throw message(400, "The request body is not valid UTF-8.");
    // Exceptions are turned off here; a syntax error comes back as a discarded value and is
    // answered with 400 below.
    Json j = Json::parse(req.body, nullptr, false);
    if (j.is_discarded()) throw message(400, "The request body is not valid JSON.");
    if (!j.is_object()) throw message(400, "The request body must be a JSON object.");
    return j;
}

std::string textField(const Json& body, const std::string& field, bool required, std::size_t maxLen,
                      const std::string& label) {
    auto it = body.find(field);
    // Absent and null count as the same thing. An optional field then yields an empty string,
    // which the caller can't tell from one sent empty.
    if (it == body.end() || it->is_null()) {
        if (required) throw invalid(field, "The " + label + " field is required.");
        return {};
    }
    if (!it->is_string()) throw invalid(field, "The " + label + " field must be a string.");
    const auto& s = it->get_ref<const std::string&>();
    if (required && s.empty()) throw invalid(field, "The " + label + " field is required.");
    if (s.size() > maxLen)
        throw invalid(field,
                      "The " + label + " field must not be greater than " + std::to_string(maxLen) + " characters.");
    return s;
}

std::string lowerCase(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

} // namespace halvix::service
