#pragma once
// The product's names, in one place. The window and application titles, the
// desktop file and application id, the keyring's application, the audio
// server's client name and the folder of safety recordings all take them
// from here.
namespace toolkit::product {

// What the operator reads: window title, application name, folders.
inline constexpr const char* kName = "Halvix Live Studio";
// Desktop file, executable and per-user data folders.
inline constexpr const char* kApplicationId = "halvix-live-studio";
// Reverse-domain id for services that ask for one (the audio server, the keyring).
inline constexpr const char* kReverseDomainId = "org.halvix.LiveStudio";
inline constexpr const char* kOrganization = "Halvix";

} // namespace toolkit::product
