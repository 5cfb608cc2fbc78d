// Failed sign-ins for the demo account and for unknown e-mails, alternated,
// at the real password cost. The two should take the same time, so the
// answer's delay does not tell which accounts exist.
//
//   halvix-signin-bench [pairs]     (default 20)
//
// Prints `login time: known N ms, unknown N ms, ratio R` (medians).
#include "service/local/local_service.h"
#include "service/local/security.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    const int pairs = argc > 1 ? std::max(2, std::atoi(argv[1])) : 20;
    std::string dir = (fs::temp_directory_path() / "halvix-signin-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) return 1;
    halvix::service::LocalServiceConfig config;
    config.port = 0;
    config.dataDir = dir;
    config.demoPassword = "correct horse";
    config.passwordRounds = halvix::service::kDefaultPasswordRounds;
    config.loginFailuresPerAccount = 1000000;
    config.loginFailuresPerAddress = 1000000;
    config.loadScriptureInBackground = false;
    halvix::service::LocalService service(config);
    const int port = service.bind([](const std::string&) {});
    std::thread serving([&] { service.serve(); });

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(30, 0);
    auto attemptMs = [&](const std::string& email) {
        const auto body = nlohmann::json{{"email", email}, {"password", "wrong guess"}}.dump();
        const auto start = std::chrono::steady_clock::now();
        auto r = client.Post("/api/v1/auth/login", body, "application/json");
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (!r || r->status != 422) std::fprintf(stderr, "unexpected answer for %s\n", email.c_str());
        return ms;
    };
    attemptMs("warm-up@halvix.local"); // waits for the start-up hashes
    std::vector<double> known, unknown;
    for (int i = 0; i < pairs; ++i) {
        known.push_back(attemptMs("demo@halvix.local"));
        unknown.push_back(attemptMs("nobody" + std::to_string(i) + "@halvix.local"));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    const double k = median(known), u = median(unknown);
    std::printf("login time: known %.0f ms, unknown %.0f ms, ratio %.3f (%d pairs)\n", k, u, u / k, pairs);
    service.stop();
    serving.join();
    fs::remove_all(dir);
    return 0;
}
