// The session, the start-up gate and the login screen against the real local
// service, with QML rendered offscreen.
#include "tests/ui/accessibility_check.h"
#include "tests/ui/ui_test_support.h"

#include "tests/support/test_main.h"
#include "tests/support_service/local_service_process.h"
#include "toolkit/config/deployment_settings.h"
#include "toolkit/messenger.h"
#include "toolkit/platform/qt_facilities.h"
#include "toolkit/plugin_registry.h"
#include "toolkit/ui_runtime.h"
#include "ui/screens/login_screen.h"
#include "ui/services/api_client.h"
#include "ui/services/auth_state.h"
#include "ui/studio_ui_entry.h"
#include "ui/theme.h"

#include <QDirIterator>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QTcpServer>
#include <QTcpSocket>
#include <QSignalSpy>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

using namespace uitest;
using halvix::test::LocalServiceProcess;
using studio::ApiException;
using studio::AuthState;

namespace {

// A loopback port that accepts connections and never answers, counting them.
class CountingListener {
public:
    // Port 0 lets the system pick a free port, which apiBase() then reports. The lambda captures
    // this, so the object has to stay where it was built.
    CountingListener() {
        server.listen(QHostAddress::LocalHost, 0);
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            // One newConnection signal can stand for several waiting sockets, so the queue is
            // emptied each time. The sockets stay open under the server, leaving a client waiting
            // instead of seeing a refusal.
            while (auto* s = server.nextPendingConnection()) {
                ++connections;
                s->setParent(&server);
            }
        });
    }
    QString apiBase() const { return QStringLiteral("http://127.0.0.1:%1/api/v1").arg(server.serverPort()); }
    QTcpServer server;
    int connections = 0;
};

QString tokenPath() { return toolkit::secrets::FileTokenStore::defaultPath(); }

// Tests of this fixture share one token path, so the file is removed before and after each of
// them; otherwise a session left by one test would sign the next one in.
class StudioUi : public ::testing::Test {
protected:
    void SetUp() override { QFile::remove(tokenPath()); }
    void TearDown() override { QFile::remove(tokenPath()); }

    // The message the service gives for these credentials, asked directly.
    QString serviceMessageFor(LocalServiceProcess& service, const QString& email, const QString& password) {
        // A separate client, so asking for the message leaves the session and token of the app
        // under test alone.
        studio::ApiClient api{QUrl(service.apiBase())};
        auto f = api.login(email, password);
        settle(f);
        try {
            f.get();
        } catch (const ApiException& e) {
            return e.message();
        }
        // An accepted sign-in gives an empty text, which the caller has to rule out before
        // comparing with it.
        return {};
    }
};

// ---------------- AuthState ----------------

TEST_F(StudioUi, WithoutAStoredTokenNothingIsAskedAndTheLoginScreenShows) {
    // One listener serves both rounds, so its count of 0 has to hold for the missing token and for
    // the stored empty text.
    CountingListener listener;
    for (bool storeEmptyText : {false, true}) {
        SCOPED_TRACE(storeEmptyText ? "stored empty text" : "nothing stored");
        QFile::remove(tokenPath());
        AppHarness h(listener.apiBase(), tokenPath());
        if (storeEmptyText) {
            ASSERT_TRUE(h.store->write(kTokenKey, ""));
        }

        // The view is built before start() so that the "restoring" state can be seen before the
        // stored token has been looked up.
        RootView root(*h.app);
        ASSERT_TRUE(root.ok);
        EXPECT_EQ(root.screen(), "restoring");
        h.app->start();
        ASSERT_TRUE(waitUntil([&] { return h.app->auth()->bootstrapped(); }));
        pumpFor(100); // room for a request that should not happen
        EXPECT_EQ(listener.connections, 0);
        EXPECT_FALSE(h.app->auth()->signedIn());
        EXPECT_EQ(root.screen(), "login");
        EXPECT_NE(root.find("loginScreen"), nullptr);
        if (storeEmptyText) {
            // Comparing with the optional tells a kept empty text from a removed entry, which the
            // login screen alone would not show.
            EXPECT_EQ(h.store->read(kTokenKey), QString("")) << "an empty text stays stored";
        } else {
            EXPECT_FALSE(h.store->read(kTokenKey).has_value());
        }
    }
}

TEST_F(StudioUi, ARejectedOrUnreachableSessionIsDiscarded) {
    LocalServiceProcess service;
    struct Case {
        const char* what;
        QString apiBase;
    };
    // Covers a service that answers and refuses as well as a connection that fails. Port 9 belongs
    // to the old discard service and is normally unused, so the second case fails quickly without
    // a server.
    const Case cases[] = {
        {"service answers 401", service.apiBase()},
        {"nothing listens", QStringLiteral("http://127.0.0.1:9/api/v1")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AppHarness h(c.apiBase, tokenPath());
        // Written before start(), because the start-up restore is what reads it.
        ASSERT_TRUE(h.store->write(kTokenKey, "expired-or-forged-token"));
        RootView root(*h.app);
        ASSERT_TRUE(root.ok);
        h.app->start();
        ASSERT_TRUE(waitUntil([&] { return h.app->auth()->bootstrapped(); }));
        EXPECT_FALSE(h.app->auth()->signedIn());
        EXPECT_FALSE(h.store->read(kTokenKey).has_value());
        // The client must drop its copy too, or later requests would still carry the discarded
        // token.
        EXPECT_FALSE(h.app->auth()->api().token().has_value());
        EXPECT_EQ(root.screen(), "login");
    }
}

TEST_F(StudioUi, SignInPersistsAcrossRelaunchAndSignOutWorksOffline) {
    LocalServiceProcess service;
    QString name;
    {
        // The inner scope destroys the first app before the second is built, so the token file is
        // what carries the session over.
        AppHarness first(service.apiBase(), tokenPath());
        first.app->start();
        ASSERT_TRUE(waitUntil([&] { return first.app->auth()->bootstrapped(); }));
        // Created after the start-up restore has finished, so the single change counted below
        // belongs to the sign-in.
        QSignalSpy changes(first.app->auth(), &AuthState::changed);
        auto f = first.app->auth()->login(service.demoEmail(), service.demoPassword());
        settle(f);
        ASSERT_NO_THROW(f.get());
        EXPECT_TRUE(first.app->auth()->signedIn());
        EXPECT_EQ(changes.count(), 1);
        name = first.app->auth()->userName();
        EXPECT_FALSE(name.isEmpty());
        const auto stored = first.store->read(kTokenKey);
        ASSERT_TRUE(stored.has_value());
        // Both sides are optionals; the has_value() check above keeps two empty ones from passing
        // as equal.
        EXPECT_EQ(stored, first.app->auth()->api().token());
    }

    // Relaunch: a new app restores the session from the stored token.
    AppHarness second(service.apiBase(), tokenPath());
    RootView root(*second.app);
    ASSERT_TRUE(root.ok);
    second.app->start();
    // start() returns before the stored token has been checked, so the spinner state still holds
    // here.
    EXPECT_EQ(root.screen(), "restoring");
    ASSERT_TRUE(waitUntil([&] { return second.app->auth()->bootstrapped(); }));
    EXPECT_TRUE(second.app->auth()->signedIn());
    EXPECT_EQ(second.app->auth()->userName(), name);
    EXPECT_EQ(root.screen(), "console");

    // Offline sign-out still signs out and forgets the token.
    service.stop();
    // The service is already stopped, yet the future must finish without an exception and the
    // token must go.
    auto out = second.app->auth()->logout();
    settle(out);
    ASSERT_NO_THROW(out.get());
    EXPECT_FALSE(second.app->auth()->signedIn());
    EXPECT_FALSE(second.store->read(kTokenKey).has_value());
    EXPECT_EQ(root.screen(), "login");
}

TEST_F(StudioUi, AFailedSignInLeavesSessionAndStoreAlone) {
    LocalServiceProcess service;
    AppHarness h(service.apiBase(), tokenPath());
    h.app->start();
    // The empty text serves as a marker: a failed sign-in that removed the entry or stored
    // something else would break the last comparison.
    ASSERT_TRUE(h.store->write(kTokenKey, "")); // whatever was there stays
    auto f = h.app->auth()->login(service.demoEmail(), "wrong password");
    settle(f);
    EXPECT_THROW(f.get(), ApiException);
    EXPECT_FALSE(h.app->auth()->signedIn());
    EXPECT_EQ(h.store->read(kTokenKey), QString(""));
}

// ---------------- login screen ----------------

class LoginScreen : public StudioUi {
protected:
    // Focuses a field with a real click at its centre and types one key at a time, so the input
    // takes the path a user's would. An empty text just moves the focus. The window must be active
    // first, and a failed ASSERT leaves this helper only.
    void typeInto(RootView& root, const char* field, const QString& text) {
        auto* item = root.find(field);
        ASSERT_NE(item, nullptr) << field;
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        QTest::mouseClick(&root.view, Qt::LeftButton, {}, centre.toPoint());
        ASSERT_TRUE(item->hasActiveFocus()) << field;
        // toLatin1() turns a character outside Latin-1 into 0, so the text passed in has to stay
        // within that range.
        for (QChar ch : text) QTest::keyClick(&root.view, ch.toLatin1());
    }
    // Sends a mouse click instead of calling submit(), so a disabled or covered button would show
    // up as a failure.
    void clickSubmit(RootView& root) {
        auto* button = root.find("submitButton");
        const QPointF centre = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
        QTest::mouseClick(&root.view, Qt::LeftButton, {}, centre.toPoint());
    }
    studio::LoginScreenState* state(RootView& root) { return root.find<studio::LoginScreenState>("loginState"); }
};

TEST_F(LoginScreen, WrongPasswordShowsTheServiceMessageAndANewAttemptClearsIt) {
    LocalServiceProcess service;
    // The expected text comes from the service itself, so the test holds when the wording there
    // changes.
    const QString expected = serviceMessageFor(service, service.demoEmail(), "not-the-password");
    ASSERT_FALSE(expected.isEmpty());

    AppHarness h(service.apiBase(), tokenPath());
    RootView root(*h.app);
    ASSERT_TRUE(root.ok);
    root.view.requestActivate();
    // Keyboard focus needs an active window; without this wait the focus check in typeInto() could
    // fail.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&root.view));
    h.app->start();
    ASSERT_TRUE(waitUntil([&] { return root.screen() == "login"; }));

    typeInto(root, "emailField", service.demoEmail());
    typeInto(root, "passwordField", "not-the-password");
    // "not-the-password" has 16 characters, so the masked field must show 16 bullets (U+2022).
    EXPECT_EQ(root.find("passwordField")->property("displayText").toString(), QString(16, QChar(0x2022)));
    QTest::keyClick(&root.view, Qt::Key_Return); // Enter in the password field signs in
    // Checked without waiting for the reply: submitting has to switch the state, the label and the
    // button at once.
    EXPECT_TRUE(state(root)->signingIn());
    EXPECT_EQ(root.find("submitButton")->property("text").toString(), QString("Signing in\u2026"));
    EXPECT_FALSE(root.find("submitButton")->isEnabled());

    ASSERT_TRUE(waitUntil([&] { return !state(root)->signingIn(); }));
    auto* error = root.find("loginError");
    EXPECT_TRUE(error->isVisible());
    EXPECT_EQ(error->property("text").toString(), expected);
    EXPECT_EQ(root.find("submitButton")->property("text").toString(), QString("Enter Studio"));
    EXPECT_TRUE(root.find("submitButton")->isEnabled());
    // Both fields keep their text after a failure, which is also what lets the next click send the
    // same wrong credentials again.
    EXPECT_EQ(root.find("emailField")->property("text").toString(), service.demoEmail());
    EXPECT_EQ(root.find("passwordField")->property("text").toString(), QString("not-the-password"));
    EXPECT_EQ(root.screen(), "login");

    // The next attempt hides the old error at once, before any answer.
    clickSubmit(root);
    EXPECT_FALSE(error->isVisible());
    EXPECT_TRUE(state(root)->signingIn());
    // The second attempt fails like the first, so the same error item has to become visible again.
    ASSERT_TRUE(waitUntil([&] { return !state(root)->signingIn(); }));
    EXPECT_TRUE(error->isVisible());
}

TEST_F(LoginScreen, ASuccessfulSignInReplacesItByTheConsoleAndSignOutBringsAFreshOne) {
    LocalServiceProcess service;
    AppHarness h(service.apiBase(), tokenPath());
    RootView root(*h.app);
    ASSERT_TRUE(root.ok);
    root.view.requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&root.view));
    h.app->start();
    ASSERT_TRUE(waitUntil([&] { return root.screen() == "login"; }));

    typeInto(root, "emailField", service.demoEmail());
    typeInto(root, "passwordField", service.demoPassword());
    // A QPointer turns null when its object is destroyed, which lets the test see that the old
    // screen is deleted and not merely hidden.
    QPointer<QQuickItem> login = root.gateItem();
    // Enter in the e-mail field signs in too.
    typeInto(root, "emailField", "");
    // Key_Enter is the keypad key, while the wrong-password test presses Key_Return; between them
    // both are covered.
    QTest::keyClick(&root.view, Qt::Key_Enter);
    ASSERT_TRUE(waitUntil([&] { return root.screen() == "console"; }));
    // Waited for separately, since the old item may be deleted some time after the screen name has
    // changed.
    ASSERT_TRUE(waitUntil([&] { return login.isNull(); })) << "the login screen is gone";
    auto* console = root.gateItem();
    ASSERT_NE(console, nullptr);
    // The QML engine appends a generated suffix to the class names of QML types, so just the start
    // of the name can be compared.
    EXPECT_TRUE(QString(console->metaObject()->className()).startsWith("ConsoleScreen"));
    // The token is written away from the UI thread, so it may reach the store after the console is
    // already showing.
    EXPECT_TRUE(waitUntil([&] { return h.store->read(kTokenKey).has_value(); }));

    auto out = h.app->auth()->logout();
    settle(out);
    ASSERT_TRUE(waitUntil([&] { return root.screen() == "login"; }));
    ASSERT_NE(root.find("emailField"), nullptr);
    // Empty fields show that the login screen was built anew and the password typed earlier is not
    // kept.
    EXPECT_TRUE(root.find("emailField")->property("text").toString().isEmpty());
    EXPECT_TRUE(root.find("passwordField")->property("text").toString().isEmpty());
    EXPECT_FALSE(root.find("loginError")->isVisible());
}

// ---------------- token never in the clear ----------------

TEST_F(StudioUi, TheTokenNeverReachesThePreferencesOrAnyOtherFile) {
    LocalServiceProcess service;
    toolkit::QtPreferences prefs; // the host's preferences, in the private HOME
    // An ordinary setting makes sure a preferences file exists, so the search for the token in it
    // has something to read.
    prefs.setString("studio_desktop.mic_device_id", "default");
    QString token;
    {
        AppHarness h(service.apiBase(), tokenPath());
        RootView root(*h.app);
        ASSERT_TRUE(root.ok);
        h.app->start();
        auto f = h.app->auth()->login(service.demoEmail(), service.demoPassword());
        settle(f);
        ASSERT_NO_THROW(f.get());
        token = *h.app->auth()->api().token();
        // A very short token could turn up in unrelated files by chance, and an empty one is
        // contained in every file, so the search would mean nothing.
        ASSERT_GE(token.size(), 8);
        // A second app restores the session from disk, so the files are examined after a relaunch
        // as well as after the first sign-in.
        AppHarness relaunch(service.apiBase(), tokenPath());
        relaunch.app->start();
        ASSERT_TRUE(waitUntil([&] { return relaunch.app->auth()->bootstrapped(); }));
        ASSERT_TRUE(relaunch.app->auth()->signedIn());
    }
    prefs.setString("studio_desktop.mic_device_id", "default"); // flush once more

    QFile prefsFile(prefs.path());
    ASSERT_TRUE(prefsFile.open(QIODevice::ReadOnly)) << prefs.path().toStdString();
    const QByteArray prefsBytes = prefsFile.readAll();
    // Proves that the right file was read; without it the two negative checks below could pass on
    // an empty one.
    EXPECT_TRUE(prefsBytes.contains("mic_device_id"));
    EXPECT_FALSE(prefsBytes.contains(token.toUtf8()));
    EXPECT_FALSE(prefsBytes.contains("halvix_studio_token"));

    QStringList holders;
    QDirIterator it(QDir::homePath(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(token.toUtf8())) holders << f.fileName();
    }
    // Comparing the whole list catches both a second copy and a token that is missing from its own
    // file.
    EXPECT_EQ(holders, QStringList{tokenPath()});
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(tokenPath()).constData(), &st), 0);
    // The mask 0777 keeps the permission bits and drops the file type that st_mode also holds.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// ---------------- the entry the host calls ----------------

TEST_F(StudioUi, TheEntryTitlesTheWindowAndRunsTheGateWithTheHostsFacilities) {
    LocalServiceProcess service;
    QQuickView window;
    window.resize(1240, 800);
    // The link supplies both ends: ui() goes to the interface and host() to the plugin registry.
    toolkit::MessengerLink link;
    toolkit::BinaryMessenger& messenger = link.ui();
    toolkit::PluginRegistry registry(link.host());
    auto store = std::make_shared<toolkit::secrets::FileTokenStore>(tokenPath());
    // A token the service will refuse, placed in the host's store. Its disappearance at the end
    // shows that the gate used this store.
    ASSERT_TRUE(store->write(kTokenKey, "stale-token"));
    registry.registerFacility<toolkit::SecureTokenStore>(store);
    toolkit::DeploymentSettings settings{service.apiBase(), service.webBase(), QString(), false};

    // The runtime carries plain pointers to the locals above, so they have to exist for as long as
    // the interface uses them.
    toolkit::UiRuntime runtime;
    runtime.engine = window.engine();
    runtime.window = &window;
    runtime.messenger = &messenger;
    runtime.registry = &registry;
    runtime.settings = &settings;
    halvix_studio_ui_main(&runtime);
    window.show();

    EXPECT_EQ(window.title(), "Halvix Live Studio");
    ASSERT_NE(window.rootObject(), nullptr);
    // The entry returns nothing to the test, so the app object is reached through the root item's
    // "app" property.
    auto* app = window.rootObject()->property("app").value<studio::HalvixStudioApp*>();
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->messenger(), &messenger);
    EXPECT_EQ(app->registry(), &registry);
    EXPECT_EQ(app->apiBase(), service.apiBase());
    // No events have been pumped for the restore yet, so the gate must still show its waiting
    // state.
    EXPECT_EQ(window.rootObject()->property("screen").toString(), "restoring");
    ASSERT_TRUE(waitUntil([&] { return window.rootObject()->property("screen").toString() == "login"; }));
    EXPECT_FALSE(store->read(kTokenKey).has_value()) << "the host's store was used and the stale token dropped";
    // A default-constructed QLocale reports the application's default, so this does not depend on
    // the locale of the machine.
    EXPECT_EQ(QLocale().name(), "en_US");
}

// ---------------- theme and module ----------------

TEST(StudioTheme, OutfitResolvesAtEveryWeightTheScreensUse) {
#ifndef HALVIX_OUTFIT_BUNDLED
    GTEST_SKIP() << "built without the Outfit package; the system sans font is used";
#else
    const auto fonts = studio::loadStudioFonts();
    ASSERT_TRUE(fonts.outfitLoaded);
    EXPECT_EQ(fonts.family, "Outfit");
    EXPECT_EQ(fonts.loadedFiles.size(), 6);
    for (int weight : {400, 500, 600, 700}) {
        QFont f("Outfit");
        f.setWeight(QFont::Weight(weight));
        // QFont repeats whatever was asked for; QFontInfo tells which font was matched, so a
        // fallback family or a missing weight shows up here.
        const QFontInfo info(f);
        EXPECT_EQ(info.family(), "Outfit") << weight;
        EXPECT_EQ(int(info.weight()), weight) << weight;
    }
#endif
}

TEST(StudioTheme, QmlSeesTheThemeTextsAndCppTypesOfTheModule) {
    QQmlEngine engine;
    // Has to come before setData(), which compiles the QML and resolves its Halvix.Studio import.
    studio::addStudioImportPath(engine);
    QQmlComponent component(&engine);
    // The text is compiled from memory; the URL merely names it in error messages and serves as
    // the base for relative paths.
    component.setData(R"(
        import QtQuick
        import Halvix.Studio
        QtObject {
            property color primary: Theme.primary
            property color disabled: Theme.buttonDisabledBackground
            property color hint: Theme.fieldHintColor
            property real focusWidth: Theme.fieldFocusWidth
            property string family: Theme.fontFamily
            property string heading: Texts.loginHeading
            property var state: LoginScreenState { }
        })", QUrl("qrc:/test/ThemeProbe.qml"));
    // Declared after the engine and the component, so the probe is destroyed before them.
    std::unique_ptr<QObject> probe(component.create());
    ASSERT_NE(probe, nullptr) << component.errorString().toStdString();
    EXPECT_EQ(probe->property("primary").value<QColor>().rgba(), 0xFF14B8A6u);
    // Same teal as primary, with an alpha of 89 out of 255, about 35 percent. The hint colour's
    // 179 is about 70 percent.
    EXPECT_EQ(probe->property("disabled").value<QColor>().rgba(), qRgba(0x14, 0xB8, 0xA6, 89));
    EXPECT_EQ(probe->property("hint").value<QColor>().rgba(), qRgba(0x8A, 0x96, 0x91, 179));
    EXPECT_DOUBLE_EQ(probe->property("focusWidth").toDouble(), 1.4);
    EXPECT_FALSE(probe->property("family").toString().isEmpty());
    EXPECT_EQ(probe->property("heading").toString(), "Sign in to go live");
    auto* state = probe->property("state").value<studio::LoginScreenState*>();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->buttonText(), "Enter Studio");
}

// ---------------- screenshots for people to look at ----------------

// Share of pixels within a small distance of `colour`.
double shareOf(const QImage& img, QRgb colour, int tolerance = 24) {
    // The tolerance applies to each channel by itself and alpha is ignored. With 24 and a red of
    // 0x14 (20), a red value from 0 to 44 counts if green and blue are close as well.
    qint64 hits = 0;
    for (int y = 0; y < img.height(); ++y) {
        // Reading a line as QRgb needs a 32-bit format, which is why save() converts its picture
        // to ARGB32 first. Another format would be misread.
        const QRgb* line = reinterpret_cast<const QRgb*>(img.constScanLine(y));
        for (int x = 0; x < img.width(); ++x) {
            const QRgb p = line[x];
            if (std::abs(qRed(p) - qRed(colour)) <= tolerance && std::abs(qGreen(p) - qGreen(colour)) <= tolerance &&
                std::abs(qBlue(p) - qBlue(colour)) <= tolerance)
                ++hits;
        }
    }
    // The division is done in double; with whole numbers a share below 1 would come out as 0. The
    // image must not be empty.
    return double(hits) / (double(img.width()) * img.height());
}

TEST_F(StudioUi, ScreenshotsOfSpinnerAndLoginScreen) {
    LocalServiceProcess service;
    const QString dir = QStringLiteral(HALVIX_SCREENSHOT_DIR);
    QDir().mkpath(dir);
    AppHarness h(service.apiBase(), tokenPath());
    RootView root(*h.app);
    ASSERT_TRUE(root.ok);

    // Returns the picture so that one grab serves both the saved file and the pixel checks. EXPECT
    // is used because ASSERT contains a plain return, which does not compile in a lambda that
    // returns an image.
    auto save = [&](const QString& name) {
        QImage img = root.grab().convertToFormat(QImage::Format_ARGB32);
        EXPECT_EQ(img.size(), QSize(1240, 800));
        EXPECT_TRUE(img.save(dir + "/" + name)) << name.toStdString();
        return img;
    };

    // Restoring: the window background with only the teal spinner on it.
    pumpFor(300); // let the arc turn a little
    const QImage spinner = save("spinner.png");
    EXPECT_EQ(spinner.pixel(5, 5), 0xFF070A09u);
    // A 1240 by 800 picture has 992,000 pixels, so these limits ask for more than about 99 teal
    // pixels and fewer than 9,920: something is drawn, but nothing as large as a filled area.
    EXPECT_GT(shareOf(spinner, 0xFF14B8A6), 0.0001);
    EXPECT_LT(shareOf(spinner, 0xFF14B8A6), 0.01);

    h.app->start();
    ASSERT_TRUE(waitUntil([&] { return root.screen() == "login"; }));
    pumpFor(50); // the screen's own transition ends before the picture
    const QImage empty = save("login-empty.png");
    // The tolerance has to be this small. The card differs from the background 070A09 by 11, 16
    // and 14, so the default of 24 would count the background as card too.
    EXPECT_GT(shareOf(empty, 0xFF121A17, 3), 0.10) << "the card";
    EXPECT_GT(shareOf(empty, 0xFF14B8A6, 10), 0.005) << "the teal button";
    EXPECT_EQ(shareOf(empty, 0xFFFF4D4D, 20), 0.0) << "no error yet";

    auto* state = root.find<studio::LoginScreenState>("loginState");
    // Sets the state object directly, so this test needs no active window or keyboard focus.
    state->setEmail(service.demoEmail());
    state->setPassword("not-the-password");
    state->submit();
    ASSERT_TRUE(waitUntil([&] { return !state->signingIn(); }));
    pumpFor(50); // the screen's own transition ends before the picture
    const QImage withError = save("login-error.png");
    // Thin, smoothed text blends with the card behind it, hence the wider tolerance of 40 and a
    // low limit of about 198 pixels.
    EXPECT_GT(shareOf(withError, 0xFFFF4D4D, 40), 0.0002) << "the red error line";

    state->submit();
    // Grabbed straight after submit() so that the picture shows the attempt while it is still
    // running.
    const QImage signingIn = save("login-signing-in.png");
    EXPECT_LT(shareOf(signingIn, 0xFF14B8A6, 10), shareOf(empty, 0xFF14B8A6, 10)) << "the button dims";
    // Lets the attempt finish before the harness and the local service are destroyed.
    ASSERT_TRUE(waitUntil([&] { return !state->signingIn(); }));
}

} // namespace

// ---------------- the token store off the UI thread ----------------

// A store that records the thread of every call and holds reads until let go
// (a keyring waiting for its unlock prompt).
class HeldStore : public toolkit::SecureTokenStore {
public:
    std::optional<QString> read(const QString&) override {
        // Recorded before the wait, so the test can see that a read has arrived while it is still
        // held.
        note();
        std::unique_lock l(lock);
        // The wait gives up the mutex, so calls() and release() can still take it from the UI
        // thread. Once open is true, later reads pass straight through.
        released.wait(l, [&] { return open; });
        return value;
    }
    bool write(const QString&, const QString& v) override {
        note();
        // Comes after note(), so a refused write still counts as a call.
        if (refuseWrites) return false;
        std::lock_guard l(lock);
        value = v;
        return true;
    }
    void remove(const QString&) override {
        note();
        std::lock_guard l(lock);
        value.reset();
    }
    QString describe() const override { return "held"; }
    // Opens the store for good; calling it again does no harm, and the test relies on that because
    // LetGo releases once more at the end.
    void release() {
        std::lock_guard l(lock);
        open = true;
        released.notify_all();
    }
    bool calledOnThread(QThread* t) {
        std::lock_guard l(lock);
        return std::find(threads.begin(), threads.end(), t) != threads.end();
    }
    int calls() {
        std::lock_guard l(lock);
        return static_cast<int>(threads.size());
    }
    // Atomic because the test sets it on the UI thread while writes read it on another thread
    // without taking the lock.
    std::atomic<bool> refuseWrites{false};

private:
    // Takes the lock and gives it back before returning. The callers lock the same mutex
    // afterwards, and std::mutex must not be locked twice by one thread.
    void note() {
        std::lock_guard l(lock);
        threads.push_back(QThread::currentThread());
    }
    std::mutex lock;
    std::condition_variable released;
    bool open = false;
    std::optional<QString> value;
    std::vector<QThread*> threads;
};

TEST(Session, AKeyringWaitingForItsUnlockPromptNeverFreezesTheWindow) {
    LocalServiceProcess service;
    // Handed to the app by address, so it is declared first and is destroyed after the app.
    HeldStore store;
    toolkit::ManualTimerSource timers;
    studio::HalvixStudioApp::Setup setup;
    setup.apiBase = service.apiBase();
    setup.tokenStore = &store;
    setup.timers = &timers;
    studio::HalvixStudioApp app(setup);
    // If an ASSERT leaves the test while the read is still held, this destructor runs before the
    // app's, because letGo is declared after app. Otherwise the app's worker could wait forever.
    struct LetGo {
        HeldStore& s;
        ~LetGo() { s.release(); } // the app's worker must be able to finish
    } letGo{store};
    app.start();
    // The read is held; the event loop goes on (a queued timer fires) and
    // the gate keeps showing its spinner.
    bool ticked = false;
    QTimer::singleShot(0, [&] { ticked = true; });
    // Both conditions are needed: the timer shows that the event loop runs, and the one recorded
    // call shows that the read has begun and is the thing being held.
    ASSERT_TRUE(waitUntil([&] { return ticked && store.calls() == 1; }, 5000));
    EXPECT_FALSE(app.auth()->bootstrapped());
    store.release();
    ASSERT_TRUE(waitUntil([&] { return app.auth()->bootstrapped(); }));
    // The held store has no value, so the released read returns nothing and the app ends up signed
    // out.
    EXPECT_FALSE(app.auth()->signedIn());

    // A store that refuses the token: signed in all the same, told once.
    store.refuseWrites = true;
    auto in = app.auth()->login(service.demoEmail(), service.demoPassword());
    settle(in);
    ASSERT_NO_THROW(in.get());
    EXPECT_TRUE(app.auth()->signedIn());
    // tokenWarning() leaves the message in place, while takeTokenWarning() hands it over and
    // clears it, so the second take gives an empty text.
    EXPECT_EQ(app.auth()->tokenWarning(), studio::kTokenNotSaved);
    EXPECT_EQ(app.auth()->takeTokenWarning(), studio::kTokenNotSaved);
    EXPECT_EQ(app.auth()->takeTokenWarning(), QString()) << "shown once";

    // Sign-out is local at once: no wait for the service or the store.
    app.auth()->logout();
    // Checked straight after logout(), without waiting for its future or for the store.
    EXPECT_FALSE(app.auth()->signedIn());
    EXPECT_FALSE(app.auth()->api().token().has_value());
    // The three calls are the read at start, the refused write at sign-in and the removal at
    // sign-out. Waiting for the third makes the thread check below cover them all.
    ASSERT_TRUE(waitUntil([&] { return store.calls() == 3; }));
    EXPECT_FALSE(store.calledOnThread(QThread::currentThread())) << "every store call ran off the UI thread";
}

TEST_F(LoginScreen, EveryControlHasANameAndTakesTheKeyboardFocus) {
    LocalServiceProcess service;
    AppHarness h(service.apiBase(), tokenPath());
    RootView root(*h.app);
    ASSERT_TRUE(root.ok);
    h.app->start();
    ASSERT_TRUE(waitUntil([&] { return root.screen() == "login"; }));
    int controls = 0;
    const QStringList found = a11ycheck::problems(root.view.contentItem(), &controls);
    // Guards against an empty pass: if no controls were collected, the list of problems would be
    // empty too.
    EXPECT_GE(controls, 3) << "e-mail, password, sign-in";
    EXPECT_TRUE(found.isEmpty()) << found.join("\n").toStdString();
}

// A private HOME: preferences, token file and caches of this run only.
std::optional<QTemporaryDir> privateHome;

// The variable exists so that its initialiser registers the hook before main() runs. The directory
// lives in privateHome and is deleted with it when the program exits.
const bool kPrivateHome = halvix::test::beforeApp([] {
    const QString home = privateHome.emplace().path();
    qputenv("HOME", QFile::encodeName(home));
    // Qt prefers the XDG variables to HOME, so values inherited from the desktop session would
    // lead back to the user's real files if HOME alone were changed.
    qputenv("XDG_DATA_HOME", QFile::encodeName(home + "/.local/share"));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home + "/.config"));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home + "/.cache"));
});

// Accessibility is switched on here, ahead of the tests, because controls set up their roles and
// names while a view is being built.
const bool kUiPrepared = halvix::test::afterApp([] {
    a11ycheck::enableAccessibility();
    studio::prepareStudioUi();
});
