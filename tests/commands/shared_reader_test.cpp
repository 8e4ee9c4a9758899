// One reader commanded from several host threads, and every failure a
// command returns carrying a named error: the reader lock hands over in
// order, a thread that cannot take it is told why, each thread reads the
// error of its own command, and a table of commands of both reader families
// driven to failure (injected faults, a dead line, a busy reader) never
// returns 0 with KYR_ERROR_NONE.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "commands/sim_host.h"
#include "rdraccess/finger_controls.h"
#include "rdraccess/finger_status.h"
#include "rdraccess/datalog.h"
#include "rdraccess/setup.h"
#include "rdraccess/validators.h"

using namespace CmdTest;

namespace {

constexpr uint8_t kHand = 1;
constexpr uint8_t kFinger = 5;

struct Host {
    Host() : host(Transport::Pair, {kHand}, 300) {
        SimFingerReaderConfig cfg;
        cfg.address = kFinger;
        host.AddFinger(cfg);
    }
    CKyrHandReader& hand() { return host.reader(); }
    CKyrFingerReader& finger() { return host.finger(); }
    SimHost host;
};

TEST(SharedReader, TwoThreadsOfStatusCommandsOnOneReaderAllSucceed) {
    for (const bool fingerFamily : {false, true}) {
        SCOPED_TRACE(fingerFamily ? "finger" : "hand");
        Host h;
        ASSERT_TRUE(h.host.ok()) << h.host.error;
        // A paced line: each command takes a good part of the lock time-out,
        // so a thread that took the reader back before the one waiting for
        // it would make that one give up.
        h.host.line.SetLineRate(2400);
        h.hand().SetMutexTimeout(400);
        h.finger().SetMutexTimeout(400);
        h.host.net->GetCom()->SetRxTimeout(1000);
        std::atomic<int> failures{0};
        std::atomic<int> silent{0};
        auto run = [&] {
            for (int i = 0; i < 20; ++i) {
                int32_t rc = 0;
                KYR_ERROR err = KYR_ERROR_NONE;
                if (fingerFamily) {
                    KYR_ML_STATUS st;
                    rc = h.finger().CmdGetStatus(&st);
                    err = h.finger().GetError();
                } else {
                    KYR_STATUS st;
                    rc = h.hand().CmdGetStatus(&st);
                    err = h.hand().GetError();
                }
                if (rc != 1) ++failures;
                if (rc != 1 && err == KYR_ERROR_NONE) ++silent;
            }
        };
        std::thread a(run);
        std::thread b(run);
        a.join();
        b.join();
        EXPECT_EQ(failures.load(), 0);
        EXPECT_EQ(silent.load(), 0);
    }
}

TEST(SharedReader, AThreadThatCannotTakeTheReaderIsToldItIsBusy) {
    Host h;
    ASSERT_TRUE(h.host.ok()) << h.host.error;
    for (CKyrReader* r : {static_cast<CKyrReader*>(&h.hand()), static_cast<CKyrReader*>(&h.finger())}) {
        r->SetMutexTimeout(100);
        std::atomic<bool> held{false};
        std::atomic<bool> done{false};
        std::thread holder([&] {
            ASSERT_EQ(r->LibAcquire(), 1);
            held = true;
            for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            r->LibRelease();
        });
        while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        int32_t rc = 1;
        if (r == &h.hand()) {
            KYR_STATUS st;
            rc = h.hand().CmdGetStatus(&st);
        } else {
            KYR_ML_STATUS st;
            rc = h.finger().CmdGetStatus(&st);
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(r->GetError(), KYR_ERROR_NETWORK_BUSY) << r->ErrorText();
        EXPECT_EQ(r->GetErrorFile(), CKyrReader::kModule);
        done = true;
        holder.join();
    }
}

TEST(SharedReader, EachThreadReadsTheErrorOfItsOwnCommand) {
    // One thread's commands fail (refused before anything is sent), the
    // other's succeed, interleaved on one reader: neither reads the other's.
    Host h;
    ASSERT_TRUE(h.host.ok()) << h.host.error;
    CKyrHandReader& r = h.hand();
    std::atomic<int> wrongForFailing{0};
    std::atomic<int> wrongForPassing{0};
    Restore<uint32_t> keep(CKyrGlobals::verifications);
    CKyrGlobals::verifications.store(CKyrGlobals::verifications.load() | KYR_VERIFY_MONTH);
    std::thread failing([&] {
        for (int i = 0; i < 40; ++i) {
            KYR_SETUP_DATA bad;
            bad.readerAddress = kHand;
            bad.pDlsOff.month = 13;  // refused by the month check
            KYR_STATUS st;
            const int32_t rc = r.CmdPutSetup(bad, &st);
            // The other thread's commands run meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (rc != 0 || r.GetError() != KYR_ERROR_VERIFY) ++wrongForFailing;
        }
    });
    std::thread passing([&] {
        for (int i = 0; i < 40; ++i) {
            KYR_STATUS st;
            const int32_t rc = r.CmdGetStatus(&st);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (rc != 1 || r.GetError() != KYR_ERROR_NONE) ++wrongForPassing;
        }
    });
    failing.join();
    passing.join();
    EXPECT_EQ(wrongForFailing.load(), 0);
    EXPECT_EQ(wrongForPassing.load(), 0);
    // A thread that has run no command reads the last error of any thread.
    KYR_ERROR seen = KYR_ERROR_NONE;
    std::thread([&] { seen = r.GetError(); }).join();
    EXPECT_TRUE(seen == KYR_ERROR_NONE || seen == KYR_ERROR_VERIFY);
}

// ----------------------------------------------------------------- the table

struct Command {
    const char* name;
    bool finger;
    std::function<int32_t(Host&)> run;
};

std::vector<Command> Commands() {
    return {
        {"hand status", false, [](Host& h) { KYR_STATUS st; return h.hand().CmdGetStatus(&st); }},
        {"hand setup", false, [](Host& h) { KYR_SETUP_DATA s; return h.hand().CmdGetSetup(s); }},
        {"hand datalog", false, [](Host& h) { KYR_DATALOG d; return h.hand().CmdGetDatalog(d); }},
        {"hand user", false, [](Host& h) { KYR_USER_RECORD u; return h.hand().CmdGetUser("1", u); }},
        {"hand put user", false, [](Host& h) { KYR_USER_RECORD u = MakeUser(77); return h.hand().CmdPutUserRecord(u); }},
        {"hand time", false, [](Host& h) { KYR_TIME_DATE t; return h.hand().CmdGetTime(t); }},
        {"finger status", true, [](Host& h) { KYR_ML_STATUS st; return h.finger().CmdGetStatus(&st); }},
        {"finger info", true, [](Host& h) { KYR_ML_READER_INFO i; return h.finger().CmdGetReaderInfo(i); }},
        {"finger time", true, [](Host& h) { KYR_TIME_DATE t; return h.finger().CmdGetTime(t); }},
        {"finger test message", true,
         [](Host& h) {
             CKyrMLTestMsg ping(8);
             CKyrMLTestMsg echo(8);
             return h.finger().CmdSendTestMsg(ping, echo);
         }},
    };
}

struct Failure {
    const char* name;
    std::function<void(Host&, uint8_t address)> make;  // drives the next command to fail
};

std::vector<Failure> Failures() {
    return {
        {"silence", [](Host& h, uint8_t a) { h.host.line.InjectFault({SimFaultKind::Silence, 1, 0, a}); }},
        {"bad check", [](Host& h, uint8_t a) { h.host.line.InjectFault({SimFaultKind::BadCheck, 1, 0, a}); }},
        {"cut reply", [](Host& h, uint8_t a) { h.host.line.InjectFault({SimFaultKind::CutReply, 1, 1, a}); }},
        {"wrong code", [](Host& h, uint8_t a) { h.host.line.InjectFault({SimFaultKind::WrongCode, 1, 0x3F, a}); }},
        {"nak", [](Host& h, uint8_t a) { h.host.line.InjectFault({SimFaultKind::Nak, 1, 1, a}); }},
        {"empty reply", [](Host& h, uint8_t a) { h.host.line.InjectFault({SimFaultKind::EmptyReply, 1, 0, a}); }},
        {"dead line", [](Host& h, uint8_t) { h.host.server->Stop(); }},
    };
}

TEST(NoFailureWithoutAnError, EveryCommandDrivenToFailureNamesItsError) {
    for (const Command& c : Commands()) {
        for (const Failure& f : Failures()) {
            SCOPED_TRACE(std::string(c.name) + " / " + f.name);
            Host h;
            ASSERT_TRUE(h.host.ok()) << h.host.error;
            CKyrReader& r = c.finger ? static_cast<CKyrReader&>(h.finger()) : h.hand();
            f.make(h, c.finger ? kFinger : kHand);
            const int32_t rc = c.run(h);
            if (rc == 0) EXPECT_NE(r.GetError(), KYR_ERROR_NONE) << "failed without an error";
            else EXPECT_EQ(r.GetError(), KYR_ERROR_NONE) << r.ErrorText();
            h.host.line.ClearFaults();
        }
        // A busy reader: another thread holds its lock for longer than the
        // lock time-out.
        SCOPED_TRACE(std::string(c.name) + " / busy");
        Host h;
        ASSERT_TRUE(h.host.ok()) << h.host.error;
        CKyrReader& r = c.finger ? static_cast<CKyrReader&>(h.finger()) : h.hand();
        r.SetMutexTimeout(50);
        std::atomic<bool> held{false};
        std::atomic<bool> done{false};
        std::thread holder([&] {
            if (r.LibAcquire() == 1) held = true;
            for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            r.LibRelease();
        });
        for (int i = 0; i < 1000 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(held);
        EXPECT_EQ(c.run(h), 0);
        EXPECT_EQ(r.GetError(), KYR_ERROR_NETWORK_BUSY) << r.ErrorText();
        done = true;
        holder.join();
    }
}

TEST(FingerTestMessage, OnlyAnEmptyMessageMayBeAnsweredByAnEmptyEcho) {
    Host h;
    ASSERT_TRUE(h.host.ok()) << h.host.error;
    CKyrFingerReader& f = h.finger();
    for (const int32_t length : {1, 4, 300}) {
        SCOPED_TRACE(length);
        CKyrMLTestMsg ping(length);
        CKyrMLTestMsg echo(length);
        h.host.line.InjectFault({SimFaultKind::EmptyReply, 1, 0, kFinger});
        EXPECT_EQ(f.CmdSendTestMsg(ping, echo), 0);
        EXPECT_EQ(f.GetError(), KYR_ERROR_SHORTRSP) << f.ErrorText();
        // The same message echoed in full passes.
        for (int32_t i = 0; i < length; ++i) ping.GetData()[i] = static_cast<uint8_t>(i + 1);
        ASSERT_EQ(f.CmdSendTestMsg(ping, echo), 1) << f.ErrorText();
        EXPECT_TRUE(std::equal(ping.GetData().begin(), ping.GetData().end(), echo.GetData().begin()));
    }
    CKyrMLTestMsg none(0);
    CKyrMLTestMsg back(0);
    EXPECT_EQ(f.CmdSendTestMsg(none, back), 1) << f.ErrorText();
}

}  // namespace
