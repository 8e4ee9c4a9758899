// The agent on the line transports sites have besides plain TCP: a serial
// device server speaking RFC 2217 (Debian's ser2net serving one end of a
// pseudo-terminal pair that socat makes, the simulator on the other end),
// and an RS-485 serial line on a device that cannot switch RTS (a
// pseudo-terminal), which fails by name while the other lines are served.
#include <gtest/gtest.h>
#include <httplib.h>
#include <termios.h>

#include <filesystem>
#include <map>
#include <memory>

#include "agent_process.h"
#include "rdraccess/sim.h"
#include "sim_ids.h"

namespace Tarnwick::RdrAccess::Agent::Test {
namespace {

std::string FindProgram(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/bin", "/usr/local/sbin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

bool Listening(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The output rate of the terminal at `path`.
speed_t DeviceSpeed(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return B0;
    termios tio{};
    const speed_t speed = ::tcgetattr(fd, &tio) == 0 ? ::cfgetospeed(&tio) : B0;
    ::close(fd);
    return speed;
}

// A hand reader at address 1 with `records` waiting, each with its own user.
struct WaitingReader {
    explicit WaitingReader(uint32_t records) {
        Sim::SimReaderConfig rc;
        rc.address = 1;
        reader = &line.AddReader(rc);
        for (uint32_t i = 0; i < records; ++i) {
            reader->LogEvent(KYR_DLF_IDENTITY_VERIFIED, IdOf(200000 + i), {0, 0, 0, 0, static_cast<uint8_t>(i)});
        }
    }
    Sim::SimLine line;
    Sim::SimHandReader* reader = nullptr;
};

// The records the reader logged (without the agent's own clock settings)
// against those stored for `lineName`: each once.
void ExpectEachStoredOnce(const Sim::SimHandReader& reader, const std::string& db, const std::string& lineName) {
    std::map<std::string, int> logged;
    for (const auto& r : reader.GetDatalog()) {
        if (r[7] != KYR_DLF_TIME_AND_DATE_SET) ++logged[std::string(reinterpret_cast<const char*>(r.data()), r.size())];
    }
    std::map<std::string, int> stored;
    for (const auto& s : Column(db, "SELECT record FROM punches WHERE line = '" + lineName + "' AND format != " +
                                        std::to_string(static_cast<int>(KYR_DLF_TIME_AND_DATE_SET)))) {
        ++stored[s];
    }
    EXPECT_EQ(stored.size(), logged.size());
    for (const auto& [bytes, n] : logged) {
        const auto it = stored.find(bytes);
        EXPECT_TRUE(it != stored.end() && it->second == n) << "a record is missing or stored twice";
    }
}

std::string AgentHead(const ScratchDir& dir, uint16_t httpPort) {
    return "[agent]\nsite = \"hq\"\n[store]\nsqlite = \"" + dir.File("agent.db") + "\"\n[http]\nlisten = \"127.0.0.1:" +
           std::to_string(httpPort) + "\"\n";
}

int HealthStatus(uint16_t port, std::string* body = nullptr) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(2, 0);
    client.set_read_timeout(2, 0);
    auto res = client.Get("/health");
    if (!res) return -1;
    if (body != nullptr) *body = res->body;
    return res->status;
}

TEST(DeviceServerLine, Rfc2217LineBehindSer2netStoresEveryWaitingRecordOnce) {
    const std::string ser2net = FindProgram("ser2net");
    const std::string socat = FindProgram("socat");
    if (ser2net.empty()) GTEST_SKIP() << "ser2net is not installed (Debian package ser2net)";
    if (socat.empty()) GTEST_SKIP() << "socat is not installed (Debian package socat)";
    // Every hand frame carries 0xFF bytes: the Telnet layer doubles them on
    // the way out and undoubles them on the way in.
    WaitingReader sim(300);
    std::string error;
    auto server = Sim::SimServer::ListenTcp(sim.line, 0, &error);
    ASSERT_TRUE(server) << error;
    ScratchDir dir;
    const std::string tty = dir.File("tty");
    Process pair({socat, "PTY,link=" + tty + ",rawer", "TCP:127.0.0.1:" + std::to_string(server->Port())},
                 dir.File("socat.log"));
    ASSERT_TRUE(WaitFor(5000, [&] { return std::filesystem::exists(tty); })) << ReadFile(dir.File("socat.log"));
    const uint16_t port = FreePort();
    const std::string serve = "connection: &line#  accepter: telnet(rfc2217),tcp,127.0.0.1," + std::to_string(port) +
                              "#  connector: serialdev," + tty + ",9600n81,local";
    Process deviceServer({ser2net, "-n", "-d", "-u", "-Y", serve}, dir.File("ser2net.log"));
    ASSERT_TRUE(WaitFor(5000, [&] { return Listening(port); })) << ReadFile(dir.File("ser2net.log"));

    const uint16_t httpPort = FreePort();
    const std::string config =
        dir.Write("agent.toml", AgentHead(dir, httpPort) + "[[line]]\nname = \"annex\"\ntcp = \"rfc2217://127.0.0.1:" +
                                    std::to_string(port) +
                                    "\"\nbaud = 19200\npoll = \"100ms\"\ntimeout = \"500ms\"\n[[line.reader]]\n"
                                    "address = 1\n");
    const std::string log = dir.File("agent.log");
    Process agent({RDRAGENT_PATH, "--config", config}, log);
    // The device server's serial side is set to the line's rate: the agent
    // speaks RFC 2217 to it, not bare TCP.
    EXPECT_TRUE(WaitFor(10000, [&] { return DeviceSpeed(tty) == B19200; })) << ReadFile(log);
    ASSERT_TRUE(WaitFor(60000, [&] { return sim.reader->GetUnreadDatalogCount() == 0; }))
        << "unread " << sim.reader->GetUnreadDatalogCount() << "\n" << ReadFile(log) << ReadFile(dir.File("ser2net.log"));
    const std::string db = dir.File("agent.db");
    const std::string records = "SELECT COUNT(*) FROM punches WHERE format != " +
                                std::to_string(static_cast<int>(KYR_DLF_TIME_AND_DATE_SET));
    ASSERT_TRUE(WaitFor(5000, [&] {
        const auto n = Column(db, records);
        return !n.empty() && std::stoul(n[0]) >= 300;
    })) << ReadFile(log);
    EXPECT_TRUE(WaitFor(5000, [&] { return HealthStatus(httpPort) == 200; })) << ReadFile(log);
    EXPECT_EQ(agent.Kill(SIGTERM), 0) << ReadFile(log);
    ExpectEachStoredOnce(*sim.reader, db, "annex");
    EXPECT_TRUE(deviceServer.Running()) << ReadFile(dir.File("ser2net.log"));
}

TEST(Rs485Line, RefusedByAPseudoTerminalTheLineFailsByNameAndTheOthersAreServed) {
    WaitingReader onPty(0);
    WaitingReader lobby(25);
    std::string error;
    auto pty = Sim::SimServer::OpenPty(onPty.line, &error);
    ASSERT_TRUE(pty) << error;
    auto tcp = Sim::SimServer::ListenTcp(lobby.line, 0, &error);
    ASSERT_TRUE(tcp) << error;
    ScratchDir dir;
    const uint16_t httpPort = FreePort();
    const std::string config = dir.Write(
        "agent.toml", AgentHead(dir, httpPort) + "[[line]]\nname = \"bus\"\nserial = \"" + pty->SlavePath() +
                          "\"\nrs485 = \"rts-on-send\"\nrs485_delay_after = \"1ms\"\npoll = \"100ms\"\n"
                          "timeout = \"300ms\"\n[[line.reader]]\naddress = 1\n"
                          "[[line]]\nname = \"lobby\"\ntcp = \"127.0.0.1:" + std::to_string(tcp->Port()) +
                          "\"\npoll = \"100ms\"\ntimeout = \"300ms\"\n[[line.reader]]\naddress = 1\n");
    const std::string log = dir.File("agent.log");
    Process agent({RDRAGENT_PATH, "--config", config}, log);
    ASSERT_TRUE(WaitFor(20000, [&] { return lobby.reader->GetUnreadDatalogCount() == 0; })) << ReadFile(log);
    std::string body;
    // /health names the failing line, the option and the error; the lobby
    // is served once its first pass has ended.
    ASSERT_TRUE(WaitFor(10000, [&] {
        return HealthStatus(httpPort, &body) == 503 && body.find("lobby") == std::string::npos;
    })) << body << ReadFile(log);
    EXPECT_NE(body.find("bus: "), std::string::npos) << body;
    EXPECT_NE(body.find("rs485"), std::string::npos) << body;
    EXPECT_NE(body.find("KYR_ERROR_NOT_IMPLEMENTED"), std::string::npos) << body;
    EXPECT_EQ(body.find("lobby"), std::string::npos) << body;
    // So does the log, once.
    const std::string text = ReadFile(log);
    const auto at = text.find("line=bus msg=\"line cannot be opened: ");
    ASSERT_NE(at, std::string::npos) << text;
    const std::string logLine = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(logLine.find("rs485"), std::string::npos) << logLine;
    EXPECT_NE(logLine.find("KYR_ERROR_NOT_IMPLEMENTED"), std::string::npos) << logLine;
    EXPECT_EQ(text.find("line=bus msg=\"line cannot be opened", at + 1), std::string::npos) << text;
    // Nothing was sent on the refused line.
    EXPECT_EQ(onPty.line.GetStats().frames, 0u);
    EXPECT_EQ(agent.Kill(SIGTERM), 0) << ReadFile(log);
    ExpectEachStoredOnce(*lobby.reader, dir.File("agent.db"), "lobby");
}

}  // namespace
}  // namespace Tarnwick::RdrAccess::Agent::Test
