// A modem line used again at once: reopened right after CloseLine, a dial
// hung up while it waits, and a line that cannot be opened because no modem
// was found. Against the simulated modem on real pseudo-terminals.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "rdraccess/modem.h"
#include "rdraccess/sim_modem.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;

namespace {

// The far end of each call: one end of a socket pair goes to the modem, the
// test keeps (and closes) the other.
class CallEnds {
public:
    ~CallEnds() {
        std::lock_guard lock(m_mutex);
        for (int fd : m_fds) ::close(fd);
    }
    SimModemFarEnd Make() {
        return [this](const std::string&) {
            int sv[2] = {-1, -1};
            SimModemLink link;
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return link;
            std::lock_guard lock(m_mutex);
            m_fds.push_back(sv[1]);
            link.fd = sv[0];
            return link;
        };
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_fds;
};

template <class Pred>
bool WaitFor(Pred done, int ms = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (int i = 0; i < 100000 && !done(); ++i) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

class ModemLineReuse : public ::testing::Test {
protected:
    void SetUp() override {
        CKyrComModem::SetDiscoveryTimeout(300);
        CKyrComModem::SetEscapeGuardTime(30);
        CKyrComModem::SetDropSettleTime(0);
        std::string error;
        modem = SimModem::Open(ends.Make(), &error);
        ASSERT_TRUE(modem) << error;
        modem->SetGuardTimeMs(30);
        CKyrComModem::SetModemDevices({modem->DevicePath()});
        ch = std::make_unique<CKyrComModem>();
        ch->SetCallTimeout(3000);
        ch->SetDropTimeout(3000);
        ASSERT_EQ(CKyrComModem::GetNumModems(), 1u);
    }
    void TearDown() override {
        ch.reset();
        if (modem) modem->Stop();
        CKyrComModem::SetModemDevices({});
    }

    CallEnds ends;
    std::unique_ptr<SimModem> modem;
    std::unique_ptr<CKyrComModem> ch;
};

// Keeps the calling thread, and the threads it starts, on one processor
// while it lives: the message thread then runs only when this one waits, as
// on a busy machine.
class OneProcessor {
public:
    OneProcessor() {
        m_ok = ::sched_getaffinity(0, sizeof m_saved, &m_saved) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int c = 0; c < CPU_SETSIZE; ++c) {
            if (m_ok && CPU_ISSET(c, &m_saved)) {
                CPU_SET(c, &one);
                break;
            }
        }
        if (m_ok) m_ok = ::sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneProcessor() {
        if (m_ok) ::sched_setaffinity(0, sizeof m_saved, &m_saved);
    }

private:
    cpu_set_t m_saved{};
    bool m_ok = false;
};

TEST_F(ModemLineReuse, ALineClosedAfterItsCallsOpensAgainAtOnce) {
    // Every descriptor of the line (the message thread's watch of it among
    // them) is closed when CloseLine returns: the device's lock is free for
    // the next OpenLine.
    ch.reset();
    OneProcessor pin;
    ch = std::make_unique<CKyrComModem>();  // its message thread shares the processor
    ch->SetCallTimeout(3000);
    ch->SetDropTimeout(3000);
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(ch->OpenLine(0), 1) << ch->ErrorText();
        for (int call = 0; call < 2; ++call) {
            ASSERT_EQ(ch->MakeCall("5550100"), 1) << ch->ErrorText();
            ASSERT_EQ(ch->DropCall(), 1) << ch->ErrorText();
            ASSERT_EQ(ch->GetConnectionState(), CKyrComModem::OPEN);
        }
        ASSERT_EQ(ch->CloseLine(), 1) << ch->ErrorText();
        ASSERT_EQ(ch->GetConnectionState(), CKyrComModem::IDLE);
        ASSERT_EQ(ch->HandleIsInvalid(), 1);
    }
    // And once more with a call still up when the line closes.
    ASSERT_EQ(ch->OpenLine(0), 1) << ch->ErrorText();
    ASSERT_EQ(ch->MakeCall("5550100"), 1) << ch->ErrorText();
    ASSERT_EQ(ch->DropCall(), 1) << ch->ErrorText();
    ASSERT_EQ(ch->CloseLine(), 1) << ch->ErrorText();
    EXPECT_EQ(ch->OpenLine(0), 1) << ch->ErrorText();
}

TEST_F(ModemLineReuse, HangingUpADialThatWaitsReleasesTheCallAndSucceeds) {
    ASSERT_EQ(ch->OpenLine(0), 1) << ch->ErrorText();
    SimModemOutcome slow;
    slow.delayMs = 20000;
    modem->SetOutcome("5550009", slow);
    ch->SetCallTimeout(20000);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        int32_t dialed = -1;
        KYR_ERROR dialError = KYR_ERROR_NONE;
        std::thread dial([&] {
            dialed = ch->MakeCall("5550009");
            dialError = ch->GetError();
        });
        ASSERT_TRUE(WaitFor([&] { return ch->StillWaiting() == 1; }));
        // The cancelled dial ends as aborted; the hang-up itself succeeded.
        const int32_t dropped = ch->DropCall();
        const KYR_ERROR dropError = ch->GetError();
        dial.join();
        EXPECT_EQ(dialed, 0);
        EXPECT_EQ(dialError, KYR_ERROR_ABORTED);
        EXPECT_EQ(dropped, 1) << KyrErrorName(dropError);
        EXPECT_EQ(dropError, KYR_ERROR_NONE);
        EXPECT_EQ(ch->GetConnectionState(), CKyrComModem::OPEN);
        EXPECT_FALSE(modem->IsOnline());
    }
    ch->SetCallTimeout(3000);
    EXPECT_EQ(ch->MakeCall("5550100"), 1) << ch->ErrorText();
    EXPECT_EQ(ch->DropCall(), 1) << ch->ErrorText();
    EXPECT_EQ(ch->CloseLine(), 1) << ch->ErrorText();
}

TEST(ModemNoModem, OpenLineWithoutAModemRecordsTheErrorOnTheObject) {
    CKyrComModem::SetDiscoveryTimeout(300);
    CKyrComModem::SetModemDevices({});
    CKyrComModem m;
    ASSERT_EQ(CKyrComModem::GetClassError(), KYR_ERROR_NO_MODEMS);
    EXPECT_EQ(m.OpenLine(0), 0);
    EXPECT_EQ(m.GetError(), KYR_ERROR_NO_MODEMS) << m.ErrorText();
    m.ClearError();
    EXPECT_EQ(m.OpenLine("any"), 0);
    EXPECT_EQ(m.GetError(), KYR_ERROR_NO_MODEMS) << m.ErrorText();
    m.ClearError();
    EXPECT_EQ(m.OpenLine(), 0);
    EXPECT_EQ(m.GetError(), KYR_ERROR_NO_MODEMS) << m.ErrorText();
    EXPECT_EQ(m.GetConnectionState(), CKyrComModem::IDLE);
}

}  // namespace
