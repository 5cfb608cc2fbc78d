/*
 * Exercises the Qt side of the toolkit: stored preferences, clipboard and mail sharing, file
 * dialogs and standard directories, along with the functions that restore a window's geometry and
 * resolve deployment settings. The file picker tests use real dialogs: they request a file, run
 * the event loop until the dialog is visible, operate it and wait for the callback. The settings
 * tests hand in arguments, environment and file path themselves, so the configuration of the
 * machine plays no part. Widgets and the clipboard need a running QApplication.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>
#include <QWindow>

#include "tests/support/await.h"
#include "toolkit/config/deployment_settings.h"
#include "toolkit/platform/qt_facilities.h"

using halvix::test::pumpFor;
using halvix::test::waitUntil;

using namespace toolkit;

namespace {

TEST(QtPreferences, PersistsAcrossInstancesAndRemoves) {
    QTemporaryDir dir;
    // The folder "sub" does not exist yet, so storing a value also has to create it.
    const QString path = dir.filePath("sub/preferences.ini");
    {
        QtPreferences p(path);
        EXPECT_FALSE(p.getString("studio_desktop.mic_device_id"));
        p.setString("studio_desktop.mic_device_id", "42");
        // Quotes, equals signs, commas and semicolons can have a meaning in INI files, so they
        // must be escaped on writing and restored on reading.
        p.setString("text", "Grüße, \"quoted\" = and ; semicolons");
    }
    // The first instance is gone by now, so this one can only know what was saved.
    QtPreferences again(path);
    EXPECT_EQ(again.getString("studio_desktop.mic_device_id"), QString("42"));
    EXPECT_EQ(again.getString("text"), QString("Grüße, \"quoted\" = and ; semicolons"));
    again.remove("studio_desktop.mic_device_id");
    // Asked through a fresh instance while `again` is still alive: the removal must not wait for
    // its destructor.
    EXPECT_FALSE(QtPreferences(path).getString("studio_desktop.mic_device_id"));
    // Only the end is compared, because the beginning depends on the user and the system.
    EXPECT_TRUE(QtPreferences::defaultPath().endsWith("/halvix-live-studio/preferences.ini"));
}

TEST(QtClipboardShare, CopyCopiesAndSharingOnlyOpensAMailDraft) {
    std::vector<QUrl> opened;
    // The opener is passed in, so the test records the address and no mail program starts.
    QtClipboardShare share([&](const QUrl& u) { opened.push_back(u); return true; });
    share.copyText("first");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "first");
    EXPECT_TRUE(opened.empty()) << "copying never opens anything";

    // The text contains "&" and "=" on purpose. If they were not escaped, the body would end
    // before "&y=2" and the rest would be taken for another field of the mail address.
    share.share("Listen live: https://example.org/c/grace?x=1&y=2", "Grace Church — live");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "first") << "sharing leaves the clipboard alone";
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].scheme(), "mailto");
    QUrlQuery q(opened[0]);
    // Decoding fully gives back the original characters, including the dash in the subject.
    EXPECT_EQ(q.queryItemValue("subject", QUrl::FullyDecoded), "Grace Church — live");
    EXPECT_EQ(q.queryItemValue("body", QUrl::FullyDecoded), "Listen live: https://example.org/c/grace?x=1&y=2");
}

TEST(QtFilePicker, NameFilters) {
    struct Case { QStringList ext; QString filter; };
    // A leading dot is accepted, so ".wav" and "wav" give the same pattern. An empty extension is
    // dropped, and if none is left the filter falls back to all files.
    const std::vector<Case> cases = {
        {{}, "All files (*)"},
        {{"mp3"}, "Files (*.mp3)"},
        {{"mp3", ".wav", "m4a"}, "Files (*.mp3 *.wav *.m4a)"},
        {{""}, "All files (*)"},
    };
    for (const auto& c : cases) EXPECT_EQ(QtFilePicker::nameFilter(c.ext), c.filter) << c.ext.join(",").toStdString();
}

TEST(QtFilePicker, CancelledDialogAnswersNothingOnce) {
    QtFilePicker picker;
    int answers = 0;
    // Starts with a value, so that an empty result at the end must come from the callback.
    std::optional<QString> got = QString("unset");
    picker.pickFile({"Choose audio", {"mp3"}}, [&](std::optional<QString> p) { ++answers; got = p; });
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            // The picker does not hand out its dialog here, so the test searches the application's
            // top-level widgets. The visibility check passes over dialogs that are closed but not
            // yet deleted.
            for (QWidget* w : QApplication::topLevelWidgets())
                if ((dialog = qobject_cast<QFileDialog*>(w)) && dialog->isVisible()) return true;
            return false;
        },
        5000));
    EXPECT_EQ(dialog->windowTitle(), "Choose audio");
    // Does the same as pressing Cancel.
    dialog->reject();
    ASSERT_TRUE(waitUntil([&] { return answers > 0; }, 5000));
    pumpFor(20); // a second answer would come by now
    EXPECT_EQ(answers, 1);
    EXPECT_FALSE(got.has_value());
}

TEST(QtFilePicker, ChosenFileAnswersItsAbsolutePath) {
    QTemporaryDir dir;
    const QString file = dir.filePath("hymn.mp3");
    {
        // The inner scope closes the file, so it is complete on disk before the dialog looks for
        // it.
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    QtFilePicker picker;
    std::vector<std::optional<QString>> answers;
    picker.pickFile({"Choose audio", {"mp3"}}, [&](std::optional<QString> p) { answers.push_back(p); });
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil(
        [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if ((dialog = qobject_cast<QFileDialog*>(w)) && dialog->isVisible()) return true;
            return false;
        },
        5000));
    dialog->setDirectory(dir.path());
    dialog->selectFile(file);
    // QFileDialog declares accept() as protected, so it is called by name through the meta-object.
    QMetaObject::invokeMethod(dialog, "accept"); // what the Open button does
    ASSERT_TRUE(waitUntil([&] { return !answers.empty(); }, 5000));
    pumpFor(20); // a second answer would come by now
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], QFileInfo(file).absoluteFilePath());
}

// Returns null while no dialog is showing, so it serves both as a wait condition and as a way to
// reach the dialog.
QFileDialog* visibleDialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* d = qobject_cast<QFileDialog*>(w); d && d->isVisible()) return d;
    return nullptr;
}

TEST(QtFilePicker, OneDialogAtATimeModalToTheWindowItBelongsTo) {
    // Declared before the picker and so destroyed after it, which keeps the pointer the picker was
    // given valid.
    QWindow window;
    window.resize(400, 300);
    window.show();
    QtFilePicker picker(&window);
    std::vector<std::optional<QString>> first, second;
    picker.pickFile({"Choose audio", {"mp3"}}, [&](std::optional<QString> p) { first.push_back(p); });
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (dialog = visibleDialog()) != nullptr; }, 5000));
    // The native window is needed for the next check, and a null here would crash it.
    ASSERT_NE(dialog->windowHandle(), nullptr);
    EXPECT_EQ(dialog->windowHandle()->transientParent(), &window) << "never opens behind the window";
    // Blocks only the window the dialog belongs to, not the rest of the application.
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);

    // A second request while it is open: no second dialog, answered "nothing".
    picker.pickFile({"Choose a photo", {"png"}}, [&](std::optional<QString> p) { second.push_back(p); });
    // The refused request is answered as well, with nothing, so its caller does not wait for a
    // dialog that never comes.
    ASSERT_TRUE(waitUntil([&] { return !second.empty(); }, 5000));
    EXPECT_FALSE(second[0].has_value());
    int dialogs = 0;
    // Each visible file dialog adds 1, since the condition is a bool.
    for (QWidget* w : QApplication::topLevelWidgets())
        dialogs += qobject_cast<QFileDialog*>(w) && w->isVisible();
    EXPECT_EQ(dialogs, 1);
    EXPECT_TRUE(first.empty()) << "the first dialog is still waiting for the operator";

    dialog->reject();
    ASSERT_TRUE(waitUntil([&] { return !first.empty(); }, 5000));
    // Waited for separately, because the callback alone does not show that the picker has let go
    // of its dialog. A request made before that would be refused like the second one.
    ASSERT_TRUE(waitUntil([&] { return picker.openDialog() == nullptr; }, 5000));
    // Once closed, the next request opens a dialog again.
    picker.pickFile({"Choose a photo", {"png"}}, [&](std::optional<QString> p) { second.push_back(p); });
    ASSERT_TRUE(waitUntil([&] { return visibleDialog() != nullptr; }, 5000));
    EXPECT_EQ(visibleDialog()->windowTitle(), "Choose a photo");
    visibleDialog()->reject();
    // The two answers are the earlier refusal and this cancelled dialog.
    ASSERT_TRUE(waitUntil([&] { return second.size() == 2; }, 5000));
}

TEST(WindowGeometry, SavedGeometryIsUsedOnlyWhenItFitsAScreen) {
    // Two screens side by side: the second begins at x = 1920 and ends at 3200.
    const QList<QRect> screens = {QRect(0, 0, 1920, 1080), QRect(1920, 0, 1280, 1024)};
    const QRect fallback(340, 140, 1240, 800);
    const QSize minimum(980, 640);
    struct Case { const char* saved; QRect expected; const char* why; };
    // The saved text is x, y, width, height. Clipping keeps the position and limits only the size:
    // 1900x1200 saved at x = 1950 becomes 1280x1024, still at 1950. A window at x = 5000 is on
    // neither screen, and one at y = -200 has its top edge out of reach, so both get the fallback.
    // So does text that is not exactly four numbers.
    const std::vector<Case> cases = {
        {"100,50,1300,900", QRect(100, 50, 1300, 900), "on the first screen"},
        {"2000,10,1100,700", QRect(2000, 10, 1100, 700), "on the second screen"},
        {"1950,0,1900,1200", QRect(1950, 0, 1280, 1024), "clipped to the screen it is on"},
        {"5000,100,1240,800", fallback, "its screen was unplugged"},
        {"100,-200,1240,800", fallback, "title bar above every screen"},
        {"100,50,300,200", fallback, "below the minimum size"},
        {"", fallback, "nothing saved"},
        {"1,2,three,4", fallback, "damaged"},
        {"1,2,3", fallback, "too few values"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(restoredWindowGeometry(QString::fromLatin1(c.saved), screens, fallback, minimum), c.expected) << c.why;
    // Writing and reading must agree on the format, so text made by windowGeometryText has to give
    // the same rectangle back.
    EXPECT_EQ(restoredWindowGeometry(windowGeometryText(QRect(10, 20, 1000, 700)), screens, fallback, minimum),
              QRect(10, 20, 1000, 700));
}

TEST(QtStandardDirectories, AllAnswer) {
    QtStandardDirectories d;
    // The paths differ between machines, so the test only asks that each one is there.
    EXPECT_FALSE(d.temporaryDirectory().isEmpty());
    EXPECT_FALSE(d.cacheDirectory().isEmpty());
    EXPECT_FALSE(d.applicationSupportDirectory().isEmpty());
    EXPECT_FALSE(d.documentsDirectory().isEmpty());
}

// One row of input and expected result. The arguments leave out the program name, which the test
// puts in front.
struct SettingsCase {
    const char* name;
    QStringList args;
    QStringList env; // NAME=value
    QString file;    // INI contents, empty = no file
    QString api, web, stun;
    bool virtualAudio;
};

TEST(DeploymentSettings, PrecedenceFlagsEnvFileDefaults) {
    const QString dApi = kDefaultApiBase, dWeb = kDefaultWebBase;
    // Each setting is resolved by itself, so one row can take its API address from the environment
    // and its web address from the file. Empty values differ by source: "--stun-url=" clears the
    // value from the environment, while an empty variable counts as not set. Any other
    // HALVIX_AUDIO value, such as "pulse", turns virtual audio off even if the file turns it on,
    // but the flag still wins.
    const std::vector<SettingsCase> cases = {
        {"defaults", {}, {}, {}, dApi, dWeb, "", false},
        {"file only", {}, {}, "api_base=https://f/api\nweb_base=https://f\nstun_url=stun:f:3478\nvirtual_audio=true\n",
         "https://f/api", "https://f", "stun:f:3478", true},
        {"env beats file", {}, {"HALVIX_API_BASE=https://e/api", "HALVIX_STUN_URL=stun:e"},
         "api_base=https://f/api\nweb_base=https://f\n", "https://e/api", "https://f", "stun:e", false},
        {"flags beat env", {"--api-base", "https://a/api", "--web-base=https://a", "--stun-url="},
         {"HALVIX_API_BASE=https://e/api", "HALVIX_STUN_URL=stun:e"}, {}, "https://a/api", "https://a", "", false},
        {"empty env is unset", {}, {"HALVIX_API_BASE="}, "api_base=https://f/api\n", "https://f/api", dWeb, "", false},
        {"virtual by env", {}, {"HALVIX_AUDIO=virtual"}, "virtual_audio=false\n", dApi, dWeb, "", true},
        {"other HALVIX_AUDIO", {}, {"HALVIX_AUDIO=pulse"}, "virtual_audio=true\n", dApi, dWeb, "", false},
        {"virtual by flag", {"--virtual-audio"}, {"HALVIX_AUDIO=pulse"}, {}, dApi, dWeb, "", true},
        {"flag without value ignored", {"--api-base"}, {}, {}, dApi, dWeb, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        QString path = dir.filePath("config.ini");
        // Rows without contents leave the path pointing at a file that does not exist, which must
        // simply mean that it sets nothing.
        if (!c.file.isEmpty()) {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.file.toUtf8());
        }
        QProcessEnvironment env;
        // Splits at the first "=" and keeps the rest as the value, so "HALVIX_API_BASE=" becomes a
        // variable that exists but is empty.
        for (const QString& kv : c.env) env.insert(kv.section('=', 0, 0), kv.section('=', 1));
        DeploymentSettings s = resolveDeploymentSettings(QStringList{"halvix-live-studio"} + c.args, env, path);
        EXPECT_EQ(s.apiBase, c.api);
        EXPECT_EQ(s.webBase, c.web);
        EXPECT_EQ(s.stunUrl, c.stun);
        EXPECT_EQ(s.forceVirtualAudio, c.virtualAudio);
    }
}

TEST(DeploymentSettings, TurnServersFromEachSource) {
    // In the file, one entry can list several servers; they are split at the comma and the space
    // is trimmed. The "env beats file" row mixes sources: address and credential come from the
    // environment, while the user name "u" still comes from the file. The flag
    // "--turn-url=turn:a.example?transport=tcp" contains a second "=", which must stay part of the
    // value.
    const struct {
        const char* name;
        QStringList args, env;
        QString file;
        QStringList urls;
        QString user, credential;
        bool relayOnly;
    } cases[] = {
        {"none by default", {}, {}, {}, {}, "", "", false},
        {"file: several servers",
         {},
         {},
         "turn_url=\"turn:t.example:3478?transport=udp, turns:t.example:5349\"\nturn_username=u\nturn_credential=p\n"
         "ice_relay_only=true\n",
         {"turn:t.example:3478?transport=udp", "turns:t.example:5349"},
         "u",
         "p",
         true},
        {"env beats file",
         {},
         {"HALVIX_TURN_URL=turn:e.example", "HALVIX_TURN_CREDENTIAL=pe", "HALVIX_ICE_RELAY_ONLY=1"},
         "turn_url=turn:f.example\nturn_username=u\n",
         {"turn:e.example"},
         "u",
         "pe",
         true},
        {"flags beat env",
         {"--turn-url=turn:a.example?transport=tcp", "--ice-relay-only"},
         {"HALVIX_TURN_URL=turn:e.example"},
         {},
         {"turn:a.example?transport=tcp"},
         "",
         "",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath("config.ini");
        if (!c.file.isEmpty()) {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.file.toUtf8());
        }
        QProcessEnvironment env;
        for (const QString& kv : c.env) env.insert(kv.section('=', 0, 0), kv.section('=', 1));
        // Takes the same three sources as the deployment settings, again with the program name
        // first.
        const TurnSettings s = resolveTurnSettings(QStringList{"halvix-live-studio"} + c.args, env, path);
        EXPECT_EQ(s.turnUrls, c.urls);
        EXPECT_EQ(s.turnUsername, c.user);
        EXPECT_EQ(s.turnCredential, c.credential);
        // The rows switch this on in three ways: "true" in the file, "1" in the environment, and a
        // flag without a value.
        EXPECT_EQ(s.iceRelayOnly, c.relayOnly);
    }
}

} // namespace
