#pragma once
// A TURN relay on this machine: Debian's coturn (turnserver) with one long-term
// user, listening for UDP and TCP on one port and TLS on another (with a
// certificate made for the run). Started by the constructor, stopped by the
// destructor; ok() says whether it runs.
#include <QProcess>

#include <string>

namespace halvix::interop {

class TurnRelay {
public:
    TurnRelay();
    ~TurnRelay();
    bool ok() const { return why_.empty(); }
    const std::string& why() const { return why_; }
    // "turn:<own address>:<port>?transport=udp" (or tcp), "turns:…:<tls port>?transport=tcp".
    std::string url(const std::string& transport) const;
    const std::string& username() const { return user_; }
    const std::string& credential() const { return password_; }
    // How many relay allocations the relay granted so far (from its log).
    int allocations() const;

private:
    std::string dir_;
    QProcess process_;
    int port_ = 0, tlsPort_ = 0;
    std::string host_;
    std::string user_ = "halvix", password_;
    std::string why_;
};

} // namespace halvix::interop
