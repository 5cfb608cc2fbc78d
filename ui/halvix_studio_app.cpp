/*
 * Holds the setup it was given, creates the session state from it and answers the UI from these
 * two. Construction only connects the parts; restoring the sign-in waits for start(). Without a
 * runtime, messenger() and registry() give null.
 */
#include "ui/halvix_studio_app.h"

#include "toolkit/platform/facilities.h"
#include "toolkit/ui_runtime.h"
#include "ui/ui_texts.h"

#include <stdexcept>

namespace studio {

HalvixStudioApp::HalvixStudioApp(Setup setup, QObject* parent) : QObject(parent), setup_(std::move(setup)) {
    // Checked first because the token store and timers are dereferenced without a test from here
    // on.
    if (!setup_.tokenStore || !setup_.timers) throw std::invalid_argument("HalvixStudioApp needs a token store and timers");
    if (!setup_.webBase.isEmpty()) setPublicWebBase(setup_.webBase);
    auth_ = new AuthState(QUrl(setup_.apiBase), *setup_.tokenStore, this);
    // One signal serves both properties, as aboutLine() contains the tokenStorage() text.
    connect(auth_, &AuthState::changed, this, &HalvixStudioApp::aboutLineChanged);
}

HalvixStudioApp::~HalvixStudioApp() = default;

toolkit::BinaryMessenger* HalvixStudioApp::messenger() const {
    return setup_.runtime ? setup_.runtime->messenger : nullptr;
}

toolkit::PluginRegistry* HalvixStudioApp::registry() const {
    return setup_.runtime ? setup_.runtime->registry : nullptr;
}

QString HalvixStudioApp::title() const { return texts::kAppTitle; }

QString HalvixStudioApp::tokenStorage() const { return setup_.tokenStore->describe(); }

QString HalvixStudioApp::aboutLine() const {
    return QStringLiteral("%1 %2 \u00b7 %3").arg(texts::kAppTitle, QStringLiteral(HALVIX_STUDIO_VERSION), tokenStorage());
}

void HalvixStudioApp::start() {
    // Restore failures end as "signed out"; nothing to report here.
    auth_->bootstrap();
}

} // namespace studio
