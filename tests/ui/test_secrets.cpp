// Token storage: the private file (modes, atomic replacement, damaged and
// hostile files), the choice between keyring and file, and, when run under
// a private Secret Service (with_test_keyring.sh), the keyring itself.
#include "toolkit/secrets/secure_token_store.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using toolkit::secrets::FileTokenStore;
using toolkit::secrets::KeyringTokenStore;
using toolkit::secrets::openSecureTokenStore;

namespace {

// The raw JSON in the cases below spells this key out, so a change here has to be made in those
// literals too.
const QString kKey = QStringLiteral("halvix_studio_token");

// Uses lstat, so a symlink is reported as itself and not as its target. A missing path gives 0,
// which cannot be mistaken for the 0600 or 0700 the tests expect.
mode_t modeOf(const QString& path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// The mode is set by chmod after the write because a mode given at creation would be cut down by
// the umask. A failed ASSERT_TRUE leaves this helper but not the test that called it.
void writeRaw(const QString& path, const QByteArray& data, mode_t mode) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(data);
    f.close();
    ::chmod(QFile::encodeName(path).constData(), mode);
}

// Every file below `root` whose bytes contain `needle`.
QStringList filesContaining(const QString& root, const QByteArray& needle) {
    QStringList hits;
    // Hidden entries are included because data under a home directory mostly sits in dot
    // directories. Files that cannot be opened are skipped, so an empty result speaks for the
    // readable ones.
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        if (f.open(QIODevice::ReadOnly) && f.readAll().contains(needle)) hits << path;
    }
    return hits;
}

// Puts one environment variable back when the scope ends, also when an ASSERT leaves the test
// early. Create it before changing the variable, since the old value is captured in the
// constructor.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name), had_(qEnvironmentVariableIsSet(name)), old_(qgetenv(name)) {}
    ~EnvGuard() {
        if (had_) qputenv(name_, old_);
        else qunsetenv(name_);
    }

private:
    // The pointer is kept, not the text, so the name must outlive the guard; string literals do.
    const char* name_;
    // Tells an unset variable from one set to an empty text, which qgetenv alone would return
    // alike.
    bool had_;
    QByteArray old_;
};

} // namespace

TEST(FileTokenStore, KeepsTokensInAPrivateFileAndDeletesItWhenEmpty) {
    QTemporaryDir tmp;
    // Neither directory level exists yet, so the first write has to create both.
    const QString dir = tmp.path() + "/data/halvix-live-studio";
    const QString path = dir + "/token";
    FileTokenStore store(path);

    EXPECT_FALSE(store.read(kKey).has_value());
    ASSERT_TRUE(store.write(kKey, "tok-1"));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(store.read(kKey), QString("tok-1"));

    ASSERT_TRUE(store.write("other", "x"));
    ASSERT_TRUE(store.write(kKey, "tok-2")); // replaces, keeps the other key
    EXPECT_EQ(store.read(kKey), QString("tok-2"));
    EXPECT_EQ(store.read("other"), QString("x"));
    // Hidden files are counted as well, so a leftover temporary file with a leading dot would make
    // this 2.
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden).size(), 1) << "no temporary files left behind";

    store.remove(kKey);
    EXPECT_FALSE(store.read(kKey).has_value());
    EXPECT_EQ(store.read("other"), QString("x"));
    store.remove("other");
    // Removing the last key deletes the file itself; no empty JSON object stays behind.
    EXPECT_FALSE(QFile::exists(path));

    // An empty text is a value of its own, not "nothing".
    ASSERT_TRUE(store.write(kKey, ""));
    // The comparison is with an optional, so a missing value would fail here even though QString()
    // equals QString("").
    EXPECT_EQ(store.read(kKey), QString(""));
}

TEST(FileTokenStore, TightensLooseModesUnderAnyUmask) {
    QTemporaryDir tmp;
    const QString dir = tmp.path() + "/halvix-live-studio";
    const QString path = dir + "/token";
    ASSERT_TRUE(QDir().mkpath(dir));
    ::chmod(QFile::encodeName(dir).constData(), 0755);
    writeRaw(path, R"({"halvix_studio_token":"old"})", 0644);

    FileTokenStore store(path);
    EXPECT_EQ(store.read(kKey), QString("old"));
    EXPECT_EQ(modeOf(path), 0600u) << "a file someone loosened is tightened on read";

    // With a umask of 0 nothing is masked out, so the 0600 and 0700 below must come from the store
    // itself. The umask belongs to the whole process, hence the result is kept in ok and asserted
    // after the old umask is back.
    const mode_t old = ::umask(0);
    const bool ok = store.write(kKey, "new");
    ::umask(old);
    ASSERT_TRUE(ok);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(dir), 0700u);
}

TEST(FileTokenStore, DamagedOrHostileFilesReadAsNothing) {
    QTemporaryDir tmp;
    const QString dir = tmp.path() + "/halvix-live-studio";
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString path = dir + "/token";
    FileTokenStore store(path);

    struct Case {
        const char* what;
        QByteArray content;
    };
    const Case cases[] = {
        {"not JSON", "\x01\x02garbage"},
        {"a JSON array", "[\"halvix_studio_token\"]"},
        {"a number under the key", R"({"halvix_studio_token":42})"},
        {"empty file", ""},
    };
    // Each round overwrites the good file left by the round before, then shows that damaged
    // content reads as nothing and does not block the next write.
    for (const auto& c : cases) {
        writeRaw(path, c.content, 0600);
        EXPECT_FALSE(store.read(kKey).has_value()) << c.what;
        ASSERT_TRUE(store.write(kKey, "fresh")) << c.what;
        EXPECT_EQ(store.read(kKey), QString("fresh")) << c.what;
    }

    // A symlink in place of the file is neither followed on read nor written
    // through: its target keeps its bytes.
    const QString target = tmp.path() + "/elsewhere";
    // The target holds valid JSON under the right key, so a read that followed the link would
    // return "planted" and not an empty optional.
    writeRaw(target, R"({"halvix_studio_token":"planted"})", 0644);
    // QFile::link does not replace an existing file, so the one left by the loop has to go first.
    QFile::remove(path);
    ASSERT_TRUE(QFile::link(target, path));
    EXPECT_FALSE(store.read(kKey).has_value());
    ASSERT_TRUE(store.write(kKey, "mine"));
    EXPECT_EQ(store.read(kKey), QString("mine"));
    QFile t(target);
    ASSERT_TRUE(t.open(QIODevice::ReadOnly));
    EXPECT_EQ(t.readAll(), QByteArray(R"({"halvix_studio_token":"planted"})"));
}

TEST(TokenStoreChoice, WithoutASessionBusTheFileIsUsedAndSaysSo) {
    QTemporaryDir tmp;
    // XDG_RUNTIME_DIR goes as well because D-Bus clients may look for the session bus socket there
    // when no address is set.
    EnvGuard bus("DBUS_SESSION_BUS_ADDRESS"), runtime("XDG_RUNTIME_DIR"), mode("HALVIX_TOKEN_STORE");
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv("XDG_RUNTIME_DIR");
    qunsetenv("HALVIX_TOKEN_STORE");
    auto store = openSecureTokenStore({QString(), tmp.path() + "/token"});
    ASSERT_NE(dynamic_cast<FileTokenStore*>(store.get()), nullptr);
    EXPECT_TRUE(store->describe().contains("private file")) << store->describe().toStdString();
    EXPECT_TRUE(store->describe().contains(tmp.path() + "/token"));
}

TEST(TokenStoreChoice, ABusWithoutAKeyringFallsBackToTheFile) {
    QTemporaryDir tmp;
    EnvGuard bus("DBUS_SESSION_BUS_ADDRESS");
    // The address is well formed but no socket exists at that path, so connecting fails. Asking
    // for "keyring" outright falls back to the file just as "auto" does.
    qputenv("DBUS_SESSION_BUS_ADDRESS", QByteArray("unix:path=") + QFile::encodeName(tmp.path()) + "/no-bus");
    for (const char* mode : {"auto", "keyring"}) {
        auto store = openSecureTokenStore({mode, tmp.path() + "/token"});
        EXPECT_NE(dynamic_cast<FileTokenStore*>(store.get()), nullptr) << mode;
    }
}

// ---- against a private Secret Service (with_test_keyring.sh) ----

class Keyring : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so an ordinary run never touches
        // the user's own keyring.
        if (qEnvironmentVariable("HALVIX_TEST_KEYRING") != "1")
            GTEST_SKIP() << "runs under with_test_keyring.sh (test ui.secrets.keyring)";
    }
};

TEST_F(Keyring, IsChosenWhenItAnswersAndKeepsTheTokenOutOfFiles) {
    QTemporaryDir tmp;
    const QString filePath = tmp.path() + "/token";
    auto store = openSecureTokenStore({"auto", filePath});
    ASSERT_NE(dynamic_cast<KeyringTokenStore*>(store.get()), nullptr) << "the private keyring should answer";
    EXPECT_EQ(store->describe(), QString("Sign-in is kept in the system keyring."));

    // The process id makes the text specific to this run, so the search through the home directory
    // cannot hit a value left by another one.
    const QString secret = QStringLiteral("kr-") + QString::number(::getpid()) + QStringLiteral("-bearer");
    EXPECT_FALSE(store->read(kKey).has_value());
    ASSERT_TRUE(store->write(kKey, secret));
    EXPECT_EQ(store->read(kKey), secret);
    ASSERT_TRUE(store->write(kKey, ""));
    EXPECT_EQ(store->read(kKey), QString(""));
    // Puts the real secret back after the empty text, since the second store and the file search
    // below both look for it.
    ASSERT_TRUE(store->write(kKey, secret));

    // A second store (the next launch) sees the same item.
    auto again = openSecureTokenStore({"auto", filePath});
    EXPECT_EQ(again->read(kKey), secret);

    EXPECT_FALSE(QFile::exists(filePath));
    EXPECT_TRUE(filesContaining(QDir::homePath(), secret.toUtf8()).isEmpty())
        << "the keyring keeps the token encrypted on disk";

    store->remove(kKey);
    // Reading through the other store shows that the removal reached the keyring and not just the
    // state of one object.
    EXPECT_FALSE(again->read(kKey).has_value());
    EXPECT_FALSE(store->read("halvix_keyring_probe").has_value()) << "the probe cleans up after itself";
}
