// WHEP fan-out load: the built halvix-local-service receives a 510 kbit/s
// Opus tone on its WHIP ingest and plays it to N WHEP listeners (webrtcbin
// receivers in this process, all on this machine). Prints the service's CPU
// share over the measuring window and the packets lost per listener.
//
//   halvix-listen-bench [listeners=20] [seconds=10]
#include "tests/support_service/webrtc_peers.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Runs the service as a child process on a port the system picks, reads that port from the child's
// output, logs in over HTTP and takes a stream live. A tone is then published to the stream and
// the listeners are attached one by one. Packet counters and the child's CPU time are read before
// and after one sleep, so connecting stays out of the figures. Once the child runs, each return
// goes through finish(), which ends it and deletes its data directory. The exit status is 0
// without packet loss, 2 with loss and 1 when a set-up step reports failure.
extern char** environ;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold spaces or a ')', so fields are counted from
    // the last ')'. Two characters on is field 3, the state, which is why the loop starts at 3.
    std::istringstream fields(all.substr(all.rfind(')') + 2));
    std::string f;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::stoull(f);
        if (i == 15) stime = std::stoull(f);
    }
    // Clock ticks to seconds: at 100 ticks a second, 180 + 70 ticks give 2.5 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

} // namespace

int main(int argc, char** argv) {
    const int listeners = std::clamp(argc > 1 ? std::atoi(argv[1]) : 20, 1, 60);
    const int seconds = std::clamp(argc > 2 ? std::atoi(argv[2]) : 10, 2, 120);

    std::string dir = (fs::temp_directory_path() / "halvix-listen-bench-XXXXXX").string();
    // mkdtemp() writes the final name over the X's in place, so dir names the real directory from
    // here on.
    if (!::mkdtemp(dir.data())) return 1;
    const std::string maxListeners = std::to_string(listeners + 5);
    std::vector<std::string> args = {HALVIX_LOCAL_SERVICE_BINARY, "--port", "0", "--data-dir", dir,
                                     "--demo-password", "bench password", "--max-listeners", maxListeners};
    // These pointers lead into the strings of args, which must stay unchanged until the spawn; the
    // list has to end with a null pointer.
    std::vector<char*> argvService;
    for (auto& a : args) argvService.push_back(a.data());
    argvService.push_back(nullptr);
    int fds[2];
    if (::pipe(fds) != 0) return 1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    pid_t pid = -1;
    if (::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argvService.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", args[0].c_str());
        return 1;
    }
    ::close(fds[1]);
    std::string output;
    int port = 0;
    static const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+))");
    char buf[1024];
    // Ends with port still 0 if the child closes its output before announcing one. read() can
    // return 0 then only because the parent has closed its own copy of the write end.
    while (port == 0) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        output.append(buf, static_cast<std::size_t>(n));
        std::smatch m;
        if (std::regex_search(output, m, listening)) port = std::stoi(m[1].str());
    }
    // Waits for the child to exit before removing the directory, so nothing is still writing
    // there, and hands the code back for use in a return statement.
    auto finish = [&](int code) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        ::close(fds[0]);
        fs::remove_all(dir);
        return code;
    };
    if (port == 0) {
        std::fprintf(stderr, "service did not start: %s\n", output.c_str());
        return finish(1);
    }

    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    httplib::Client http("127.0.0.1", port);
    auto login = http.Post("/api/v1/auth/login", R"({"email":"demo@halvix.local","password":"bench password"})",
                           "application/json");
    if (!login || login->status != 200) return finish(1);
    const httplib::Headers auth{{"Authorization", "Bearer " + Json::parse(login->body)["token"].get<std::string>()}};
    const std::string uuid = Json::parse(http.Get("/api/v1/creator/home", auth)->body)["stream"]["uuid"];
    const Json live = Json::parse(http.Post(("/api/v1/streams/" + uuid + "/go-live").c_str(), auth, "", "application/json")->body);

    halvix::test::ToneSender tone(live["publish"]["whip_url"], 440.0, 0.0, 510000,
                                  live["publish"].value("whip_token", std::string()));
    std::string error;
    if (!tone.start(&error)) {
        std::fprintf(stderr, "publish failed: %s\n", error.c_str());
        return finish(1);
    }
    std::vector<std::unique_ptr<halvix::test::WhepListener>> peers;
    for (int i = 0; i < listeners; ++i) {
        auto p = std::make_unique<halvix::test::WhepListener>(base + "/whep/" + uuid);
        if (!p->start(&error)) {
            std::fprintf(stderr, "listener %d failed: %s\n", i, error.c_str());
            return finish(1);
        }
        peers.push_back(std::move(p));
    }
    std::this_thread::sleep_for(std::chrono::seconds(2)); // every listener connected and flowing

    // The counters run from each listener's start, so these baselines are subtracted after the
    // window.
    std::vector<std::uint64_t> packets0, lost0;
    for (auto& p : peers) {
        packets0.push_back(p->packets());
        lost0.push_back(p->lost());
    }
    const double cpu0 = cpuSeconds(pid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double cpu = cpuSeconds(pid) - cpu0;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    // Starts at the maximum so that the first listener replaces it; the clamp above guarantees at
    // least one.
    std::uint64_t received = 0, lost = 0, fewest = UINT64_MAX;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const auto got = peers[i]->packets() - packets0[i];
        received += got;
        fewest = std::min(fewest, got);
        lost += peers[i]->lost() - lost0[i];
    }
    // A share of one core: 5 s of CPU in a 10 s window prints 50 %, and several busy threads can
    // exceed 100 %.
    std::printf("listeners: %d, service cpu: %.1f %%\n", listeners, 100.0 * cpu / wall);
    std::printf("over %.1f s: %llu packets received in all, fewest per listener %llu (expected ~%.0f), lost %llu\n",
                wall, static_cast<unsigned long long>(received), static_cast<unsigned long long>(fewest), wall * 50.0,
                static_cast<unsigned long long>(lost));
    for (auto& p : peers) p->stop();
    tone.stop();
    return finish(lost == 0 ? 0 : 2);
}
