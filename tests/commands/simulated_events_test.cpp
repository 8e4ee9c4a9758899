// Events injected into simulated readers reach a host as the records a real
// reader would log: verifications and denials with the user's ID, door and
// tamper events with the monitored inputs the status reports.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "commands/sim_host.h"
#include "rdraccess/user.h"

using namespace CmdTest;

namespace {

// Injects events into simulated hand readers and checks what a host then reads back over the line,
// as status flags and log records. The helpers split the work: Enroll writes a user straight into
// the simulated reader without any command, while NextRecord fetches a record with a real command.
// A user has to be enrolled before an event that counts as his can be injected. The later tests
// cover the text form of events and the player, which runs beside the test, so its progress is
// polled with WaitFor.
SimId Id(const char* text) {
    KYR_ID id;
    // EXPECT, because gtest's ASSERT macros need a function that returns void; after a failure the
    // ID is returned all the same.
    EXPECT_TRUE(id.SetID(text));
    return id.pBCD;
}

// The image comes from the library's own record codec, so the simulator stores the layout that
// codec writes. A failed ASSERT leaves only this helper, and the calling test goes on.
void Enroll(SimHandReader& r, const char* text) {
    KYR_USER_RECORD u;
    ASSERT_TRUE(u.pID.SetID(text));
    SimUserImage image{};
    CKyrUserRecord codec(&u);
    ASSERT_EQ(codec.ToBinary(image.data()), 1);
    ASSERT_TRUE(r.AddUser(image));
}

// The next record the host reads.
KYR_DATALOG NextRecord(CKyrHandReader& r) {
    KYR_DATALOG d;
    EXPECT_EQ(r.CmdGetDatalog(d), 1) << r.ErrorText();
    return d;
}

// Waits (bounded) until `done` holds.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    // The steady clock keeps the limit free of wall-clock changes. The condition is tested before
    // the deadline, so one that already holds succeeds even with a limit of zero.
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

TEST(SimulatedEvents, EachEventReachesTheHostAsItsRecordAndInputs) {
    SimHost host(Transport::Pair);
    RDR_ASSERT_HOST(host);
    Enroll(host.sim(1), "1234");
    struct Case {
        SimEvent event;
        KYR_DATALOG_FORMAT format;
        const char* operand;  // "" when the record names no user
        bool door;            // door_st afterwards
        bool tamper;          // tmpr_st afterwards
    };
    const Case cases[] = {
        {{SimEventKind::Verified, Id("1234"), KYR_DATA_IN}, KYR_DLF_IDENTITY_VERIFIED, "0000001234", false, false},
        {{SimEventKind::Denied, Id("1234")}, KYR_DLF_ACCESS_DENIED, "0000001234", false, false},
        {{SimEventKind::TimeZone, Id("1234")}, KYR_DLF_ACCESS_REFUSED_TZ, "0000001234", false, false},
        {{SimEventKind::Duress, Id("1234")}, KYR_DLF_DURESS_ALARM, "0000001234", false, false},
        {{SimEventKind::Unknown, Id("777")}, KYR_DLF_IDENTITY_UNKNOWN, "0000000777", false, false},
        {{SimEventKind::DoorForced}, KYR_DLF_DOOR_FORCED_OPEN, "", true, false},
        {{SimEventKind::DoorOpenTooLong}, KYR_DLF_DOOR_OPEN_TOO_LONG, "", true, false},
        {{SimEventKind::Tamper}, KYR_DLF_TAMPER_ACTIVATED, "", true, true},
        {{SimEventKind::RequestToExit}, KYR_DLF_REQ_EXIT_ACTIVATED, "", true, true},
    };
    CKyrHandReader& r = host.reader();
    for (const Case& c : cases) {
        SCOPED_TRACE(SimEventName(c.event.kind));
        ASSERT_TRUE(host.sim(1).InjectEvent(c.event));
        KYR_STATUS s;
        ASSERT_EQ(r.CmdGetStatus(&s), 1) << r.ErrorText();
        EXPECT_NE(s.dlog_rdy, 0);
        EXPECT_EQ(s.door_st != 0, c.door);
        EXPECT_EQ(s.tmpr_st != 0, c.tamper);
        const KYR_DATALOG d = NextRecord(r);
        EXPECT_EQ(d.format, c.format);
        EXPECT_EQ(d.address, 1);
        EXPECT_EQ(d.pOperand.IsValid() ? d.pOperand.GetID() : std::string(), c.operand);
        if (c.format == KYR_DLF_IDENTITY_VERIFIED) {
            EXPECT_EQ(d.taCode, KYR_DATA_IN);
        }
    }
    // Closing the door logs nothing and clears the input.
    ASSERT_TRUE(host.sim(1).InjectEvent({SimEventKind::DoorClosed}));
    KYR_STATUS s;
    ASSERT_EQ(r.CmdGetStatus(&s), 1);
    EXPECT_EQ(s.door_st, 0);
    EXPECT_EQ(s.dlog_rdy, 0);
}

TEST(SimulatedEvents, UserEventsNeedTheRightEnrolment) {
    SimHost host(Transport::Pair);
    RDR_ASSERT_HOST(host);
    SimHandReader& sim = host.sim(1);
    EXPECT_FALSE(sim.PunchRandomUser());  // nobody enrolled
    for (SimEventKind k : {SimEventKind::Verified, SimEventKind::Denied, SimEventKind::TimeZone, SimEventKind::Duress}) {
        EXPECT_FALSE(sim.InjectEvent({k, Id("55")})) << SimEventName(k);
    }
    Enroll(sim, "55");
    EXPECT_FALSE(sim.InjectEvent({SimEventKind::Unknown, Id("55")}));
    EXPECT_EQ(sim.GetDatalog().size(), 0u);
    const auto punched = sim.PunchRandomUser();
    ASSERT_TRUE(punched);
    EXPECT_EQ(*punched, Id("55"));
    const KYR_DATALOG d = NextRecord(host.reader());
    EXPECT_EQ(d.format, KYR_DLF_IDENTITY_VERIFIED);
    EXPECT_EQ(d.pOperand.GetID(), "0000000055");
}

TEST(SimulatedEvents, EventsFileParsesAndRefusesBadLinesByNumber) {
    // The lines stand out of time order on purpose: 2.5, 0, 1.25 and 3 seconds come back as 0,
    // 1250, 2500 and 3000 ms. The code may be a word such as "in" or a plain number such as 7.
    const auto events = ParseSimEvents(
        "# seconds address event [id] [code]\n"
        "2.5 1 verified 1234 in\n"
        "\n"
        "0 2 door-forced   # the door first\n"
        "1.25 1 denied 99\n"
        "3 1 verified 1234 7\n");
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].atMs, 0u);  // in time order
    EXPECT_EQ(events[0].address, 2);
    EXPECT_EQ(events[0].event.kind, SimEventKind::DoorForced);
    EXPECT_EQ(events[1].atMs, 1250u);
    EXPECT_EQ(events[1].event.kind, SimEventKind::Denied);
    EXPECT_EQ(events[1].event.id, Id("99"));
    EXPECT_EQ(events[2].atMs, 2500u);
    EXPECT_EQ(events[2].event.taCode, KYR_DATA_IN);
    EXPECT_EQ(events[3].event.taCode, 7);

    const struct {
        const char* text;
        const char* reason;
    } bad[] = {
        {"1 1\n", "line 1: expected"},
        {"\nx 1 verified 1\n", "line 2: 'x' is not a time"},
        {"-1 1 tamper\n", "is not a time"},
        {"1.2345 1 tamper\n", "is not a time"},
        {"90000 1 tamper\n", "is not a time"},
        {"1 170 tamper\n", "not a reader address"},
        {"1 255 tamper\n", "not a reader address"},
        {"1 1 dance\n", "unknown event 'dance' (events: verified, denied"},
        {"1 1 verified\n", "'verified' needs a user ID"},
        {"1 1 verified 12345678901\n", "needs a user ID"},
        {"1 1 verified 12ab\n", "needs a user ID"},
        {"1 1 verified 1 sideways\n", "not a time-and-attendance code"},
        {"1 1 verified 1 256\n", "not a time-and-attendance code"},
        {"1 1 tamper 1234\n", "unexpected '1234'"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.text);
        try {
            static_cast<void>(ParseSimEvents(b.text));
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(b.reason), std::string::npos) << e.what();
        }
    }
}

TEST(SimulatedEvents, PlayerRunsTheScriptInOrderAndPunchesEnrolledUsers) {
    SimHost host(Transport::Pair, {1, 2});
    RDR_ASSERT_HOST(host);
    Enroll(host.sim(2), "42");
    {
        SimEventPlayer player(host.line, ParseSimEvents("0.05 1 tamper\n0 1 door-forced\n0.02 9 tamper\n"
                                                        "0.03 1 verified 42\n"));
        ASSERT_TRUE(WaitFor([&] { return player.ScriptDone(); }));
        EXPECT_EQ(player.GetPlayedCount(), 2u);
        EXPECT_EQ(player.GetRefusedCount(), 2u);  // no reader at 9; user 42 is not on reader 1
    }
    const auto log = host.sim(1).GetDatalog();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0][7], KYR_DLF_DOOR_FORCED_OPEN);
    EXPECT_EQ(log[1][7], KYR_DLF_TAMPER_ACTIVATED);

    // Punches reach the reader with users; reader 1 has none and gets none.
    SimEventPlayer punches(host.line, {}, 20);
    ASSERT_TRUE(WaitFor([&] { return host.sim(2).GetDatalog().size() >= 2; }));
    punches.Stop();
    const auto stopped = punches.GetPlayedCount();
    EXPECT_GE(stopped, 2u);
    EXPECT_EQ(host.sim(1).GetDatalog().size(), 2u);
    CKyrHandReader& r2 = host.reader(1);
    const KYR_DATALOG d = NextRecord(r2);
    EXPECT_EQ(d.format, KYR_DLF_IDENTITY_VERIFIED);
    EXPECT_EQ(d.pOperand.GetID(), "0000000042");
    punches.Stop();  // idempotent
    EXPECT_EQ(punches.GetPlayedCount(), stopped);
}
