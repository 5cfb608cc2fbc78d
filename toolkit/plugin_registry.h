#pragma once
// The plug-in registry: registrars looked up by plug-in key, each exposing the
// messenger, and the facilities (preferences, file picker, …) the host
// registered, looked up by type or by name.
//
// Facility names: a facility type names itself either with a static member
// `static constexpr const char* kFacilityName` or with a specialisation of
// FacilityName<T>. Lookups go by that name, so they also work across the
// boundary between the host program and the UI library.
//
// Main thread only.
#include <QString>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "toolkit/messenger.h"
#include "toolkit/platform/facilities.h"

namespace toolkit {

class SpeechRecognizer; // toolkit/speech/speech_recognizer.h

template <typename T>
struct FacilityName {
    static constexpr const char* value = T::kFacilityName;
};
template <> struct FacilityName<Preferences> { static constexpr const char* value = "preferences"; };
template <> struct FacilityName<SecureTokenStore> { static constexpr const char* value = "secure_token_store"; };
template <> struct FacilityName<FilePicker> { static constexpr const char* value = "file_picker"; };
template <> struct FacilityName<ClipboardShare> { static constexpr const char* value = "clipboard_share"; };
template <> struct FacilityName<StandardDirectories> { static constexpr const char* value = "standard_directories"; };
template <> struct FacilityName<SpeechRecognizer> { static constexpr const char* value = "speech_recognizer"; };

class PluginRegistrar {
public:
    PluginRegistrar(std::string key, BinaryMessenger& messenger) : key_(std::move(key)), messenger_(messenger) {}
    const std::string& key() const { return key_; }
    BinaryMessenger& messenger() const { return messenger_; }

private:
    std::string key_;
    BinaryMessenger& messenger_;
};

class PluginRegistry {
public:
    explicit PluginRegistry(BinaryMessenger& messenger) : messenger_(messenger) {}
    PluginRegistry(const PluginRegistry&) = delete;
    PluginRegistry& operator=(const PluginRegistry&) = delete;

    BinaryMessenger& messenger() const { return messenger_; }

    // The registrar for a plug-in key, created on first request. The same
    // key always gives the same registrar.
    PluginRegistrar& registrarFor(const std::string& key);
    bool hasPlugin(const std::string& key) const;
    // Keys in the order their registrars were first requested.
    const std::vector<std::string>& pluginKeys() const { return order_; }

    // Registers (or replaces) a facility under its type's name.
    template <typename T>
    void registerFacility(std::shared_ptr<T> facility) {
        registerFacility(FacilityName<T>::value, std::shared_ptr<void>(facility, facility.get()));
    }
    void registerFacility(const std::string& name, std::shared_ptr<void> facility);

    // The facility registered under T's name, or nullptr.
    template <typename T>
    std::shared_ptr<T> facility() const {
        return std::static_pointer_cast<T>(facility(FacilityName<T>::value));
    }
    std::shared_ptr<void> facility(const std::string& name) const;

private:
    BinaryMessenger& messenger_;
    std::map<std::string, std::unique_ptr<PluginRegistrar>> registrars_;
    std::vector<std::string> order_;
    std::map<std::string, std::shared_ptr<void>> facilities_;
};

} // namespace toolkit
