/*
 * Keeps two maps keyed by name, one of registrars built on first request and one of type-erased
 * facilities, and answers lookups from them.
 */
#include "toolkit/plugin_registry.h"

namespace toolkit {

PluginRegistrar& PluginRegistry::registrarFor(const std::string& key) {
    auto it = registrars_.find(key);
    if (it != registrars_.end()) return *it->second;
    order_.push_back(key);
    // The map owns each registrar through a unique_ptr, so references handed out earlier stay
    // valid as more keys arrive.
    auto [pos, inserted] = registrars_.emplace(key, std::make_unique<PluginRegistrar>(key, messenger_));
    return *pos->second;
}

bool PluginRegistry::hasPlugin(const std::string& key) const { return registrars_.count(key) != 0; }

void PluginRegistry::registerFacility(const std::string& name, std::shared_ptr<void> facility) {
    facilities_[name] = std::move(facility);
}

std::shared_ptr<void> PluginRegistry::facility(const std::string& name) const {
    auto it = facilities_.find(name);
    return it == facilities_.end() ? nullptr : it->second;
}

} // namespace toolkit
