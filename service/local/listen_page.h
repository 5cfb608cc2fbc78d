#pragma once
#include <string>

namespace halvix::service {
// The public listen page: a static document that polls the stream's public
// state and draws it with textContent only (no markup from data).
const std::string& listenPageHtml();
} // namespace halvix::service
