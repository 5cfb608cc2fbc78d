// halvix-local-service: the streaming service on this computer.
#include "service/local/local_service.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <pthread.h>
#include <string>
#include <thread>

namespace {

// The stream is a parameter because --help prints to standard output and an unknown option to
// standard error.
void usage(std::ostream& out) {
    out << "usage: halvix-local-service [--host 127.0.0.1] [--port 8787] [--data-dir DIR]\n"
           "                            [--public-base URL] [--whip-url URL] [--demo-password PW]\n"
           "                            [--bible-text FILE] [--allowed-host NAME]... [--min-free-mb N]\n"
           "                            [--token-idle-days N] [--password-rounds N] [--max-listeners N]\n"
           "                            [--recording-max-minutes N] [--recording-max-mb N]\n"
           "                            [--max-connections-per-address N] [--reset-demo-password]\n"
           "environment: HALVIX_SERVICE_PORT, HALVIX_SERVICE_DATA_DIR, HALVIX_DEMO_PASSWORD, HALVIX_WHIP_URL\n";
}

// A whole number within [lo, hi], or exit with a message.
long long number(const std::string& text, long long lo, long long hi) {
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // A leftover character at end rejects input such as "12x". Empty text needs its own test, as
    // strtoll leaves end on the terminator there too. Values too big for long long are clamped by
    // strtoll and then fail the range check.
    if (text.empty() || !end || *end || v < lo || v > hi) {
        std::cerr << "halvix-local-service: " << text << " is not a number from " << lo << " to " << hi << "\n";
        std::exit(2);
    }
    return v;
}

} // namespace

// Settings start from the environment and the command line overrides them. After that the main
// thread binds the service, hands serving to a second thread and waits for a signal to stop. Exit
// code 2 means bad arguments, 1 a failed start.
int main(int argc, char** argv) {
    halvix::service::LocalServiceConfig config = halvix::service::configFromEnvironment();
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option. It must be called just once per option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::cerr << "halvix-local-service: " << arg << " needs a value\n";
                std::exit(2);
            }
            return argv[++i];
        };
        // A repeated option replaces its earlier value, except --allowed-host, which adds to the
        // list. Sizes are given in units of 1024 * 1024 bytes: the upper bound of 1 << 30 gives
        // 2^50 bytes, well inside 64 bits.
        if (arg == "--host") config.host = value();
        else if (arg == "--port") {
            const std::string v = value();
            char* end = nullptr;
            const long p = std::strtol(v.c_str(), &end, 10);
            // 0 is accepted on purpose and asks for any free port.
            if (!end || *end || p < 0 || p > 65535) {
                std::cerr << "halvix-local-service: bad port " << v << "\n";
                return 2;
            }
            config.port = static_cast<int>(p);
        } else if (arg == "--data-dir") config.dataDir = value();
        else if (arg == "--public-base") config.publicBase = value();
        else if (arg == "--whip-url") config.whipUrl = value();
        else if (arg == "--demo-password") config.demoPassword = value();
        else if (arg == "--bible-text") config.bibleText = value();
        else if (arg == "--reset-demo-password") config.resetDemoPassword = true;
        else if (arg == "--allowed-host") config.allowedHosts.push_back(value());
        else if (arg == "--min-free-mb") config.minFreeBytes = number(value(), 0, 1 << 30) * 1024ull * 1024ull;
        else if (arg == "--token-idle-days") config.tokenIdleSeconds = number(value(), 1, 3650) * 24 * 3600;
        else if (arg == "--password-rounds") config.passwordRounds = static_cast<int>(number(value(), 1000, 10000000));
        else if (arg == "--max-listeners") config.maxListeners = static_cast<int>(number(value(), 0, 10000));
        else if (arg == "--recording-max-minutes") config.recordingMaxSeconds = number(value(), 0, 100000) * 60;
        else if (arg == "--recording-max-mb") config.recordingMaxBytes = number(value(), 0, 1 << 30) * 1024ull * 1024ull;
        else if (arg == "--max-connections-per-address")
            config.maxConnectionsPerAddress = static_cast<int>(number(value(), 1, 100000));
        else if (arg == "--help" || arg == "-h") {
            usage(std::cout);
            return 0;
        } else {
            std::cerr << "halvix-local-service: unknown option " << arg << "\n";
            usage(std::cerr);
            return 2;
        }
    }
    // An empty password counts as none given, so the demo account can't end up with an empty one
    // from the command line.
    if (config.demoPassword && config.demoPassword->empty()) config.demoPassword.reset();

    // Signals are taken by sigwait on this thread; the server threads never see them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // Threads inherit the mask of the thread that creates them, so this must come before bind(),
    // which already starts some. A thread with these signals unblocked could take one, and the
    // default action would end the process without a clean stop.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    // Writing to a connection the client has closed then fails with an error instead of killing
    // the process.
    std::signal(SIGPIPE, SIG_IGN);

    halvix::service::LocalService service(config);
    try {
        service.bind([](const std::string& line) { std::cout << line << std::endl; });
    } catch (const std::exception& e) {
        std::cerr << "halvix-local-service: " << e.what() << std::endl;
        return 1;
    }
    // serve() blocks until stop(), so it gets its own thread and this one is left free for
    // sigwait.
    std::thread server([&] { service.serve(); });
    int sig = 0;
    // A signal that arrived during start-up is still pending and is picked up here at once.
    sigwait(&signals, &sig);
    std::cout << "stopping" << std::endl;
    // Must come before the join, because it is what makes serve() return.
    service.stop();
    server.join();
    return 0;
}
