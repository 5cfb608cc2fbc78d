#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QUrlQuery>

#include "toolkit/config/deployment_settings.h"
#include "toolkit/platform/qt_facilities.h"

using namespace toolkit;

namespace {

TEST(QtPreferences, PersistsAcrossInstancesAndRemoves) {
    QTemporaryDir dir;
    const QString path = dir.filePath("sub/preferences.ini");
    {
        QtPreferences p(path);
        EXPECT_FALSE(p.getString("studio_desktop.mic_device_id"));
        p.setString("studio_desktop.mic_device_id", "42");
        p.setString("text", "Grüße, \"quoted\" = and ; semicolons");
    }
    QtPreferences again(path);
    EXPECT_EQ(again.getString("studio_desktop.mic_device_id"), QString("42"));
    EXPECT_EQ(again.getString("text"), QString("Grüße, \"quoted\" = and ; semicolons"));
    again.remove("studio_desktop.mic_device_id");
    EXPECT_FALSE(QtPreferences(path).getString("studio_desktop.mic_device_id"));
    EXPECT_TRUE(QtPreferences::defaultPath().endsWith("/halvix-live-studio/preferences.ini"));
}

TEST(QtClipboardShare, CopiesAndOpensAMailDraft) {
    std::vector<QUrl> opened;
    QtClipboardShare share([&](const QUrl& u) { opened.push_back(u); return true; });
    share.copyText("first");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "first");

    share.share("Listen live: https://example.org/c/grace?x=1&y=2", "Grace Church — live");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "Listen live: https://example.org/c/grace?x=1&y=2");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].scheme(), "mailto");
    QUrlQuery q(opened[0]);
    EXPECT_EQ(q.queryItemValue("subject", QUrl::FullyDecoded), "Grace Church — live");
    EXPECT_EQ(q.queryItemValue("body", QUrl::FullyDecoded), "Listen live: https://example.org/c/grace?x=1&y=2");
}

TEST(QtFilePicker, NameFilters) {
    struct Case { QStringList ext; QString filter; };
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
    std::optional<QString> got = QString("unset");
    picker.pickFile({"Choose audio", {"mp3"}}, [&](std::optional<QString> p) { ++answers; got = p; });
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if ((dialog = qobject_cast<QFileDialog*>(w)) && dialog->isVisible()) return true;
        return false;
    }, 5000));
    EXPECT_EQ(dialog->windowTitle(), "Choose audio");
    dialog->reject();
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers > 0; }, 5000));
    QTest::qWait(20);
    EXPECT_EQ(answers, 1);
    EXPECT_FALSE(got.has_value());
}

TEST(QtFilePicker, ChosenFileAnswersItsAbsolutePath) {
    QTemporaryDir dir;
    const QString file = dir.filePath("hymn.mp3");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
    QtFilePicker picker;
    std::vector<std::optional<QString>> answers;
    picker.pickFile({"Choose audio", {"mp3"}}, [&](std::optional<QString> p) { answers.push_back(p); });
    QFileDialog* dialog = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if ((dialog = qobject_cast<QFileDialog*>(w)) && dialog->isVisible()) return true;
        return false;
    }, 5000));
    dialog->setDirectory(dir.path());
    dialog->selectFile(file);
    QMetaObject::invokeMethod(dialog, "accept"); // what the Open button does
    ASSERT_TRUE(QTest::qWaitFor([&] { return !answers.empty(); }, 5000));
    QTest::qWait(20);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], QFileInfo(file).absoluteFilePath());
}

TEST(QtStandardDirectories, AllAnswer) {
    QtStandardDirectories d;
    EXPECT_FALSE(d.temporaryDirectory().isEmpty());
    EXPECT_FALSE(d.cacheDirectory().isEmpty());
    EXPECT_FALSE(d.applicationSupportDirectory().isEmpty());
    EXPECT_FALSE(d.documentsDirectory().isEmpty());
}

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
        if (!c.file.isEmpty()) {
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(c.file.toUtf8());
        }
        QProcessEnvironment env;
        for (const QString& kv : c.env) env.insert(kv.section('=', 0, 0), kv.section('=', 1));
        DeploymentSettings s = resolveDeploymentSettings(QStringList{"halvix-live-studio"} + c.args, env, path);
        EXPECT_EQ(s.apiBase, c.api);
        EXPECT_EQ(s.webBase, c.web);
        EXPECT_EQ(s.stunUrl, c.stun);
        EXPECT_EQ(s.forceVirtualAudio, c.virtualAudio);
    }
}

} // namespace
