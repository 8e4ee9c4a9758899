// A serial device server speaking RFC 2217 for real: Debian's ser2net serves
// one end of a pseudo-terminal that socat makes, whose other end socat joins
// to the simulator. Commands of both reader families go through the Telnet
// layer, frames full of 0xFF bytes both ways, and a rate set through the
// channel becomes the rate of ser2net's device.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "rdraccess/line.h"
#include "rdraccess/network_channel.h"
#include "rdraccess/raw_data.h"
#include "rdraccess/sim.h"

using namespace Tarnwick::RdrAccess;
using namespace std::chrono_literals;

namespace {

// Runs a chain of real processes for each test and drives the reader library through it. The
// fixture starts the simulator's TCP server, then socat to tie a pseudo-terminal to it, then
// ser2net on that terminal, since each needs the port or path of the one before. A test then opens
// a line to ser2net, sends commands, and checks rates by asking the terminal itself.
std::string FindProgram(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/bin", "/usr/local/sbin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return {};
}

// The port in the zeroed address stays 0, so bind lets the kernel pick one and getsockname reads
// the choice back. The socket is closed before returning so that ser2net can bind the number
// itself.
uint16_t FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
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

// A child process with its output in `log`, stopped by its pid.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::filesystem::path& log) {
        std::vector<std::string> args = argv;
        std::vector<char*> cargs;
        // These pointers refer into args, so its strings must not change or move before execv.
        // There is no PATH search, so argv[0] has to be a full path such as FindProgram returns.
        for (auto& a : args) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        m_pid = ::fork();
        if (m_pid == 0) {
            const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out >= 0) {
                ::dup2(out, 1);
                ::dup2(out, 2);
            }
            const int in = ::open("/dev/null", O_RDONLY);
            if (in >= 0) ::dup2(in, 0);
            ::execv(cargs[0], cargs.data());
            ::_exit(127);
        }
    }
    // SIGTERM gets 100 polls of 20 ms, about 2 seconds, before SIGKILL; waitpid also reaps the
    // child, so no zombie remains. The early return matters after a failed fork, because kill with
    // pid -1 would signal every process the user may signal.
    ~Process() {
        if (m_pid <= 0) return;
        ::kill(m_pid, SIGTERM);
        for (int i = 0; i < 100; ++i) {
            if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) return;
            std::this_thread::sleep_for(20ms);
        }
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    bool Running() const { return m_pid > 0 && ::waitpid(m_pid, nullptr, WNOHANG) == 0; }

private:
    pid_t m_pid = -1;
};

// Asks once more after the deadline, so a condition that comes true during the last sleep still
// counts and a zero budget still gets one check.
template <class F>
bool WaitFor(F&& done, std::chrono::milliseconds budget = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + budget;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return done();
}

// The output rate of the terminal at `path` as ser2net set it.
speed_t DeviceSpeed(const std::string& path) {
    // O_NOCTTY keeps the terminal from becoming the controlling one, and O_NONBLOCK keeps open
    // from waiting for a carrier. Failure yields B0, which matches none of the expected rates, so
    // a WaitFor around this call simply tries again.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return B0;
    termios tio{};
    const speed_t speed = ::tcgetattr(fd, &tio) == 0 ? ::cfgetospeed(&tio) : B0;
    ::close(fd);
    return speed;
}

class Ser2netLine : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string ser2net = FindProgram("ser2net");
        const std::string socat = FindProgram("socat");
        // A skip leaves SetUp and the test body does not run, but TearDown still does, so it must
        // cope with members that are still null.
        if (ser2net.empty()) GTEST_SKIP() << "ser2net is not installed (Debian package ser2net)";
        if (socat.empty()) GTEST_SKIP() << "socat is not installed (Debian package socat)";
        ASSERT_TRUE(m_dir.ok());

        Sim::SimReaderConfig hand;
        hand.address = 1;
        m_sim.AddReader(hand);
        Sim::SimFingerReaderConfig finger;
        finger.address = 3;
        m_sim.AddFingerReader(finger);
        std::string error;
        m_server = Sim::SimServer::ListenTcp(m_sim, 0, &error);
        ASSERT_TRUE(m_server) << error;

        m_tty = (m_dir / "tty").string();
        m_socat = std::make_unique<Process>(
            std::vector<std::string>{socat, "PTY,link=" + m_tty + ",rawer",
                                     "TCP:127.0.0.1:" + std::to_string(m_server->Port())},
            m_dir / "socat.log");
        ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(m_tty); }))
            << rdrtest::ReadFile(m_dir / "socat.log");

        m_port = FreePort();
        // The configuration is passed inline through -Y, where ser2net reads each # as a line
        // break. With -n and -d it stays in the foreground, so the pid held by Process is the
        // server's own.
        const std::string config = "connection: &line#  accepter: telnet(rfc2217),tcp,127.0.0.1," +
                                   std::to_string(m_port) + "#  connector: serialdev," + m_tty +
                                   ",9600n81,local";
        m_ser2net = std::make_unique<Process>(
            std::vector<std::string>{ser2net, "-n", "-d", "-u", "-Y", config}, m_dir / "ser2net.log");
        ASSERT_TRUE(WaitFor([&] { return Listening(m_port); }))
            << rdrtest::ReadFile(m_dir / "ser2net.log");
    }

    void TearDown() override {
        // Taken down from the client end towards the simulator, so each part goes before the one
        // it is connected to.
        m_line.reset();
        m_ser2net.reset();
        m_socat.reset();
        if (m_server) m_server->Stop();
    }

    void Open(uint32_t baud) {
        LineDescription d;
        d.tcpHost = "127.0.0.1";
        d.tcpPort = m_port;
        d.rfc2217 = true;
        d.baud = baud;
        LineFailure failure;
        m_line = OpenLine(d, failure);
        // A fatal assertion returns from Open only, which is why the tests wrap the call in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(m_line) << failure.reason << "\n" << rdrtest::ReadFile(m_dir / "ser2net.log");
    }

    CKyrComWinsock& Channel() { return dynamic_cast<CKyrComWinsock&>(*m_line->Network().GetCom()); }

    rdrtest::ScratchDir m_dir{"rfc2217"};
    Sim::SimLine m_sim;
    std::unique_ptr<Sim::SimServer> m_server;
    std::unique_ptr<Process> m_socat;
    std::unique_ptr<Process> m_ser2net;
    std::unique_ptr<OpenedLine> m_line;
    std::string m_tty;
    uint16_t m_port = 0;
};

}  // namespace

TEST_F(Ser2netLine, HandAndFingerCommandsGoThroughTheTelnetLayer) {
    // 19200 differs from the 9600 that ser2net is configured with, so seeing it on the device
    // proves that the opening changed the rate.
    ASSERT_NO_FATAL_FAILURE(Open(19200));
    EXPECT_TRUE(WaitFor([&] { return DeviceSpeed(m_tty) == B19200; })) << "the opening sets the rate";

    CKyrHandReader& hand = m_line->ReaderAt(1);
    KYR_STATUS status;
    EXPECT_EQ(hand.CmdGetStatus(&status), 1) << hand.ErrorText();
    KYR_TIME_DATE time;
    EXPECT_EQ(hand.CmdGetTime(time), 1) << hand.ErrorText();
    KYR_READER_INFO info;
    EXPECT_EQ(hand.CmdGetReaderInfo(info), 1) << hand.ErrorText();
    KYR_TIME_ZONE_TABLE zones;
    EXPECT_EQ(hand.CmdGetTimeZones(zones), 1) << hand.ErrorText();

    CKyrFingerReader& finger = m_line->FingerReaderAt(3);
    KYR_ML_STATUS fingerStatus;
    EXPECT_EQ(finger.CmdGetStatus(&fingerStatus), 1) << finger.ErrorText();
    KYR_ML_READER_INFO fingerInfo;
    EXPECT_EQ(finger.CmdGetReaderInfo(fingerInfo), 1) << finger.ErrorText();
}

TEST_F(Ser2netLine, FramesFullOfFfBytesGoBothWays) {
    ASSERT_NO_FATAL_FAILURE(Open(9600));
    CKyrHandReader& hand = m_line->ReaderAt(1);
    // A bank of 15 user records whose bytes are nearly all 0xFF, the rest of
    // it empty (all 0xFF): each such byte doubled on the wire, both ways.
    std::vector<uint8_t> bytes(CKyrDataBank::KYR_LEN_BANK, 0xFF);
    const size_t slot = KYR_USER_RECORD::KYR_LEN_USER_REC;
    for (size_t i = 0; i < 15; ++i) {
        bytes[i * slot] = 0x00;
        bytes[i * slot + 1] = 0x00;
        // Record numbers are packed as two decimal digits: i = 8 gives 0x09, i = 9 gives 0x10 and
        // i = 14 gives 0x15. Together with the two zero bytes they are the only bytes that are not
        // 0xFF.
        bytes[i * slot + 2] = static_cast<uint8_t>(((i + 1) / 10) << 4 | ((i + 1) % 10));
    }
    CKyrDataBank out;
    ASSERT_TRUE(out.Set(bytes));
    ASSERT_EQ(hand.CmdPutDataBank(0, out), 1) << hand.ErrorText();
    CKyrDataBank back;
    ASSERT_EQ(hand.CmdGetDataBank(0, back), 1) << hand.ErrorText();
    EXPECT_EQ(back.Get(), bytes);
}

TEST_F(Ser2netLine, RateSetThroughTheChannelBecomesTheDevicesRate) {
    ASSERT_NO_FATAL_FAILURE(Open(9600));
    EXPECT_TRUE(WaitFor([&] { return DeviceSpeed(m_tty) == B9600; }));
    // Each rate differs from the one before it, starting from 9600, so a leftover setting cannot
    // satisfy the wait.
    for (const auto& [rate, speed] : {std::pair{38400u, speed_t{B38400}}, std::pair{2400u, speed_t{B2400}}, std::pair{115200u, speed_t{B115200}}}) {
        ASSERT_EQ(Channel().SetDataRate(rate), 1);
        EXPECT_TRUE(WaitFor([&] { return DeviceSpeed(m_tty) == speed; })) << rate;
        // The exchange also shows that commands still pass after the change. It has to come before
        // the LibGetServerRate check, which relies on what was read along with the reply.
        KYR_STATUS status;
        EXPECT_EQ(m_line->ReaderAt(1).CmdGetStatus(&status), 1) << m_line->ReaderAt(1).ErrorText();
        // The server confirmed the rate (read with the status reply).
        EXPECT_EQ(Channel().LibGetServerRate(), rate);
    }
}
