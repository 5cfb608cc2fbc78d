/*
 * Runs a turnserver process for as long as a TurnRelay lives. The constructor makes a temporary
 * folder, picks an address, two ports and a random password, tries to make a certificate, starts
 * the process and waits until its TCP port takes a connection. A step it cannot do without leaves
 * its reason in why_, which ok() reads, so url() and the credentials are of use only once ok() is
 * true. The process logs to a file in the folder, and allocations() counts grants from that file.
 * The destructor stops the process before it removes the folder.
 */
#include "tests/interop/turn_relay.h"
#include "tests/support/await.h"

#include <QElapsedTimer>
#include <QNetworkInterface>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUdpSocket>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace halvix::interop {
namespace {

// A port free for both TCP and UDP on loopback.
int freePort() {
    // The system picks a TCP port and the same number is then tried for UDP. Both sockets close on
    // return, which frees the port for turnserver; 0 means that 20 tries found none.
    for (int i = 0; i < 20; ++i) {
        QTcpServer tcp;
        if (!tcp.listen(QHostAddress::Any)) continue;
        QUdpSocket udp;
        if (udp.bind(QHostAddress::Any, tcp.serverPort())) return tcp.serverPort();
    }
    return 0;
}

// The machine's own IPv4 address: ICE agents never use loopback, and their
// sockets on this address cannot reach 127.0.0.1, so the relay listens here
// (the traffic stays on the machine all the same).
QString ownAddress() {
    for (const QHostAddress& a : QNetworkInterface::allAddresses())
        if (a.protocol() == QAbstractSocket::IPv4Protocol && !a.isLoopback()) return a.toString();
    return QStringLiteral("127.0.0.1");
}

std::string randomWord() {
    std::random_device rd;
    std::ostringstream out;
    out << std::hex << rd() << rd();
    return out.str();
}

} // namespace

TurnRelay::TurnRelay() {
    if (!fs::exists("/usr/bin/turnserver")) {
        why_ = "turnserver missing: run scripts/setup";
        return;
    }
    std::string templ = (fs::temp_directory_path() / "halvix-turn-XXXXXX").string();
    // mkdtemp writes the real name over the X's, so templ is the folder from here on. dir_ stays
    // empty on failure, and the destructor then removes nothing.
    if (!::mkdtemp(templ.data())) {
        why_ = "no temporary folder";
        return;
    }
    dir_ = templ;
    password_ = randomWord();
    host_ = ownAddress().toStdString();
    port_ = freePort();
    tlsPort_ = freePort();
    const std::string cert = dir_ + "/cert.pem", key = dir_ + "/key.pem";
    const std::string makeCert = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" +
                                 key + "' -out '" + cert + "' >/dev/null 2>&1";
    // A failed openssl run does not end the start: the relay then runs with --no-tls and serves
    // plain UDP and TCP.
    const bool tls = std::system(makeCert.c_str()) == 0;
    const QString host = QString::fromStdString(host_);
    QStringList args{
        QStringLiteral("-n"),
        QStringLiteral("--listening-ip=") + host,
        QStringLiteral("--relay-ip=") + host,
        QStringLiteral("--listening-port=%1").arg(port_),
        QStringLiteral("--tls-listening-port=%1").arg(tlsPort_),
        QStringLiteral("--min-port=49152"),
        QStringLiteral("--max-port=65535"),
        QStringLiteral("--lt-cred-mech"),
        QStringLiteral("--user=%1:%2").arg(QString::fromStdString(user_), QString::fromStdString(password_)),
        QStringLiteral("--realm=halvix.test"),
        QStringLiteral("--fingerprint"),
        QStringLiteral("--no-cli"),
        QStringLiteral("--no-dtls"),
        QStringLiteral("--allow-loopback-peers"),
        QStringLiteral("--simple-log"),
        QStringLiteral("--log-file=stdout"),
        QStringLiteral("--pidfile=%1/turn.pid").arg(QString::fromStdString(dir_)),
        QStringLiteral("--verbose")};
    if (tls)
        args << QStringLiteral("--cert=%1").arg(QString::fromStdString(cert))
             << QStringLiteral("--pkey=%1").arg(QString::fromStdString(key));
    else args << QStringLiteral("--no-tls");
    // Both settings must come before start(). Merging the channels puts error output in turn.log
    // too.
    process_.setStandardOutputFile(QString::fromStdString(dir_ + "/turn.log"));
    process_.setProcessChannelMode(QProcess::MergedChannels);
    process_.start(QStringLiteral("/usr/bin/turnserver"), args);
    if (!process_.waitForStarted(5000)) {
        why_ = "turnserver did not start";
        return;
    }
    // Up once its port takes connections (a relay that exits gives up at once).
    bool listening = false;
    test::pollUntil(
        [&] {
            // True ends the polling, but listening stays false, so a relay that exited gets the
            // message below.
            if (process_.state() != QProcess::Running) return true;
            QTcpSocket probe;
            probe.connectToHost(QHostAddress(host), quint16(port_));
            return listening = probe.waitForConnected(200);
        },
        10000, "turnserver listening");
    if (listening) return;
    why_ = "turnserver did not listen on port " + std::to_string(port_);
}

TurnRelay::~TurnRelay() {
    if (process_.state() != QProcess::NotRunning) {
        process_.terminate();
        if (!process_.waitForFinished(5000)) {
            process_.kill();
            process_.waitForFinished(2000);
        }
    }
    std::error_code ec;
    if (!dir_.empty() && !getenv("HALVIX_KEEP_RECORDINGS")) fs::remove_all(dir_, ec);
}

std::string TurnRelay::url(const std::string& transport) const {
    if (transport == "tls") return "turns:" + host_ + ":" + std::to_string(tlsPort_) + "?transport=tcp";
    return "turn:" + host_ + ":" + std::to_string(port_) + "?transport=" + transport;
}

// Reads the whole log again on each call and counts from the relay's start, so a caller compares
// two readings. A log that cannot be opened counts as 0.
int TurnRelay::allocations() const {
    std::ifstream log(dir_ + "/turn.log");
    std::string line;
    int n = 0;
    while (std::getline(log, line))
        if (line.find("ALLOCATE processed, success") != std::string::npos) ++n;
    return n;
}

} // namespace halvix::interop
