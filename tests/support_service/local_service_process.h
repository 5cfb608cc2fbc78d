#pragma once
// Runs the built halvix-local-service for a test: a free port, a fresh
// temporary data directory and a known demo password. The process is
// stopped (and the data directory removed) when the object goes away.
//
//   halvix::test::LocalServiceProcess service;
//   ApiClient api(QUrl(service.apiBase()));
//   co_await api.login(service.demoEmail(), service.demoPassword());
#include <QString>
#include <QStringList>

#include <memory>

namespace halvix::test {

class LocalServiceProcess {
public:
    // extraArgs are appended to the command line (e.g. {"--whip-url", url}).
    // Throws std::runtime_error when the service does not come up in time.
    explicit LocalServiceProcess(const QStringList& extraArgs = {});
    ~LocalServiceProcess();
    LocalServiceProcess(const LocalServiceProcess&) = delete;
    LocalServiceProcess& operator=(const LocalServiceProcess&) = delete;

    int port() const;
    QString apiBase() const;   // http://127.0.0.1:<port>/api/v1
    QString webBase() const;   // http://127.0.0.1:<port>
    QString demoEmail() const; // demo@halvix.local
    QString demoPassword() const;
    QString dataDir() const;
    // What the service printed so far (stdout and stderr).
    QString output() const;
    bool running() const;
    // Stops the process now (the destructor does it too).
    void stop();

    static QString binaryPath();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace halvix::test
