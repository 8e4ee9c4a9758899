// Error paths, retries through injected faults, the exception switch, many
// host threads on one line, and a representative set of commands over a real
// pseudo-terminal and loopback TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "commands/sim_host.h"
#include "rdraccess/validators.h"

using namespace CmdTest;
using Clock = std::chrono::steady_clock;

namespace {

TEST(CommandErrors, ReaderAtAddress255IsNotConfiguredFromAnyThread) {
    SimHost host(Transport::Pair);
    ASSERT_TRUE(host.ok()) << host.error;
    CKyrHandReader& r = host.reader();
    r.SetAddress(KYR_SYSTEM_HOST_ADDRESS);
    // Switched on before the first call, so that a throw anywhere below would show.
    r.SetExceptions(1);  // a configuration failure returns 0, it does not throw
    EXPECT_EQ(r.CmdGetStatus(), 0);
    EXPECT_EQ(r.GetError(), KYR_ERROR_NOT_CONFIGURED);
    std::atomic<int> results{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            KYR_SETUP_DATA setup;
            if (r.CmdGetSetup(setup) == 0 && r.GetError() == KYR_ERROR_NOT_CONFIGURED) results.fetch_add(1);
        });
    }
    for (auto& t : threads) t.join();
    // Each thread checks the error right after its own call, so the count reaches 3 only if all of
    // them saw the same refusal.
    EXPECT_EQ(results.load(), 3);
    CKyrHandReader loose;  // no network at all
    EXPECT_EQ(loose.CmdGetStatus(), 0);
    EXPECT_EQ(loose.GetError(), KYR_ERROR_NOT_CONFIGURED);
    // No frame reached the line: the refusal comes before anything is sent.
    EXPECT_EQ(host.line.GetStats().frames, 0u);
}

TEST(CommandErrors, WrongResponseCodeFailsInOneAttempt) {
    SimHost host(Transport::Pair);
    ASSERT_TRUE(host.ok()) << host.error;
    host.line.InjectFault({SimFaultKind::WrongCode, 1, 0x36, -1});
    KYR_STATUS st;
    EXPECT_EQ(host.reader().CmdGetStatus(&st), 0);
    EXPECT_EQ(host.reader().GetError(), KYR_ERROR_WRONGTYPE);
    // The reader did carry out the command, once; it was the reply that failed. With more attempts
    // allowed such a reply is asked for again, as the retry test below shows.
    EXPECT_EQ(host.sim(1).GetTotalCommandCount(), 1u);
    // Without a record any well-formed reply is accepted.
    host.line.InjectFault({SimFaultKind::WrongCode, 1, 0x36, -1});
    EXPECT_EQ(host.reader().CmdGetStatus(), 1);
}

TEST(CommandErrors, ExceptionSwitchThrowsTheReadersError) {
    Restore<uint32_t> keep(CKyrGlobals::verifications);
    CKyrGlobals::verifications.store(CKyrGlobals::verifications.load() | KYR_VERIFY_MONTH);
    SimHost host(Transport::Pair, {1}, 100);
    ASSERT_TRUE(host.ok()) << host.error;
    CKyrHandReader& r = host.reader();
    KYR_SETUP_DATA bad;
    bad.readerAddress = 1;
    bad.pDlsOn.month = 14;
    // The same faults run with the switch off and then on, so both ways of reporting must give the
    // same error codes.
    for (int on : {0, 1}) {
        SCOPED_TRACE(on);
        r.SetExceptions(on);
        // One fault is enough for this round: the status command uses it up, and the bad setup
        // after it is refused by the month check, not by the line.
        host.line.InjectFault({SimFaultKind::Silence, 1, 0, -1});
        if (on) {
            try {
                static_cast<void>(r.CmdGetStatus());
                // Reached only when nothing was thrown. It records a failure without leaving the
                // test, so the checks below still run.
                ADD_FAILURE() << "no exception";
            } catch (const CKyrErrorException& e) {
                EXPECT_EQ(e.GetError(), KYR_ERROR_RXTIMEOUT);
            }
            EXPECT_THROW(static_cast<void>(r.CmdPutSetup(bad)), CKyrErrorException);
            EXPECT_EQ(r.GetDataError(), KYR_DATA_ERROR_MONTH);
        } else {
            EXPECT_EQ(r.CmdGetStatus(), 0);
            EXPECT_EQ(r.GetError(), KYR_ERROR_RXTIMEOUT);
            EXPECT_EQ(r.CmdPutSetup(bad), 0);
            EXPECT_EQ(r.GetError(), KYR_ERROR_VERIFY);
        }
        // The reader stays usable (its locks were released).
        EXPECT_EQ(r.CmdGetStatus(), 1);
        // A reply naming another user fails the get like any refused reply:
        // with the switch on it throws.
        KYR_USER_RECORD u;
        u.pID.SetID("5");
        // The user is stored before the fault is set, since the fault takes the next reply and
        // that has to be the one to the get.
        ASSERT_EQ(r.CmdPutUserRecord(u), 1);
        host.line.InjectFault({SimFaultKind::AlterByte, 1, 4, -1});
        if (on) {
            EXPECT_THROW(static_cast<void>(r.CmdGetUser("5", u)), CKyrErrorException);
        } else {
            EXPECT_EQ(r.CmdGetUser("5", u), 0);
        }
        // Outside both branches: the error can still be read from the reader after an exception.
        EXPECT_EQ(r.GetError(), KYR_ERROR_RESPONSE);
    }
}

TEST(CommandErrors, RetriesCarryCommandsThroughFaults) {
    Restore<int32_t> keep(CKyrGlobals::handleGarbage);
    SimHost host(Transport::Pair, {1}, 100);
    ASSERT_TRUE(host.ok()) << host.error;
    CKyrHandReader& r = host.reader();
    // A fault, its parameter and the error it causes. Silence and a cut reply both end in a
    // timeout, as the host waits for bytes that do not come; a bad check or a wrong code is found
    // in a reply that arrived whole.
    struct Case {
        const char* name;
        SimFaultKind kind;
        uint32_t value;
        KYR_ERROR alone;  // the error when the fault meets the only attempt
    };
    const Case cases[] = {
        {"silence", SimFaultKind::Silence, 0, KYR_ERROR_RXTIMEOUT},
        {"corrupted check", SimFaultKind::BadCheck, 0, KYR_ERROR_RESPONSE},
        {"reply cut in the payload", SimFaultKind::CutReply, 1, KYR_ERROR_RXTIMEOUT},
        {"wrong response code", SimFaultKind::WrongCode, 0x36, KYR_ERROR_WRONGTYPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KYR_STATUS st;
        r.LibSetRetries(1);
        host.line.InjectFault({c.kind, 1, c.value, -1});
        // The status record matters here: without one any well-formed reply is accepted, and the
        // wrong code would pass as a success.
        EXPECT_EQ(r.CmdGetStatus(&st), 0);
        EXPECT_EQ(r.GetError(), c.alone);

        r.LibSetRetries(3);
        const int32_t retrans = host.net->GetRetransCount();
        // Two faults against three attempts: the third gets through, the error is cleared, and the
        // retransmission count grows by exactly 2.
        host.line.InjectFault({c.kind, 2, c.value, -1});
        EXPECT_EQ(r.CmdGetStatus(&st), 1) << r.ErrorText();
        EXPECT_EQ(r.GetError(), KYR_ERROR_NONE);
        EXPECT_EQ(host.net->GetRetransCount() - retrans, 2);
    }
    // Noise before a reply and a slow reply are no failure at all.
    r.LibSetRetries(1);
    host.line.InjectFault({SimFaultKind::Noise, 1, 200, -1});
    // With a single attempt allowed, success here means that the noise was skipped, not that a
    // retry covered it.
    EXPECT_EQ(r.CmdGetStatus(), 1) << r.ErrorText();
    host.line.InjectFault({SimFaultKind::SlowReply, 1, 5000, -1});
    EXPECT_EQ(r.CmdGetStatus(), 1) << r.ErrorText();
    EXPECT_EQ(host.line.GetStats().overlaps, 0u);
}

TEST(CommandErrors, LineThatKeepsSendingGarbageEndsWithinTheBound) {
    Restore<uint32_t> keep(CKyrGlobals::maxGarbageTime);
    CKyrGlobals::maxGarbageTime.store(150);
    SimHost host(Transport::Pair, {1}, 100);
    ASSERT_TRUE(host.ok()) << host.error;
    CKyrHandReader& r = host.reader();
    host.line.InjectFault({SimFaultKind::Garbage, 1, 600, -1});
    EXPECT_EQ(r.CmdGetStatus(), 0);
    // Which error ends the call is left open; what counts is that it comes back and reports one.
    EXPECT_NE(r.GetError(), KYR_ERROR_NONE);
    // Once the noise has stopped the reader answers again.
    bool answered = false;
    // What is left of the noise may spoil the first tries, so up to 40 are made, stopping at the
    // first answer.
    for (int i = 0; i < 40 && !answered; ++i) answered = r.CmdGetStatus() == 1;
    EXPECT_TRUE(answered) << r.ErrorText();
}

TEST(CommandConcurrency, ThreadsCommandingReadersOnOneLine) {
    SimHost host(Transport::Pair, {1, 2, 3}, 1000);
    ASSERT_TRUE(host.ok()) << host.error;
    constexpr int kThreads = 4;
    constexpr int kMaxPerThread = 120;
    // One deadline for all threads. Each stops there or after 120 commands, whichever comes first,
    // so the total varies between runs and the checks below compare with the counted successes
    // instead of a fixed number.
    const auto end = Clock::now() + std::chrono::milliseconds(1500);
    std::atomic<int> done{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kMaxPerThread && Clock::now() < end; ++i) {
                // Four threads share three readers, so threads 0 and 3 go through them in the same
                // order. As 3 and 4 have no common factor, 12 rounds take a thread through every
                // pairing of reader and command.
                CKyrHandReader& r = host.reader(static_cast<size_t>((t + i) % 3));
                int32_t ok = 0;
                switch (i % 4) {
                case 0: {
                    KYR_STATUS st;
                    ok = r.CmdGetStatus(&st);
                    break;
                }
                case 1: {
                    KYR_SETUP_DATA s;
                    ok = r.CmdGetSetup(s);
                    break;
                }
                case 2: {
                    KYR_USER_RECORD u;
                    // The rounds stay below 120, so steps of 1000 keep the threads' identifiers
                    // apart: thread 2 writes 2002, 2006 and so on.
                    u.pID.SetID(std::to_string(t * 1000 + i));
                    ok = r.CmdPutUserRecord(u);
                    break;
                }
                default: {
                    KYR_DATALOG d;
                    // An empty log is no failure: the reader answers "buffer empty" and the call
                    // still returns 1.
                    ok = r.CmdGetDatalog(d);
                    break;
                }
                }
                (ok == 1 ? done : failed).fetch_add(1);
            }
        });
    }
    // The threads use the locals above by reference, so they must all have ended before the totals
    // are compared and the test returns.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0);
    const SimLineStats st = host.line.GetStats();
    EXPECT_EQ(st.overlaps, 0u);
    EXPECT_EQ(st.badCheck, 0u);
    // Every success must match one answered command on the line, one command counted by a
    // simulator, and one message sent and one received by the network; a lost, doubled or repeated
    // command would break one of these equalities.
    EXPECT_EQ(st.answered, static_cast<uint64_t>(done.load()));
    uint64_t perReader = 0;
    for (uint8_t a : {1, 2, 3}) perReader += host.sim(a).GetTotalCommandCount();
    EXPECT_EQ(perReader, static_cast<uint64_t>(done.load()));
    EXPECT_EQ(host.net->GetTxMsgCount(), done.load());
    EXPECT_EQ(host.net->GetRxMsgCount(), done.load());
    EXPECT_EQ(host.net->GetRetransCount(), 0);
    EXPECT_GT(done.load(), kThreads);
}

// A representative set of commands over each real transport.
class CommandsOverRealLines : public ::testing::TestWithParam<Transport> {};

TEST_P(CommandsOverRealLines, RepresentativeCommands) {
    // The second reader is there to receive the data bank copied from the first.
    SimHost host(GetParam(), {1, 2}, 1000);
    ASSERT_TRUE(host.ok()) << host.error;
    CKyrHandReader& r = host.reader(0);

    KYR_STATUS st;
    ASSERT_EQ(r.CmdGetStatus(&st), 1) << r.ErrorText();

    KYR_TIME_DATE t;
    t.hour = 12;
    t.day = 15;
    t.month = 6;
    t.year = 24;
    // Setting the clock also writes a log entry, which is counted further down.
    ASSERT_EQ(r.CmdPutTime(t), 1) << r.ErrorText();
    KYR_TIME_DATE now;
    ASSERT_EQ(r.CmdGetTime(now), 1) << r.ErrorText();
    EXPECT_EQ(now.day, 15);

    for (uint32_t i = 1; i <= 20; ++i) {
        KYR_USER_RECORD u;
        u.pID.SetID(std::to_string(i));
        // Each template is filled with its user's number, so the record read back for user 17 can
        // be told from the other nineteen.
        u.pTemplateVector.str.fill(static_cast<uint8_t>(i));
        ASSERT_EQ(r.CmdPutUserRecord(u), 1) << r.ErrorText();
    }
    KYR_USER_RECORD got;
    ASSERT_EQ(r.CmdGetUser("17", got), 1) << r.ErrorText();
    EXPECT_EQ(got.pTemplateVector.str[0], 17);

    CKyrDataBank bank;
    ASSERT_EQ(r.CmdGetDataBank(0, bank), 1) << r.ErrorText();
    ASSERT_EQ(host.reader(1).CmdPutDataBank(0, bank), 1) << host.reader(1).ErrorText();
    // The second reader had no users before, so its whole store can be compared with the first
    // one's.
    EXPECT_EQ(host.sim(2).GetUsers(), host.sim(1).GetUsers());

    KYR_DATALOG start;
    start.pTimestamp = t;
    ASSERT_EQ(r.CmdGenerateLogRecords(start, 10, 1, 2), 2);
    int formats = 0;
    // The bound ends the loop if "buffer empty" never comes. 23 records and the empty answer take
    // 24 reads, so 30 leaves room for surplus entries to show in the count.
    for (int i = 0; i < 30; ++i) {
        KYR_DATALOG log;
        ASSERT_EQ(r.CmdGetDatalog(log), 1) << r.ErrorText();
        if (log.format == KYR_DLF_BUFFER_EMPTY) break;
        ++formats;
    }
    EXPECT_EQ(formats, 20 + 1 + 2);  // enrolments, the clock, the generated entries

    KYR_SETUP_DATA setup;
    ASSERT_EQ(r.CmdGetSetup(setup), 1) << r.ErrorText();
    // Address 9 is free on this line, so the change is accepted and the status command after it
    // has to reach the reader there.
    setup.readerAddress = 9;
    ASSERT_EQ(r.CmdPutSetup(setup), 1) << r.ErrorText();
    EXPECT_EQ(r.GetAddress(), 9);
    ASSERT_EQ(r.CmdGetStatus(), 1) << r.ErrorText();
    EXPECT_EQ(host.line.GetStats().overlaps, 0u);
}

// The tests above use the in-process pair; these two run the same commands through a
// pseudo-terminal and a TCP connection, with the transport's name in the test name.
INSTANTIATE_TEST_SUITE_P(Transports, CommandsOverRealLines,
                         ::testing::Values(Transport::Pty, Transport::Tcp),
                         [](const auto& p) { return std::string(TransportName(p.param)); });

}  // namespace
