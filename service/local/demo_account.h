#pragma once
// The demo church account every fresh service starts with.
#include "service/local/service_context.h"

#include <filesystem>
#include <functional>
#include <string>

namespace halvix::service {

constexpr const char* kDemoEmail = "demo@halvix.local";

// Where a generated demo password is kept (readable only by the user): the
// operator can look it up again after the first start.
std::filesystem::path demoPasswordFile(const ServiceContext& ctx);

// Creates the account (with its church and stream) when missing, sets its
// password from the settings, or gives it a new generated one when asked
// (config.resetDemoPassword); tells the operator what it did, and where the
// generated password is kept, through `announce`.
void ensureDemoAccount(ServiceContext& ctx, const std::function<void(const std::string&)>& announce);

// The kept password is no longer the account's (it was changed by the user).
void forgetDemoPassword(const ServiceContext& ctx);

} // namespace halvix::service
