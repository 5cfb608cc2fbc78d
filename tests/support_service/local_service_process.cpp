/*
 * Starts the service as a child process and hands its address and login to a test. The constructor
 * spawns it with its output on a pipe, and a reader thread collects that output until the pipe
 * closes. The constructor meanwhile waits for the line that announces the port. Stopping ends the
 * process first and joins the reader after, since the reader only finishes once the pipe's write
 * end is closed.
 */
#include "tests/support_service/local_service_process.h"
#include "tests/support/await.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace halvix::test {

namespace {
std::string randomSuffix() {
    std::random_device rd;
    std::string out;
    const char* alphabet = "abcdefghijkmnpqrstuvwxyz23456789";
    // The alphabet has exactly 32 characters, without l, o, 0 and 1, so the remainder always
    // indexes inside it.
    for (int i = 0; i < 12; ++i) out.push_back(alphabet[rd() % 32]);
    return out;
}
} // namespace

struct LocalServiceProcess::Impl {
    pid_t pid = -1;
    int port = 0;
    std::string dataDir;
    std::string password;
    std::thread reader;
    // Guards output and eof, which the reader thread writes while the test's thread reads them.
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::string output;
    bool eof = false;

    void readLoop(int fd) {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard lock(mutex);
            // Zero means every write end is closed; a read error ends the loop the same way, so a
            // waiting constructor wakes either way.
            if (n <= 0) {
                eof = true;
                changed.notify_all();
                break;
            }
            output.append(buf, static_cast<std::size_t>(n));
            changed.notify_all();
        }
        ::close(fd);
    }

    // Asks politely, then kills if the wait runs out, and reaps the child in both cases. A
    // repeated call does nothing, because pid is then -1 and the reader is already joined.
    void terminate() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            int status = 0;
            const bool done =
                pollUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 5000, "the service to exit");
            if (!done) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
            }
            pid = -1;
        }
        if (reader.joinable()) reader.join();
    }
};

QString LocalServiceProcess::binaryPath() {
    if (const char* override = std::getenv("HALVIX_LOCAL_SERVICE_BINARY"); override && *override)
        return QString::fromLocal8Bit(override);
    return QStringLiteral(HALVIX_LOCAL_SERVICE_BINARY);
}

LocalServiceProcess::LocalServiceProcess(const QStringList& extraArgs) : impl_(std::make_unique<Impl>()) {
    auto& d = *impl_;
    std::string templ = (std::filesystem::temp_directory_path() / "halvix-service-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so templ holds the real directory name
    // afterwards.
    if (!::mkdtemp(templ.data())) throw std::runtime_error("cannot create a temporary data directory");
    d.dataDir = templ;
    d.password = "test-" + randomSuffix();

    const std::string binary = binaryPath().toStdString();
    // Port 0 lets the system pick a free port; the real number is read from the service's output
    // below.
    std::vector<std::string> args = {binary, "--host", "127.0.0.1", "--port", "0", "--data-dir", d.dataDir,
                                     "--demo-password", d.password};
    for (const auto& a : extraArgs) args.push_back(a.toStdString());
    // These pointers lead into the strings of args, so args must be complete before this loop and
    // unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    // Close-on-exec leaves the child only the duplicates made on stdout and stderr. The parent
    // closes its own write end after the spawn; otherwise the reader would never see the end of
    // the output.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const int rc = ::posix_spawn(&d.pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        d.pid = -1;
        // A constructor that throws gets no destructor call, so each failure from here on removes
        // the directory itself.
        std::filesystem::remove_all(d.dataDir);
        throw std::runtime_error("cannot start " + binary);
    }
    d.reader = std::thread([&d, fd = fds[0]] { d.readLoop(fd); });

    static const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
    std::unique_lock lock(d.mutex);
    // The wait also ends at eof, so a service that exits early fails at once rather than after 30
    // seconds; port is then still 0, which the check below tests.
    const bool up = d.changed.wait_for(lock, std::chrono::seconds(30), [&] {
        std::smatch m;
        if (std::regex_search(d.output, m, listening)) {
            d.port = std::stoi(m[1].str());
            return true;
        }
        return d.eof;
    });
    if (!up || d.port == 0) {
        const std::string out = d.output;
        // The reader needs this mutex to finish, so joining it in terminate() with the lock held
        // would deadlock.
        lock.unlock();
        d.terminate();
        std::filesystem::remove_all(d.dataDir);
        throw std::runtime_error("halvix-local-service did not start: " + out);
    }
}

LocalServiceProcess::~LocalServiceProcess() {
    impl_->terminate();
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(impl_->dataDir, ec);
}

void LocalServiceProcess::stop() { impl_->terminate(); }

int LocalServiceProcess::port() const { return impl_->port; }
QString LocalServiceProcess::webBase() const { return QStringLiteral("http://127.0.0.1:%1").arg(impl_->port); }
QString LocalServiceProcess::apiBase() const { return webBase() + QStringLiteral("/api/v1"); }
QString LocalServiceProcess::demoEmail() const { return QStringLiteral("demo@halvix.local"); }
QString LocalServiceProcess::demoPassword() const { return QString::fromStdString(impl_->password); }
QString LocalServiceProcess::dataDir() const { return QString::fromStdString(impl_->dataDir); }

QString LocalServiceProcess::output() const {
    std::lock_guard lock(impl_->mutex);
    return QString::fromUtf8(impl_->output);
}

bool LocalServiceProcess::running() const {
    if (impl_->pid <= 0) return false;
    int status = 0;
    // Zero means the child exists and has not exited. Any other result clears pid, which a const
    // method can do because impl_ is a pointer.
    if (::waitpid(impl_->pid, &status, WNOHANG) == 0) return true;
    impl_->pid = -1; // reaped: never signal that id again
    return false;
}

} // namespace halvix::test
