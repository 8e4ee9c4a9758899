// A host network with hand (and finger) readers on a simulated line, over an in-process
// socket pair, a real pseudo-terminal or loopback TCP.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <unistd.h>
#endif

#include <memory>
#include <string>
#include <vector>

#include "rdraccess/finger_reader.h"
#include "rdraccess/globals.h"
#include "rdraccess/hand_reader.h"
#include "rdraccess/handle_channel.h"
#include "rdraccess/modem.h"
#include "rdraccess/network.h"
#include "rdraccess/network_channel.h"
#include "rdraccess/serial.h"
#include "rdraccess/sim.h"
#include "rdraccess/sim_modem.h"

namespace CmdTest {

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;

enum class Transport { Pair, Pty, Tcp };

inline const char* TransportName(Transport t) {
    switch (t) {
    case Transport::Pair: return "Pair";
    case Transport::Pty: return "Pty";
    case Transport::Tcp: return "Tcp";
    }
    return "?";
}

// The host's channel to `line` over `transport`; the server (and, for a
// socket pair, the host's descriptor) go to the caller. Null with `error`
// set when the transport cannot be made.
inline std::unique_ptr<CKyrComHandle> OpenHostChannel(Transport transport, SimLine& line,
                                                      std::unique_ptr<SimServer>& server, KyrNativeHandle& hostFd,
                                                      std::string& error) {
    switch (transport) {
    case Transport::Pair: {
        server = SimServer::OpenPair(line, &hostFd, &error);
        if (!server) return nullptr;
        return std::make_unique<CKyrComHandle>(TCP, hostFd);
    }
    case Transport::Pty: {
        server = SimServer::OpenPty(line, &error);
        if (!server) return nullptr;
        auto serial = std::make_unique<CKyrComSerial>();
        if (serial->Create(server->SlavePath()) != 1) {
            error = "serial open: " + serial->ErrorText();
            return nullptr;
        }
        return serial;
    }
    case Transport::Tcp: {
        server = SimServer::ListenTcp(line, 0, &error);
        if (!server) return nullptr;
        auto sock = std::make_unique<CKyrComWinsock>();
        sock->LibSetConnectTimeout(5000);
        if (sock->Connect("127.0.0.1", server->Port()) != 1) {
            error = "connect: " + sock->ErrorText();
            return nullptr;
        }
        return sock;
    }
    }
    return nullptr;
}

// Closes the host's end of a socket pair.
inline void CloseHostEnd(KyrNativeHandle fd) {
#if defined(_WIN32)
    ::closesocket(static_cast<SOCKET>(fd));
#else
    ::close(fd);
#endif
}

// Whether this platform has the transport (Windows has no pseudo-terminals).
inline bool TransportAvailable(Transport t) {
#if defined(_WIN32)
    return t != Transport::Pty;
#else
    (void)t;
    return true;
#endif
}

// Skips the test where the platform lacks the host's transport, and
// otherwise requires the host to be up.
#define RDR_ASSERT_HOST(h)                                        \
    do {                                                          \
        if ((h).unavailable) GTEST_SKIP() << (h).error;           \
        ASSERT_TRUE((h).ok()) << (h).error;                       \
    } while (0)

class SimHost {
public:
    // Readers at `addresses` on both sides; the host channel's receive
    // time-out is `rxTimeoutMs`.
    explicit SimHost(Transport transport, std::vector<uint8_t> addresses = {1},
                     uint32_t rxTimeoutMs = 300, KYR_FAMILY family = KYR_FAMILY_KESTREL) {
        for (uint8_t a : addresses) {
            SimReaderConfig cfg;
            cfg.address = a;
            cfg.family = family;
            line.AddReader(cfg);
        }
        if (!TransportAvailable(transport)) {
            unavailable = true;
            error = std::string(TransportName(transport)) + " lines are not available on this platform";
            return;
        }
        std::unique_ptr<CKyrComHandle> com = OpenHostChannel(transport, line, server, hostFd, error);
        if (!com) return;
        com->SetRxTimeout(rxTimeoutMs);
        net = std::make_unique<CKyrNetwork>(std::move(com));
        for (uint8_t a : addresses) readers.push_back(std::make_unique<CKyrHandReader>(net.get(), a));
    }

    ~SimHost() {
        fingers.clear();
        readers.clear();
        net.reset();
        if (server) server->Stop();
        if (hostFd >= 0) CloseHostEnd(hostFd);
    }

    SimHost(const SimHost&) = delete;
    SimHost& operator=(const SimHost&) = delete;

    // Adds a finger reader to both sides of the line, on the same network.
    CKyrFingerReader& AddFinger(const SimFingerReaderConfig& config) {
        line.AddFingerReader(config);
        fingers.push_back(std::make_unique<CKyrFingerReader>(net.get(), config.address));
        return *fingers.back();
    }
    CKyrFingerReader& finger(size_t i = 0) { return *fingers.at(i); }
    SimFingerReader& simFinger(uint8_t address) { return *line.FindFingerReader(address); }

    bool ok() const { return net != nullptr && error.empty(); }
    // The transport does not exist on this platform (the test is skipped).
    bool unavailable = false;
    CKyrHandReader& reader(size_t i = 0) { return *readers.at(i); }
    SimHandReader& sim(uint8_t address) { return *line.FindReader(address); }

    SimLine line;
    std::unique_ptr<SimServer> server;
    KyrNativeHandle hostFd = kKyrNoHandle;
    std::unique_ptr<CKyrNetwork> net;
    std::vector<std::unique_ptr<CKyrHandReader>> readers;
    std::vector<std::unique_ptr<CKyrFingerReader>> fingers;
    std::string error;
};

// A user record with identifier `n`, a template and fields that depend on it.
inline KYR_USER_RECORD MakeUser(uint32_t n) {
    KYR_USER_RECORD u;
    u.pID.SetID(std::to_string(n));
    for (size_t i = 0; i < u.pTemplateVector.str.size(); ++i) {
        u.pTemplateVector.str[i] = static_cast<uint8_t>(n * 7 + i);
    }
    u.authorityLevel = KYR_AUTHORITY_MANAGEMENT;
    u.rejectThreshold = 90;
    u.timeZone = 3;
    return u;
}

// The modem settings of the tests (short guard times, the simulated modem
// as the only device) and a modem channel on it, its line open; the call is
// the caller's. The modem list is class-wide: one simulated modem at a time.
inline std::unique_ptr<CKyrComModem> OpenSimModemLine(SimModem& modem, std::string& error) {
    modem.SetGuardTimeMs(50);
    CKyrComModem::SetModemDevices({modem.DevicePath()});
    CKyrComModem::SetDiscoveryTimeout(500);
    CKyrComModem::SetEscapeGuardTime(50);
    CKyrComModem::SetDropSettleTime(0);
    auto channel = std::make_unique<CKyrComModem>();
    channel->SetCallTimeout(5000);
    channel->SetDropTimeout(5000);
    if (CKyrComModem::GetNumModems() != 1 || channel->OpenLine(0) != 1) error = "modem line: " + channel->ErrorText();
    return channel;
}

// Restores a process-wide setting when the scope ends.
template <class T>
struct Restore {
    std::atomic<T>& ref;
    T saved;
    explicit Restore(std::atomic<T>& r) : ref(r), saved(r.load()) {}
    ~Restore() { ref.store(saved); }
};

}  // namespace CmdTest
