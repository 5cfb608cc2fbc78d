#pragma once
// Every user-visible text of the UI library that names a place on the
// desktop, plus the shell's own texts, in one place. Texts that would name a
// macOS-only place are worded for Linux desktops here, and only here.
#include <QString>

#include "toolkit/product.h"

namespace studio::texts {

// Application shell
inline const QString kAppTitle = QString::fromUtf8(toolkit::product::kName);

// The mixer engine, as the bridge reports it before the engine's own words
inline const QString kStartingNativeMixer = QStringLiteral("Starting native mixer\u2026");
inline const QString kNativeMixerReady = QStringLiteral("Native mixer ready");

// Login screen
inline const QString kBrandName = QStringLiteral("Halvix Live");
inline const QString kBrandSubtitle = QStringLiteral("Studio Console");
inline const QString kLoginHeading = QStringLiteral("Sign in to go live");
inline const QString kLoginHint =
    QStringLiteral("Creator account required. Mic publish opens straight on the console.");
inline const QString kEmailLabel = QStringLiteral("Email");
inline const QString kPasswordLabel = QStringLiteral("Password");
inline const QString kEnterStudio = QStringLiteral("Enter Studio");
inline const QString kSigningIn = QStringLiteral("Signing in\u2026");
inline const QString kLoginFailed = QStringLiteral("Login failed");

// Places on the desktop (console and scripture panel)
inline const QString kMicDeniedHint = QStringLiteral(
    "Microphone access is denied. Enable it in your system's sound and privacy settings.");
inline const QString kSoundInputSettings = QStringLiteral("Sound settings \u2192 Input");
inline const QString kSpeechUnavailableHere =
    QStringLiteral("Speech recognition unavailable on this computer. Type a reference instead.");
inline const QString kSpeechNeedsPermission = QStringLiteral(
    "Speech recognition unavailable \u2014 allow Microphone and Speech Recognition in your system's sound and "
    "privacy settings, or type a reference.");
// The recognizer listens to the microphone armed on the desk; without one it
// has nothing to hear, whatever the system's settings say.
inline const QString kSpeechNoMicrophone = QStringLiteral(
    "No microphone is available for speech recognition. Arm the microphone on the desk, or type a reference.");
inline const QString kSpeechNoWords = QStringLiteral(
    "Speech recognition isn\u2019t returning words. Allow Microphone and Speech Recognition in your system's sound "
    "and privacy settings, check the mic isn\u2019t muted, or type a reference.");

} // namespace studio::texts
