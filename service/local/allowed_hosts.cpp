/*
 * Decides whether a request's Host and Origin headers name this service. computeAllowedHosts fills
 * ctx.allowedHosts from the config and must run before hostAllowed, which only looks names up
 * there. Both pass names through hostName, so the stored and requested spellings compare equal.
 * originAllowed doesn't use that set: it compares whole origins, port included, with the request's
 * Host and the public base.
 */
#include "service/local/allowed_hosts.h"

#include "service/local/http_support.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <regex>
#include <vector>

namespace halvix::service {

namespace {

// Every address of this machine's interfaces (for a service bound to all of them).
std::vector<std::string> interfaceAddresses() {
    std::vector<std::string> out;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        // An interface may have no address, and reading sa_family through null would crash.
        if (!a->ifa_addr) continue;
        char buf[INET6_ADDRSTRLEN] = {};
        if (a->ifa_addr->sa_family == AF_INET)
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
        else if (a->ifa_addr->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
        if (*buf) out.push_back(buf);
    }
    freeifaddrs(list);
    return out;
}

} // namespace

// Reduces a Host value to a bare lower-case name: "[::1]:8080" gives "::1", "Example.com.:80"
// gives "example.com". An unclosed bracket gives "".
std::string hostName(std::string host) {
    for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!host.empty() && host.front() == '[') {
        const auto close = host.find(']');
        host = close == std::string::npos ? std::string() : host.substr(1, close - 1);
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
        host = host.substr(0, host.find(':'));
    }
    while (!host.empty() && host.back() == '.') host.pop_back();
    return host;
}

void computeAllowedHosts(ServiceContext& ctx) {
    auto& allowed = ctx.allowedHosts;
    allowed = {"localhost", "127.0.0.1", "::1", "localhost.localdomain"};
    const std::string bound = hostName(ctx.config.host);
    // A wildcard bind is reachable under any local address or the machine's name, so those are
    // added instead of the bound name.
    if (bound == "0.0.0.0" || bound == "::" || bound.empty()) {
        for (const auto& a : interfaceAddresses()) allowed.insert(a);
        char name[256] = {};
        // One byte less than the zeroed buffer, so a truncated name still ends in a null.
        if (gethostname(name, sizeof name - 1) == 0 && *name) {
            allowed.insert(hostName(name));
            allowed.insert(hostName(std::string(name) + ".local"));
        }
    } else {
        allowed.insert(bound);
    }
    for (const auto& h : ctx.config.allowedHosts) allowed.insert(hostName(h));
    // The public base the service hands out must of course reach it.
    static const std::regex authority(R"(^[a-zA-Z][a-zA-Z0-9+.-]*://([^/]+))");
    std::smatch m;
    if (std::regex_search(ctx.config.publicBase, m, authority)) allowed.insert(hostName(m[1].str()));
}

bool originAllowed(const ServiceContext& ctx, const Request& req) {
    if (!req.has_header("Origin")) return true;
    const std::string origin = lowerCase(req.get_header_value("Origin"));
    // Same origin: the scheme and the authority the request itself was sent to
    // (https when a proxy in front ends TLS), or the public base handed out.
    const std::string host = lowerCase(req.get_header_value("Host"));
    if (!host.empty() && (origin == "http://" + host || origin == "https://" + host)) return true;
    static const std::regex base(R"(^([a-zA-Z][a-zA-Z0-9+.-]*://[^/]+))");
    std::smatch m;
    return std::regex_search(ctx.config.publicBase, m, base) && origin == lowerCase(m[1].str());
}

bool hostAllowed(const ServiceContext& ctx, const Request& req) {
    if (!req.has_header("Host")) return true;
    return ctx.allowedHosts.count(hostName(req.get_header_value("Host"))) > 0;
}

} // namespace halvix::service
