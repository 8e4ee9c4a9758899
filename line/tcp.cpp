// A line adaptor on the network, reached over TCP.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <algorithm>

#include "line/transport.h"
#include "rdraccess/network_channel.h"

namespace Tarnwick::RdrAccess {
namespace {

// The dotted IPv4 address of a host text; empty when it does not resolve.
std::string ResolveIpv4(const std::string& host) {
    uint32_t addr = 0;
    if (CKyrComWinsock::LibParseHost(host, addr)) return host;
#ifdef _WIN32
    // Name resolution needs Winsock started (once for the process).
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started) return {};
#endif
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return {};
    char buf[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    freeaddrinfo(res);
    return buf;
}

std::unique_ptr<CKyrComHandle> OpenTcp(const LineDescription& d, LineParts&, LineFailure& failure) {
    const std::string ip = ResolveIpv4(d.tcpHost);
    if (ip.empty()) {
        failure.error = LineError::BadHost;
        failure.field = "tcp";
        failure.reason = "cannot resolve host '" + d.tcpHost + "'";
        return nullptr;
    }
    auto sock = std::make_unique<CKyrComWinsock>();
    sock->LibSetConnectTimeout(d.connectTimeoutMs != 0 ? d.connectTimeoutMs : std::max<uint32_t>(d.rxTimeoutMs, 5000));
    // The rate of the line behind the adaptor, for the wait of a reply after
    // a long frame (a serial port has it already); a serial device server
    // is set to it when the connection opens.
    sock->LibSetDataRate(d.baud);
    sock->SetRfc2217(d.rfc2217);
    if (sock->Connect(ip, d.tcpPort) != 1) {
        ChannelFailure(failure, "tcp", d.tcpHost + ":" + std::to_string(d.tcpPort), *sock);
        return nullptr;
    }
    return sock;
}

}  // namespace

const LineTransport kTcpTransport{
    "tcp", [](const LineDescription& d) { return !d.tcpHost.empty(); }, OpenTcp};

}  // namespace Tarnwick::RdrAccess
