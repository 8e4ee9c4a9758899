// The simulated modem on its own: a raw client on the pty's slave side talks
// AT commands to it and a socket pair stands for the far end of a call.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "rdraccess/sim_modem.h"

using namespace Tarnwick::RdrAccess::Sim;

namespace {

class SimModemTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        modem = SimModem::Open(
            [this](const std::string&) {
                int sv[2] = {-1, -1};
                SimModemLink link;
                if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return link;
                far = sv[1];
                link.fd = sv[0];
                return link;
            },
            &error);
        ASSERT_TRUE(modem) << error;
        modem->SetGuardTimeMs(40);
        host = open(modem->DevicePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(host, 0);
        termios tio{};
        tcgetattr(host, &tio);
        cfmakeraw(&tio);
        tcsetattr(host, TCSANOW, &tio);
    }
    void TearDown() override {
        if (host >= 0) close(host);
        if (modem) modem->Stop();
        if (far >= 0) close(far);
    }

    void Send(const std::string& text) { ASSERT_EQ(write(host, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    // What arrives on `fd` until it has been quiet for `quietMs` (at most 3 s).
    static std::string Read(int fd, int quietMs = 120) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, quietMs) <= 0) break;
            char buf[256];
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        return out;
    }
    std::string Ask(const std::string& command) {
        Send(command);
        return Read(host);
    }
    void Connect() {
        Send("ATE0\r");
        Read(host);
        ASSERT_EQ(Ask("ATD5550100\r"), "\r\nCONNECT 9600\r\n");
        ASSERT_TRUE(modem->IsOnline());
    }

    std::unique_ptr<SimModem> modem;
    int host = -1;
    // Set on the modem's thread when a call connects.
    std::atomic<int> far{-1};
};

TEST_F(SimModemTest, CommandsAnswerWithEchoAndResultCodes) {
    struct Case {
        const char* command;
        const char* answer;
    };
    const Case cases[] = {
        {"AT\r", "AT\r\r\nOK\r\n"},
        {"at e0\r", "at e0\r\r\nOK\r\n"},  // echo until this command has run
        {"ATI\r", "\r\nRDRACCESS SIMULATED MODEM\r\n\r\nOK\r\n"},
        {"ATS12?\r", "\r\n2\r\n\r\nOK\r\n"},  // 40 ms in fiftieths of a second
        {"AT&C1&D2Q0\r", "\r\nOK\r\n"},
        {"ATY\r", "\r\nERROR\r\n"},
        {"hello\r", ""},  // not a command
        {"ATV0\r", "0\r"},
        {"ATJ\r", "4\r"},
        {"ATZ\r", "\r\nOK\r\n"},  // defaults again: echo and verbose
        {"AT\r", "AT\r\r\nOK\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(Ask(c.command), c.answer);
    }
    const auto lines = modem->GetCommandLines();
    ASSERT_EQ(lines.size(), std::size(cases));
    EXPECT_EQ(lines[1], "at e0");
}

TEST_F(SimModemTest, DialOutcomesEndAsSet) {
    struct Case {
        SimCallResult result;
        const char* answer;
    };
    const Case cases[] = {{SimCallResult::Busy, "\r\nBUSY\r\n"},
                          {SimCallResult::NoAnswer, "\r\nNO ANSWER\r\n"},
                          {SimCallResult::NoDialtone, "\r\nNO DIALTONE\r\n"},
                          {SimCallResult::Error, "\r\nERROR\r\n"}};
    Send("ATE0\r");
    Read(host);
    for (const Case& c : cases) {
        SimModemOutcome o;
        o.result = c.result;
        modem->SetOutcome("(555) 01-23", o);  // the digits tell numbers apart
        EXPECT_EQ(Ask("ATDT555 0123\r"), c.answer);
    }
    // Any byte during a dial abandons it.
    SimModemOutcome slow;
    slow.delayMs = 5000;
    modem->SetOutcome("77", slow);
    Send("ATD77\r");
    EXPECT_EQ(Ask("x"), "\r\nNO CARRIER\r\n");
    EXPECT_EQ(modem->GetCallCount(), 0u);
}

TEST_F(SimModemTest, EscapeNeedsItsGuardTimes) {
    Connect();
    // "+++" right after data is data.
    Send("ab+++");
    EXPECT_EQ(Read(far), "ab+++");
    EXPECT_TRUE(modem->IsOnline());
    // Between two guard times it is the escape: command mode, the call stays.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    Send("+++");
    EXPECT_EQ(Read(host, 200), "\r\nOK\r\n");
    EXPECT_EQ(Read(far, 20), "+++");
    EXPECT_EQ(Ask("ATO\r"), "\r\nCONNECT 9600\r\n");
    Send("cd");
    EXPECT_EQ(Read(far), "cd");
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    Send("+++");
    EXPECT_EQ(Read(host, 200), "\r\nOK\r\n");
    EXPECT_EQ(Ask("ATH\r"), "\r\nOK\r\n");
    EXPECT_FALSE(modem->IsOnline());
    EXPECT_EQ(modem->GetHangupCount(), 1u);
    EXPECT_EQ(Read(far), "+++");  // then the far end is closed
    char b = 0;
    EXPECT_EQ(read(far, &b, 1), 0);
}

TEST_F(SimModemTest, CarrierDropsAfterItsBytesOrWhenTheHostCloses) {
    SimModemOutcome cut;
    cut.dropAfterBytes = 4;
    modem->SetDefaultOutcome(cut);
    Connect();
    EXPECT_FALSE(modem->CarrierThroughLines());  // Linux ptys carry no DCD
    ASSERT_EQ(write(far, "0123456789", 10), 10);
    EXPECT_EQ(Read(host), "0123\r\nNO CARRIER\r\n");
    EXPECT_FALSE(modem->IsOnline());

    modem->SetDefaultOutcome(SimModemOutcome{});
    close(far);
    far = -1;
    Connect();
    close(host);  // as a DTR drop
    host = -1;
    for (int i = 0; i < 200 && modem->IsOnline(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(modem->IsOnline());
    EXPECT_EQ(modem->GetHangupCount(), 1u);
}

}  // namespace
