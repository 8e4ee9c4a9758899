// The modem channel against the simulated modem on real pseudo-terminals:
// discovery, the line and call states, dial strings, result codes, carrier
// loss, hang-up, disposal in every state, the registry and the message
// thread, and what is left once the last modem object is gone.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "channels/modem_service.h"
#include "channels/test_support.h"
#include "rdraccess/modem.h"
#include "rdraccess/sim_modem.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;
using chantest::OpenFdCount;
using chantest::ReadN;
using chantest::WriteAll;

namespace {

// Each thread of the process has one directory under /proc/self/task, so the entries other than
// "." and ".." are the live threads. If the directory cannot be opened the result is 0. The
// disposal tests take this count before and after, and look only at whether it returns to the same
// number.
int ThreadCount() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        ::closedir(d);
    }
    return n;
}

// Waits (bounded) until `done` holds.
template <class Pred>
bool WaitFor(Pred done, int ms = 5000) {
    // The steady clock keeps the deadline independent of changes to the system time. `done` is
    // evaluated again after the loop and once more at the deadline, so it must have no side
    // effects and must stay true once it has become true.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    // With 2 ms sleeps, 100000 turns take at least 200 s, so at the default of 5000 ms the clock
    // ends the wait and the count is only a second bound.
    for (int i = 0; i < 100000 && !done(); ++i) {
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
}

// The far ends of the calls: one end of a socket pair goes to the modem, the
// test keeps the other.
class FarEnds {
public:
    ~FarEnds() { CloseAll(); }
    // The returned function holds a plain pointer to this object, so a FarEnds has to outlive each
    // modem it was given to. If no socket pair can be made, the link goes back as it was
    // constructed and nothing is recorded.
    SimModemFarEnd Make() {
        return [this](const std::string&) {
            int sv[2] = {-1, -1};
            SimModemLink link;
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return link;
            // The lock covers the list against Last and CloseAll, which the test calls on its own
            // thread while a modem may be asking for a new link.
            std::lock_guard lock(m_mutex);
            m_fds.push_back(sv[1]);
            link.fd = sv[0];
            return link;
        };
    }
    // The result is the far end of the newest call, or -1 before the first call and after
    // CloseAll. The descriptor stays owned by this class, so callers read and write it but do not
    // close it.
    int Last() {
        std::lock_guard lock(m_mutex);
        return m_fds.empty() ? -1 : m_fds.back();
    }
    // Clearing the list under the same lock means that a later call, including the one in the
    // destructor, does not close the same numbers again after the system has given them to
    // something else.
    void CloseAll() {
        std::lock_guard lock(m_mutex);
        for (int fd : m_fds) ::close(fd);
        m_fds.clear();
    }

private:
    std::mutex m_mutex;
    std::vector<int> m_fds;
};

// The length comes from strlen, so the terminator is left out and text with a zero byte inside
// would be cut there.
std::vector<uint8_t> Bytes(const char* text) { return {text, text + std::strlen(text)}; }

// The time-outs, the device list and the message callback are static on CKyrComModem and so are
// shared by the whole process. SetUp gives every test the same starting values, and a test that
// needs a modem names its device afterwards.
class ModemChannel : public ::testing::Test {
protected:
    void SetUp() override {
        CKyrComModem::SetDiscoveryTimeout(300);
        // NewModem gives the simulated modem the same 30 ms, so change the two values together.
        CKyrComModem::SetEscapeGuardTime(30);
        CKyrComModem::SetDropSettleTime(0);
        CKyrComModem::SetModemDevices({});
    }
    // This runs while `ch` and `modem` still exist, since the fixture's members are destroyed only
    // later. The callback is static and would otherwise remain set for the next test.
    void TearDown() override {
        CKyrComModem::SetModemDevices({});
        CKyrComModem::SetLineMessageCallback(nullptr);
    }

    // A function that returns a value cannot use the ASSERT macros, so a failure is recorded with
    // EXPECT and the pointer comes back null.
    std::unique_ptr<SimModem> NewModem() {
        std::string error;
        auto m = SimModem::Open(ends.Make(), &error);
        EXPECT_TRUE(m) << error;
        if (m) m->SetGuardTimeMs(30);
        return m;
    }
    // Both limits are far above what a simulated call needs, so they only bound a failure. Tests
    // that are about time-outs set their own values on the channel.
    static std::unique_ptr<CKyrComModem> NewChannel() {
        auto c = std::make_unique<CKyrComModem>();
        c->SetCallTimeout(3000);
        c->SetDropTimeout(3000);
        return c;
    }
    // A modem named as the only device, and a channel whose line is open on it.
    void OpenOne() {
        // The order matters: the modem must be answering before its path is named, and the path
        // must be named before discovery is asked for the count. The function returns void because
        // ASSERT leaves it with a plain return.
        modem = NewModem();
        ASSERT_TRUE(modem);
        CKyrComModem::SetModemDevices({modem->DevicePath()});
        ch = NewChannel();
        ASSERT_EQ(CKyrComModem::GetNumModems(), 1u);
        ASSERT_EQ(ch->OpenLine(0), 1) << ch->ErrorText();
    }
    // Lines are compared whole, so looking for "ATZ" does not match a longer command that merely
    // begins with it.
    static bool Contains(const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    // Members are destroyed in reverse order: the channel first, then the modem it talks to, and
    // last the far ends whose address the modem's link function holds.
    FarEnds ends;
    std::unique_ptr<SimModem> modem;
    std::unique_ptr<CKyrComModem> ch;
};

// ------------------------------------------------------------ discovery

TEST_F(ModemChannel, NoModemNamedMeansNoModems) {
    // The object is needed although there is no modem: the message thread lives with the
    // registered objects, and the last check expects it to run even when discovery found nothing.
    CKyrComModem m;
    EXPECT_EQ(CKyrComModem::GetNumModems(), 0u);
    EXPECT_EQ(CKyrComModem::GetClassError(), KYR_ERROR_NO_MODEMS);
    EXPECT_EQ(CKyrComModem::GetModemName(0), "");
    EXPECT_EQ(m.OpenLine(0), 0);
    EXPECT_EQ(m.GetConnectionState(), CKyrComModem::IDLE);
    EXPECT_EQ(m.Select("x"), 0);
    // All bits set is the index that stands for no selection, and the failed Select just before
    // leaves it that way.
    EXPECT_EQ(m.GetSelectedIndex(), 0xFFFFFFFFu);
    EXPECT_TRUE(CKyrComModem::LibMessageThreadRunning());
}

TEST_F(ModemChannel, DiscoveryKeepsOnlyDevicesThatAnswer) {
    // Six devices are named and four must drop out: the silent terminal, /dev/null, the muted
    // modem and a path that does not exist. The two left keep the order of the list, so `nameless`
    // gets index 0 and `named` index 1.
    chantest::PtyPair silent;  // a terminal nobody answers on
    ASSERT_TRUE(silent.ok());
    auto mute = NewModem();
    mute->SetAnswering(false);
    auto nameless = NewModem();
    nameless->SetIdentification("");
    auto named = NewModem();
    CKyrComModem::SetModemDevices({silent.slavePath, "/dev/null", mute->DevicePath(), "no-such-device",
                                   nameless->DevicePath(), named->DevicePath()});
    CKyrComModem m;
    ASSERT_EQ(CKyrComModem::GetNumModems(), 2u);
    EXPECT_EQ(CKyrComModem::GetClassError(), KYR_ERROR_NONE);
    // Named by the identification where there is one, else by the device.
    EXPECT_EQ(CKyrComModem::GetModemName(0), nameless->DevicePath());
    EXPECT_EQ(CKyrComModem::GetModemName(1), SimModem::kDefaultIdentification);
    EXPECT_EQ(CKyrComModem::GetModemDevice(1), named->DevicePath());
    EXPECT_EQ(m.GetName(), nameless->DevicePath());  // the first one is selected
    EXPECT_EQ(m.Select(SimModem::kDefaultIdentification), 1);
    EXPECT_EQ(m.GetSelectedIndex(), 1u);
    EXPECT_EQ(m.GetName(), SimModem::kDefaultIdentification);
    EXPECT_EQ(m.Select("RDRACCESS"), 0);  // whole names only
    // A Select that finds no match returns 0 and keeps the earlier selection, here index 1.
    EXPECT_EQ(m.GetSelectedIndex(), 1u);
    // Without an argument OpenLine takes the selected modem. The reset command in the log of
    // `named`, and its absence from the log of `nameless`, shows which device was really opened.
    EXPECT_EQ(m.OpenLine(), 1) << m.ErrorText();
    EXPECT_TRUE(Contains(named->GetCommandLines(), "ATZ"));
    EXPECT_FALSE(Contains(nameless->GetCommandLines(), "ATZ"));
}

TEST_F(ModemChannel, TooManyModemsOnlyWhenOneMoreIsFoundThanFits) {
    // The two counts sit on either side of the limit: a full list is no error, and one more is. In
    // both cases the number reported stays at dwMaxModems.
    for (const uint32_t count : {CKyrComModem::dwMaxModems, CKyrComModem::dwMaxModems + 1}) {
        SCOPED_TRACE(count);
        std::vector<std::unique_ptr<SimModem>> modems;
        std::vector<std::string> devices;
        for (uint32_t i = 0; i < count; ++i) {
            modems.push_back(NewModem());
            devices.push_back(modems.back()->DevicePath());
        }
        CKyrComModem::SetModemDevices(devices);
        // Declared after `modems`, so it is destroyed first in each round and the next round
        // starts discovery with no object left over.
        CKyrComModem m;
        EXPECT_EQ(CKyrComModem::GetNumModems(), CKyrComModem::dwMaxModems);
        EXPECT_EQ(CKyrComModem::GetClassError(),
                  count > CKyrComModem::dwMaxModems ? KYR_ERROR_TOO_MANY_MODEMS : KYR_ERROR_NONE);
        // The last index is opened to show that the error does not make the modems that did fit
        // unusable.
        EXPECT_EQ(m.OpenLine(CKyrComModem::dwMaxModems - 1), 1) << m.ErrorText();
    }
}

// ------------------------------------------------------------ line and call

TEST_F(ModemChannel, OpenDialTransferHangUpAndClose) {
    OpenOne();
    EXPECT_EQ(ch->GetConnectionState(), CKyrComModem::OPEN);
    EXPECT_EQ(ch->GetConnectionType(), MODEM);
    EXPECT_EQ(ch->IsConnected(), 0);
    // The log is copied once, after OpenLine has returned, so both commands looked for below must
    // have been sent by then.
    const auto reset = modem->GetCommandLines();
    EXPECT_TRUE(Contains(reset, "ATZ"));
    // In the usual AT command set this turns echo off, asks for result codes in words, makes
    // carrier detect follow the real carrier and makes the modem hang up when DTR falls.
    EXPECT_TRUE(Contains(reset, "ATE0V1&C1&D2"));

    ASSERT_EQ(ch->MakeCall("555 0100"), 1) << ch->ErrorText();
    EXPECT_EQ(ch->GetConnectionState(), CKyrComModem::CONNECTED);
    EXPECT_EQ(ch->IsConnected(), 1);
    EXPECT_EQ(ch->GetName(), modem->DevicePath());  // the port of the call
    EXPECT_EQ(ch->HandleIsInvalid(), 0);
    // The number goes out exactly as it was given, with its space.
    EXPECT_TRUE(Contains(modem->GetCommandLines(), "ATD555 0100"));

    const int far = ends.Last();
    ASSERT_GE(far, 0);
    // CR and LF are sent in both directions because a terminal that is not in raw mode would
    // translate them. Six bytes must arrive as the same six bytes.
    ch->TxBuf(Bytes("ping\r\n"));
    EXPECT_EQ(ReadN(far, 6), Bytes("ping\r\n"));
    ASSERT_TRUE(WriteAll(far, Bytes("\r\npong")));
    uint8_t in[6] = {};
    ASSERT_EQ(ch->RxBuf(in, 6), 1) << ch->ErrorText();
    // The return value alone does not prove that data came: a read that times out can also return
    // 1, with a receive count of 0, as the carrier test further down relies on.
    ASSERT_EQ(ch->LibGetRxCount(), 6u);
    EXPECT_EQ(std::vector<uint8_t>(in, in + 6), Bytes("\r\npong"));

    EXPECT_EQ(ch->DropCall(), 1) << ch->ErrorText();
    EXPECT_EQ(ch->GetConnectionState(), CKyrComModem::OPEN);
    EXPECT_EQ(ch->HandleIsInvalid(), 1);
    EXPECT_FALSE(modem->IsOnline());
    EXPECT_EQ(modem->GetHangupCount(), 1u);
    EXPECT_TRUE(Contains(modem->GetCommandLines(), "ATH"));
    // After the hang-up the channel has no handle, so a write returns 0 and records the error
    // instead of reaching the modem, which is back in command mode.
    EXPECT_EQ(ch->TxBuf(in, 1), 0);
    EXPECT_EQ(ch->GetError(), KYR_ERROR_NOT_CONNECTED);

    EXPECT_EQ(ch->CloseLine(), 1) << ch->ErrorText();
    EXPECT_EQ(ch->GetConnectionState(), CKyrComModem::IDLE);
    // The line is already idle, so a second close has nothing to do and returns 0.
    EXPECT_EQ(ch->CloseLine(), 0);
}

TEST_F(ModemChannel, CallsThatDoNotConnectEndAsTheirResultCodeSays) {
    struct Case {
        SimCallResult result;
        CKyrComModem::STATE after;
        int32_t code;
    };
    const Case cases[] = {
        {SimCallResult::Busy, CKyrComModem::CALLING, KYR_MODEM_BUSY},
        {SimCallResult::NoAnswer, CKyrComModem::OPEN, KYR_MODEM_NO_ANSWER},
        {SimCallResult::NoDialtone, CKyrComModem::OPEN, KYR_MODEM_NO_DIALTONE},
        {SimCallResult::Error, CKyrComModem::OPEN, KYR_MODEM_ERROR_REPLY},
    };
    OpenOne();
    // All cases share one open line, so each round also depends on the one before having left that
    // line usable.
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.result));
        SimModemOutcome o;
        o.result = c.result;
        o.delayMs = 20;
        // Outcomes belong to a number. "5550001" gets the failure of this round, while "5550002"
        // has none set and connects, which is why it serves as the check dial.
        modem->SetOutcome("5550001", o);
        EXPECT_EQ(ch->MakeCall("5550001"), 0);
        // The general error is the same for all four results. Only GetErrorCode tells them apart,
        // and it returns an unsigned value, hence the cast of the expected code.
        EXPECT_EQ(ch->GetError(), KYR_ERROR_NOT_CONNECTED);
        EXPECT_EQ(ch->GetErrorCode(), static_cast<uint32_t>(c.code));
        EXPECT_EQ(ch->GetConnectionState(), c.after);
        EXPECT_EQ(ch->IsConnected(), 0);
        // A busy call is released by DropCall; the others already are.
        EXPECT_EQ(ch->DropCall(), c.after == CKyrComModem::CALLING ? 1 : 0) << ch->ErrorText();
        EXPECT_EQ(ch->GetConnectionState(), CKyrComModem::OPEN);
        // The line serves the next dial.
        ASSERT_EQ(ch->MakeCall("5550002"), 1) << ch->ErrorText();
        ASSERT_EQ(ch->DropCall(), 1) << ch->ErrorText();
    }
    EXPECT_EQ(ch->CloseLine(), 1);
}

TEST_F(ModemChannel, DialStringsThatAreNotNumbersAreRefusedAndNothingIsSent) {
    OpenOne();
    // Opening the line has already sent commands, so the count is taken after it and compared for
    // equality at the end.
    const size_t before = modem->GetCommandLines().size();
    // A CR or LF inside the number would end the dial command and start another. The 65 digits are
    // each allowed, so their length alone gets them refused. The zero byte needs the explicit
    // length 4 to stay in the string, and the split literals stop the escapes before them from
    // swallowing the digits that follow.
    const std::string refused[] = {
        "",          "5550100;",     "555\rATH", "555\nATZ",        "ATDT5550100",
        "555&F",     "555%",         "5550100\r", std::string(65, '5'), std::string("55\0" "5", 4),
        "555\x7F",   "\xFF" "555",
    };
    for (const std::string& number : refused) {
        SCOPED_TRACE(number);
        EXPECT_FALSE(CKyrComModem::LibIsDialable(number));
        EXPECT_EQ(ch->MakeCall(number), 0);
        EXPECT_EQ(ch->GetError(), KYR_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(ch->GetConnectionState(), CKyrComModem::OPEN);
    }
    // Give the modem a moment: a command that went out would be in its log.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(modem->GetCommandLines().size(), before);

    // T is accepted here, so "ATDT5550100" above is refused for its other letters.
    EXPECT_TRUE(CKyrComModem::LibIsDialable("+1 (555) 123-4567,,*#W!@$Pp.Tt"));
    // The limit itself is still allowed, and the log must show the whole number, not a shortened
    // one.
    const std::string longest(CKyrComModem::kMaxDialLength, '7');
    ASSERT_EQ(ch->MakeCall(longest), 1) << ch->ErrorText();
    EXPECT_TRUE(Contains(modem->GetCommandLines(), "ATD" + longest));
    EXPECT_EQ(ch->DropCall(), 1);
}

TEST_F(ModemChannel, CallsInTheWrongStateDoNothing) {
    modem = NewModem();
    CKyrComModem::SetModemDevices({modem->DevicePath()});
    ch = NewChannel();
    // Discovery has already talked to the modem by now, so its commands are part of the baseline.
    const size_t discovered = modem->GetCommandLines().size();
    // Line not open.
    EXPECT_EQ(ch->MakeCall("5550100"), 0);
    EXPECT_EQ(ch->GetError(), KYR_ERROR_WRONG_STATE);
    EXPECT_EQ(ch->DropCall(), 0);
    EXPECT_EQ(ch->CloseLine(), 0);
    EXPECT_EQ(modem->GetCommandLines().size(), discovered);

    ASSERT_EQ(ch->OpenLine(), 1) << ch->ErrorText();
    EXPECT_EQ(ch->OpenLine(), 0);
    EXPECT_EQ(ch->DropCall(), 0);
    // DropCall with no call to drop returns 0 but records no error, unlike MakeCall in the wrong
    // state, which sets KYR_ERROR_WRONG_STATE.
    EXPECT_EQ(ch->GetError(), KYR_ERROR_NONE);
    EXPECT_EQ(ch->GetConnectionState(), CKyrComModem::OPEN);

    ASSERT_EQ(ch->MakeCall("5550100"), 1) << ch->ErrorText();
    // The count is taken again once the call is up, as opening and dialling added commands. From
    // here until the hang-up it must not grow.
    const size_t connected = modem->GetCommandLines().size();
    EXPECT_EQ(ch->MakeCall("5550100"), 0);
    EXPECT_EQ(ch->GetError(), KYR_ERROR_WRONG_STATE);
    EXPECT_EQ(ch->CloseLine(), 0);
    EXPECT_EQ(ch->OpenLine(), 0);
    EXPECT_EQ(ch->GetConnectionState(), CKyrComModem::CONNECTED);
    EXPECT_EQ(modem->GetCommandLines().size(), connected);
    EXPECT_EQ(ch->DropCall(), 1);
}

TEST_F(ModemChannel, DialAndHangUpAreBoundedByTheirTimeOuts) {
    OpenOne();
    SimModemOutcome slow;
    // The modem would answer after 20 s and the channel waits 200 ms, so the dial always gives up
    // first.
    slow.delayMs = 20000;
    modem->SetOutcome("5550009", slow);
    ch->SetCallTimeout(200);
    EXPECT_EQ(ch->MakeCall("5550009"), 0);
    EXPECT_EQ(ch->GetError(), KYR_ERROR_CALLTIMEOUT);
    // A dial that times out does not release its call. The state stays CALLING until DropCall
    // returns the line to OPEN.
    EXPECT_EQ(ch->GetConnectionState(), CKyrComModem::CALLING);
    // The dial in progress is abandoned.
    EXPECT_EQ(ch->DropCall(), 1) << ch->ErrorText();
    EXPECT_EQ(ch->GetConnectionState(), CKyrComModem::OPEN);
    EXPECT_FALSE(modem->IsOnline());

    // A call that connects after its dial gave up is no connection of the
    // channel (it has no handle for it); DropCall hangs it up.
    SimModemOutcome late;
    // The channel gives up at 200 ms and the modem connects at about 400 ms, so the connection
    // arrives when no dial is waiting for it any more.
    late.delayMs = 400;
    modem->SetOutcome("5550008", late);
    EXPECT_EQ(ch->MakeCall("5550008"), 0);
    EXPECT_EQ(ch->GetError(), KYR_ERROR_CALLTIMEOUT);
    ASSERT_TRUE(WaitFor([&] { return modem->IsOnline(); }));
    // The pause gives the late result time to reach the channel. Without it the state could be
    // read before a wrong change to CONNECTED had happened.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ch->GetConnectionState(), CKyrComModem::CALLING);
    EXPECT_EQ(ch->IsConnected(), 0);
    EXPECT_EQ(ch->DropCall(), 1) << ch->ErrorText();
    EXPECT_EQ(ch->GetConnectionState(), CKyrComModem::OPEN);
    EXPECT_FALSE(modem->IsOnline());

    ch->SetCallTimeout(3000);
    ASSERT_EQ(ch->MakeCall("5550100"), 1) << ch->ErrorText();
    // A modem that no longer answers: the hang-up fails within its time-out
    // and the call is released all the same.
    modem->SetAnswering(false);
    ch->SetDropTimeout(300);
    EXPECT_EQ(ch->DropCall(), 0);
    EXPECT_TRUE(ch->GetError() == KYR_ERROR_DROPTIMEOUT || ch->GetError() == KYR_ERROR_TAPI) << ch->ErrorText();
    EXPECT_EQ(ch->GetConnectionState(), CKyrComModem::OPEN);
    EXPECT_EQ(ch->HandleIsInvalid(), 1);
    EXPECT_EQ(ch->CloseLine(), 1);
}

TEST_F(ModemChannel, CarrierLostEndsTheTransferThenTheCallIsReleased) {
    struct Case {
        const char* name;
        uint64_t afterBytes;
        uint32_t afterMs;
    };
    // Each case uses one of the two triggers and leaves the other at 0. In the first, 16 bytes are
    // written and the carrier goes after 8, so 8 must be read; in the second nothing is written,
    // so 0 must be read. That is why `afterBytes` also serves as the expected count.
    const Case cases[] = {{"after bytes", 8, 0}, {"after time", 0, 100}};
    OpenOne();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimModemOutcome o;
        o.dropAfterBytes = c.afterBytes;
        o.dropAfterMs = c.afterMs;
        modem->SetOutcome("5550066", o);
        ASSERT_EQ(ch->MakeCall("5550066"), 1) << ch->ErrorText();
        // Far longer than the 100 ms of the second case, so the read ends through the lost carrier
        // and not through its own time-out.
        ASSERT_EQ(ch->SetRxTimeout(5000), 1);
        if (c.afterBytes != 0) {
            ASSERT_TRUE(WriteAll(ends.Last(), Bytes("0123456789ABCDEF")));
        }
        // Byte by byte as the reply scanners read: the data that got through,
        // then the end of the call, never a hang.
        int32_t rc = 1;
        int got = 0;
        // A result of 1 with a count of 1 is a byte, 1 with a count of 0 is a time-out, and 0 is
        // the end of the call. The first case takes nine reads, eight bytes and the end; the limit
        // of 64 only stops a loop that never ends.
        for (int i = 0; i < 64 && rc == 1; ++i) {
            uint8_t b = 0;
            rc = ch->RxByte(b);
            if (rc == 1 && ch->LibGetRxCount() == 1) ++got;
            if (rc == 1 && ch->LibGetRxCount() == 0) break;  // receive time-out
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(ch->GetError(), KYR_ERROR_NOT_CONNECTED) << ch->ErrorText();
        EXPECT_EQ(got, static_cast<int>(c.afterBytes));
        EXPECT_EQ(ch->GetConnectionState(), CKyrComModem::DISCONNECTED);
        EXPECT_EQ(ch->IsConnected(), 0);
        EXPECT_EQ(ch->TxBuf(reinterpret_cast<const uint8_t*>("x"), 1), 0);
        EXPECT_EQ(ch->GetError(), KYR_ERROR_NOT_CONNECTED);
        // A call that lost its carrier still occupies the line, so the line cannot be closed until
        // DropCall has released the call.
        EXPECT_EQ(ch->CloseLine(), 0);

        EXPECT_EQ(ch->DropCall(), 1) << ch->ErrorText();
        EXPECT_EQ(ch->GetConnectionState(), CKyrComModem::OPEN);
        EXPECT_EQ(ch->HandleIsInvalid(), 1);
    }
    ASSERT_EQ(ch->MakeCall("5550100"), 1) << ch->ErrorText();
    EXPECT_EQ(ch->DropCall(), 1);
    EXPECT_EQ(ch->CloseLine(), 1);
}

// ------------------------------------------------------------ disposal

TEST_F(ModemChannel, DisposalEndsEveryStateAndLeavesNothingBehind) {
    const CKyrComModem::STATE states[] = {CKyrComModem::IDLE,      CKyrComModem::OPEN,
                                          CKyrComModem::CALLING,   CKyrComModem::CONNECTED,
                                          CKyrComModem::DISCONNECTED, CKyrComModem::DROPPING};
    modem = NewModem();
    ASSERT_TRUE(modem);
    SimModemOutcome slow;
    slow.delayMs = 20000;
    modem->SetOutcome("5550009", slow);
    CKyrComModem::SetModemDevices({modem->DevicePath()});
    // Taken while the modem runs but before any channel exists, so the modem's own descriptors and
    // threads are in the baseline and only what a channel adds can make a difference.
    const std::vector<std::string> fds = chantest::ChannelKindFds();
    const int threads = ThreadCount();
    for (const CKyrComModem::STATE target : states) {
        SCOPED_TRACE(static_cast<int>(target));
        modem->SetAnswering(true);
        ch = NewChannel();
        // CALLING and DROPPING exist only while a call blocks, so a second thread makes that call
        // and the test thread disposes of the channel under it.
        std::thread helper;
        if (target != CKyrComModem::IDLE) {
            ASSERT_EQ(ch->OpenLine(0), 1) << ch->ErrorText();
        }
        if (target == CKyrComModem::CALLING) {
            ch->SetCallTimeout(20000);
            helper = std::thread([&] { EXPECT_EQ(ch->MakeCall("5550009"), 0); });
        }
        // This depends on the numeric order of STATE: DISCONNECTED and DROPPING are also reached
        // from a connected call and must pass the comparison. CALLING is left out because the
        // helper is already dialling.
        if (target >= CKyrComModem::CONNECTED && target != CKyrComModem::CALLING) {
            ASSERT_EQ(ch->MakeCall("5550100"), 1) << ch->ErrorText();
        }
        if (target == CKyrComModem::DISCONNECTED) {
            modem->DropCarrier();
            ASSERT_TRUE(WaitFor([&] { return !modem->IsOnline(); }));
            // The read is what meets the lost carrier on the channel's side; it must end with 0
            // before its 2000 ms are over.
            uint8_t b = 0;
            ch->SetRxTimeout(2000);
            EXPECT_EQ(ch->RxByte(b), 0);
        }
        if (target == CKyrComModem::DROPPING) {
            // A muted modem never confirms the hang-up, and with 20 s allowed the channel stays in
            // DROPPING until it is disposed of.
            modem->SetAnswering(false);
            ch->SetDropTimeout(20000);
            helper = std::thread([&] { EXPECT_EQ(ch->DropCall(), 0); });
        }
        ASSERT_TRUE(WaitFor([&] { return ch->GetConnectionState() == target; }));
        if (helper.joinable()) {
            // The state can change before the helper really blocks. Waiting for StillWaiting makes
            // sure that Dispose meets a call that is already waiting.
            ASSERT_TRUE(WaitFor([&] { return ch->StillWaiting() == 1; }));
        }

        // Dispose has to come before the join, because it is what ends the blocked call; otherwise
        // the join would last for the helper's 20 s. The object itself is destroyed only after the
        // join, since the helper still uses it.
        ch->Dispose();
        if (helper.joinable()) helper.join();
        EXPECT_EQ(ch->GetConnectionState(), CKyrComModem::IDLE);
        EXPECT_EQ(ch->HandleIsInvalid(), 1);
        ch.reset();
        EXPECT_FALSE(CKyrComModem::LibMessageThreadRunning());
        EXPECT_EQ(modem_service::OpenLineCount(), 0u);
        ends.CloseAll();
        // Threads and descriptors may take a moment to disappear, so the baseline is waited for.
        // The descriptors are compared as a list, so one that was swapped for another would show
        // as well.
        EXPECT_TRUE(WaitFor([&] { return chantest::ChannelKindFds() == fds && ThreadCount() == threads; }))
            << ThreadCount() << " threads (" << threads << " before); " << chantest::ChannelKindFds().size()
            << " terminal, socket and event descriptors (" << fds.size() << " before); open now: "
            << chantest::OpenFdNames();
    }
}

TEST_F(ModemChannel, NothingOutlivesTheLastObjectAndALaterOneStartsAgain) {
    modem = NewModem();
    ASSERT_TRUE(modem);
    CKyrComModem::SetModemDevices({modem->DevicePath()});
    const int fds = OpenFdCount();
    const int threads = ThreadCount();
    // The second round shows that everything starts again after the first has shut it down
    // completely.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto first = NewChannel();
        auto second = NewChannel();
        EXPECT_TRUE(CKyrComModem::LibMessageThreadRunning());
        EXPECT_EQ(CKyrComModem::GetNumModems(), 1u);
        EXPECT_EQ(CKyrComModem::GetApplicationName(), "Tarnwick.RdrAccess");
        ASSERT_EQ(first->OpenLine(0), 1) << first->ErrorText();
        ASSERT_EQ(first->MakeCall("5550100"), 1) << first->ErrorText();
        first->TxBuf(Bytes("x"));
        EXPECT_EQ(ReadN(ends.Last(), 1), Bytes("x"));
        first.reset();  // connected: hung up and closed by the disposal
        EXPECT_TRUE(CKyrComModem::LibMessageThreadRunning());  // `second` still lives
        // The modem is the same in both rounds and its count adds up, so 1 is expected in the
        // first round and 2 in the second.
        EXPECT_EQ(modem->GetHangupCount(), static_cast<uint64_t>(round + 1));
        second.reset();
        EXPECT_FALSE(CKyrComModem::LibMessageThreadRunning());
        EXPECT_EQ(CKyrComModem::GetInstanceCount(), 0);
        // The discovered modems go with the last object, although the device list is still set;
        // the next round finds the modem anew.
        EXPECT_EQ(CKyrComModem::GetNumModems(), 0u);
        ends.CloseAll();
        EXPECT_TRUE(WaitFor([&] { return OpenFdCount() == fds && ThreadCount() == threads; }))
            << OpenFdCount() << " descriptors, " << ThreadCount() << " threads";
    }
    // Made when no other object is left, so the name given here replaces the default seen in the
    // rounds above.
    CKyrComModem named("Site Console");
    EXPECT_EQ(CKyrComModem::GetApplicationName(), "Site Console");
}

// ------------------------------------------------------------ registry and messages

TEST_F(ModemChannel, RegistryHoldsAHundredObjects) {
    std::vector<std::unique_ptr<CKyrComModem>> all;
    // Marks the slots already handed out, so that two objects with the same index are caught, not
    // just an index out of range.
    std::vector<bool> taken(CKyrComModem::maxModemInstances, false);
    for (int i = 0; i < CKyrComModem::maxModemInstances; ++i) {
        all.push_back(std::make_unique<CKyrComModem>());
        const int32_t slot = all.back()->GetRegistryIndex();
        ASSERT_GE(slot, 0);
        ASSERT_LT(slot, CKyrComModem::maxModemInstances);
        EXPECT_FALSE(taken[static_cast<size_t>(slot)]);
        taken[static_cast<size_t>(slot)] = true;
    }
    EXPECT_EQ(CKyrComModem::GetInstanceCount(), CKyrComModem::maxModemInstances);

    // With every slot taken the constructor still succeeds, but the object gets index -1 and is
    // not counted. The failure appears only when a line is opened.
    CKyrComModem extra;
    EXPECT_EQ(extra.GetRegistryIndex(), -1);
    EXPECT_EQ(CKyrComModem::GetInstanceCount(), CKyrComModem::maxModemInstances);
    EXPECT_EQ(extra.OpenLine(), 0);
    EXPECT_EQ(extra.GetError(), KYR_ERROR_TAPI);
    EXPECT_EQ(extra.GetErrorCode(), static_cast<uint32_t>(KYR_MODEM_NOT_REGISTERED));

    // A freed slot is taken again.
    const int32_t freed = all[37]->GetRegistryIndex();
    // All other slots are held, so the one just freed is the only one the new object can get.
    all[37].reset();
    EXPECT_EQ(CKyrComModem::GetInstanceCount(), CKyrComModem::maxModemInstances - 1);
    all[37] = std::make_unique<CKyrComModem>();
    EXPECT_EQ(all[37]->GetRegistryIndex(), freed);

    all.clear();
    EXPECT_EQ(CKyrComModem::GetInstanceCount(), 0);
    // The unregistered object does not keep the message thread.
    EXPECT_FALSE(CKyrComModem::LibMessageThreadRunning());
}

TEST_F(ModemChannel, MessagesForNobodyOrForOtherRequestsChangeNothing) {
    // Atomic because the hook counts on the thread that delivers the messages while the test reads
    // the values on its own.
    std::atomic<int> seen{0};
    std::atomic<int> connectedSeen{0};
    CKyrComModem::SetLineMessageCallback([&](const KYR_LINE_MESSAGE* m) {
        ++seen;
        if (m->dwMessageID == KYR_LINE_CALLSTATE && m->dwParam1 == KYR_LINECALLSTATE_CONNECTED) ++connectedSeen;
        // The hook throws on each message, after counting it, so the whole test also shows that a
        // failing hook stops neither calls nor later messages.
        throw std::runtime_error("the host's hook fails");
    });
    OpenOne();
    ASSERT_EQ(ch->MakeCall("5550100"), 1) << ch->ErrorText();
    EXPECT_GT(seen.load(), 0);
    EXPECT_EQ(connectedSeen.load(), 1);

    const int32_t slot = ch->GetRegistryIndex();
    // Only one object is registered, so any other slot is empty. The last one is used unless the
    // channel itself sits there, in which case slot 0 is.
    const int32_t empty = slot == CKyrComModem::maxModemInstances - 1 ? 0 : CKyrComModem::maxModemInstances - 1;
    // The third field is the slot and the fourth the call state or request number. The first four
    // rows name slots outside the registry, just past each end and at the limits of the integer;
    // the later rows name a real or empty slot but do not fit the current call.
    const KYR_LINE_MESSAGE messages[] = {
        {0, KYR_LINE_CALLSTATE, -1, KYR_LINECALLSTATE_IDLE, 0, 0},
        {0, KYR_LINE_CALLSTATE, CKyrComModem::maxModemInstances, KYR_LINECALLSTATE_IDLE, 0, 0},
        {0, KYR_LINE_CALLSTATE, INT32_MAX, KYR_LINECALLSTATE_IDLE, 0, 0},
        {0, KYR_LINE_CALLSTATE, INT32_MIN, KYR_LINECALLSTATE_IDLE, 0, 0},
        {0, KYR_LINE_CALLSTATE, empty, KYR_LINECALLSTATE_DISCONNECTED, 0, 0},
        {0, 77, slot, KYR_LINECALLSTATE_DISCONNECTED, 0, 0},                      // unknown message
        {0, KYR_LINE_REPLY, slot, 0x7FFFFFF0u, KYR_MODEM_NO_RESPONSE, 0},         // another request
        {0xFFFFFFF0u, KYR_LINE_CALLSTATE, slot, KYR_LINECALLSTATE_DISCONNECTED, 0, 0},  // another call
        {0, KYR_LINE_CALLSTATE, slot, KYR_LINECALLSTATE_IDLE, 0, 0},              // no call
        {0, KYR_LINE_CALLSTATE, slot, 0x12345678u, 0, 0},                         // unknown state
    };
    // Read before posting, because the dial has already been counted. The wait then needs ten
    // more, one for each row, and uses "at least" so that other messages in between do no harm.
    const int before = seen.load();
    for (const KYR_LINE_MESSAGE& m : messages) modem_service::LibPostMessage(m);
    ASSERT_TRUE(WaitFor([&] { return seen.load() >= before + static_cast<int>(std::size(messages)); }));
    EXPECT_EQ(ch->GetConnectionState(), CKyrComModem::CONNECTED);

    // The thread still serves: data, hang-up and a new call go through.
    ch->TxBuf(Bytes("y"));
    EXPECT_EQ(ReadN(ends.Last(), 1), Bytes("y"));
    EXPECT_EQ(ch->DropCall(), 1) << ch->ErrorText();
    // A new dial after the hang-up shows that the stray messages left no false state behind on the
    // line either.
    ASSERT_EQ(ch->MakeCall("5550100"), 1) << ch->ErrorText();
    EXPECT_EQ(ch->DropCall(), 1) << ch->ErrorText();
}

}  // namespace
