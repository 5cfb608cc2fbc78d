#pragma once
// The host names the service answers to. A browser tricked into talking to
// us under a foreign name (DNS rebinding) sends that name in its Host header.
#include "service/local/service_context.h"

#include "service/local/http_support.h"

#include <string>

namespace halvix::service {

// The name part of a Host header ("[::1]:8787" -> "::1", "Example.org." -> "example.org").
std::string hostName(std::string host);

// Fills ctx.allowedHosts from the bound address, the settings and the public base.
void computeAllowedHosts(ServiceContext& ctx);

// Whether `req` names a host we answer to; clients without a Host header are not browsers.
bool hostAllowed(const ServiceContext& ctx, const Request& req);

// Whether `req` comes from one of our own pages, or from no web page at all
// (no Origin header: the console, tools). A page of another site that makes
// a browser send a request carries its own origin.
bool originAllowed(const ServiceContext& ctx, const Request& req);

} // namespace halvix::service
