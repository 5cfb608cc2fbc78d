#pragma once
// The demo church account every fresh service starts with.
#include "service/local/service_context.h"

#include <functional>
#include <string>

namespace halvix::service {

constexpr const char* kDemoEmail = "demo@halvix.local";

// Creates the account (with its church and stream) when missing, or sets its
// password from the settings; tells the operator what it did through `announce`.
void ensureDemoAccount(ServiceContext& ctx, const std::function<void(const std::string&)>& announce);

} // namespace halvix::service
