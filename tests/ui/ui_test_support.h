#pragma once
// Shared pieces of the studio-ui tests: a private HOME, waiting
// (tests/support/await.h), the app wired to a token store and a manual clock, and QML lookups.
#include "tests/support/await.h"
#include "toolkit/async/future.h"
#include "toolkit/async/timer_source.h"
#include "toolkit/secrets/secure_token_store.h"
#include "ui/halvix_studio_app.h"
#include "ui/studio_ui.h"

#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

namespace uitest {

inline const QString kTokenKey = QStringLiteral("halvix_studio_token");

using halvix::test::pumpFor;
using halvix::test::settle;
using halvix::test::waitUntil;

// The application as the entry builds it, with a file token store in a
// private folder and a clock that only moves when told.
struct AppHarness {
    explicit AppHarness(const QString& apiBase, const QString& tokenPath)
        : store(std::make_unique<toolkit::secrets::FileTokenStore>(tokenPath)) {
        studio::HalvixStudioApp::Setup setup;
        setup.apiBase = apiBase;
        setup.webBase = QStringLiteral("http://127.0.0.1:1");
        setup.tokenStore = store.get();
        setup.timers = &timers;
        app = std::make_unique<studio::HalvixStudioApp>(std::move(setup));
    }
    std::unique_ptr<toolkit::secrets::FileTokenStore> store;
    toolkit::ManualTimerSource timers;
    std::unique_ptr<studio::HalvixStudioApp> app;
};

// An offscreen window showing the root component for `app`.
struct RootView {
    explicit RootView(studio::HalvixStudioApp& app, QSize size = {1240, 800}) {
        view.resize(size);
        ok = studio::loadStudioRoot(view, app);
        view.show();
    }
    ~RootView() { view.setSource(QUrl()); }

    // What the gate shows: "restoring", "login" or "console".
    QString screen() const { return view.rootObject() ? view.rootObject()->property("screen").toString() : QString(); }
    QQuickItem* gateItem() const {
        if (!view.rootObject()) return nullptr;
        auto* loader = view.rootObject()->findChild<QObject*>(QStringLiteral("gate"));
        return loader ? loader->property("item").value<QQuickItem*>() : nullptr;
    }
    template <typename T = QQuickItem>
    T* find(const char* name) const {
        if (!view.rootObject()) return nullptr;
        return view.rootObject()->findChild<T*>(QString::fromLatin1(name));
    }
    QImage grab() { return view.grabWindow(); }

    QQuickView view;
    bool ok = false;
};

} // namespace uitest
