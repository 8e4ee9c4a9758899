// The transaction engine end to end: a hand reader on a network, a channel
// over a real pseudo-terminal or loopback TCP, and a scripted responder.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

#include "protocol/responder.h"
#include "rdraccess/event.h"
#include "rdraccess/globals.h"
#include "rdraccess/hand_reader.h"
#include "rdraccess/handle_channel.h"
#include "rdraccess/network.h"
#include "rdraccess/status.h"
#include "rdraccess/traffic_log.h"

using namespace Tarnwick::RdrAccess;
using rdrtest::Action;
using rdrtest::Bytes;

namespace {

// The request frame expected for address 1: FF 0A, address 01, code 44, length 00, two check bytes
// and a closing FF. The responder finds its end as 5 head bytes + 0 payload + 2 check + 1 = 8,
// which is where the byte counts below come from.
const Bytes kStatusRequest{0xFF, 0x0A, 0x01, 0x44, 0x00, 0x38, 0xF6, 0xFF};

// A network on one end of a line, a responder on the other, a reader at 1.
class Line {
public:
    // The initialiser opens the pair first because the channel and the responder both need its
    // descriptors. A responder without a script stays silent, so a test that sets no action
    // exercises the time-out path.
    explicit Line(bool tcp, uint32_t rxTimeoutMs = 150)
        : pair(tcp ? rdrtest::MakeTcp() : rdrtest::MakePty()) {
        auto channel = std::make_unique<CKyrComHandle>(tcp ? TCP : SERIAL, pair.host);
        channel->SetRxTimeout(rxTimeoutMs);
        net = std::make_unique<CKyrNetwork>(std::move(channel));
        reader = std::make_unique<CKyrHandReader>(net.get(), 1);
        responder = std::make_unique<rdrtest::Responder>(pair.device);
    }
    // Tear-down order matters. Stop() joins the responder thread before anything it works on goes
    // away, and the reader goes before the network because it was built on a raw pointer to it.
    // The pair, declared first, is destroyed last and closes the descriptors when nobody uses them
    // any more.
    ~Line() {
        responder->Stop();
        reader.reset();
        net.reset();
    }
    // Runs one status transaction and returns DoCommand's result, 1 for success and 0 for failure.
    // Tests that care only about the outcome leave st null; the others read the decoded bytes from
    // it.
    int32_t Status(KYR_STATUS* st = nullptr) {
        CKyrStatus codec(st);
        return reader->DoCommand(KYR_CMD_SEND_STATUS_CRC, nullptr, &codec);
    }

    rdrtest::LinePair pair;
    std::unique_ptr<CKyrNetwork> net;
    std::unique_ptr<CKyrHandReader> reader;
    std::unique_ptr<rdrtest::Responder> responder;
};

// Restores a process-wide setting when the test ends.
template <class T>
struct Restore {
    std::atomic<T>& ref;
    T saved;
    // The old value is read at construction, so the guard has to be declared before the test
    // stores its own. Because the destructor puts it back, a failed ASSERT that leaves the test
    // early restores it too.
    explicit Restore(std::atomic<T>& r) : ref(r), saved(r.load()) {}
    ~Restore() { ref.store(saved); }
};

}  // namespace

TEST(Network, StatusTransactionEndToEndOverPtyAndTcp) {
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "pty");
        Line line(tcp);
        ASSERT_TRUE(line.pair.ok());
        // The three payload bytes come back in order as sysStat0, sysStat1 and monStat. Three
        // different values show up a swapped field.
        line.responder->SetDefault(Action::Send(rdrtest::StatusReply(0x01, 0x10, 0x80)));
        for (int i = 0; i < 3; ++i) {
            KYR_STATUS st;
            ASSERT_EQ(line.Status(&st), 1) << line.reader->ErrorText();
            EXPECT_EQ(st.sysStat0, 0x01);
            EXPECT_EQ(st.sysStat1, 0x10);
            EXPECT_EQ(st.monStat, 0x80);
        }
        // The responder records a frame before it writes the reply, so once the third Status() has
        // returned the list is complete and needs no wait.
        const auto frames = line.responder->Frames();
        ASSERT_EQ(frames.size(), 3u);
        for (const auto& f : frames) EXPECT_EQ(f, kStatusRequest);
        EXPECT_EQ(line.net->GetTxMsgCount(), 3);
        EXPECT_EQ(line.net->GetRxMsgCount(), 3);
        EXPECT_EQ(line.net->GetRetransCount(), 0);
        // Three requests of 8 bytes each make 24; GetOutLen() below is the length of a single
        // request.
        EXPECT_EQ(line.net->GetTxByteCount(), 24);
        EXPECT_EQ(line.net->GetError(), KYR_ERROR_NONE);
        EXPECT_EQ(line.net->GetOutLen(), 8);
        // 0x30 is the code that StatusReply() puts in its frame.
        EXPECT_EQ(line.reader->GetCurrentResponseType(), 0x30);
        // Less-or-equal, since a fast exchange can begin and end on the same tick.
        EXPECT_LE(line.reader->times.txBeginTick, line.reader->times.rxEndTick);
        EXPECT_EQ(line.net->LibGetCurrentOwner(), nullptr);
    }
}

TEST(Network, RetriesAreCountedAndTheLastErrorStays) {
    Line line(true);
    // The retry setting counts attempts in total, not extra ones: 3 gives three frames sent, of
    // which two are retransmissions.
    line.reader->LibSetRetries(3);
    EXPECT_EQ(line.Status(), 0);
    EXPECT_EQ(line.reader->GetError(), KYR_ERROR_RXTIMEOUT);
    EXPECT_EQ(line.responder->FrameCount(), 3u);
    EXPECT_EQ(line.net->GetTxMsgCount(), 3);
    EXPECT_EQ(line.net->GetRetransCount(), 2);
    EXPECT_EQ(line.net->GetRxMsgCount(), 0);
}

TEST(Network, ReplyOnALaterAttemptIsASuccess) {
    struct Case {
        const char* name;
        Action first;
    };
    Bytes badCrc = rdrtest::StatusReply();
    // Without a trailing FF the last byte is the high half of the CRC. Flipping it leaves the
    // framing and length intact, so the reply fails on its check alone.
    badCrc.back() ^= 0xFF;
    const Case cases[] = {{"silent", Action::Quiet()}, {"bad check", Action::Send(badCrc)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Line line(false);
        line.reader->LibSetRetries(2);
        // Scripted actions are used up one per frame: the first attempt meets the fault and the
        // second gets the good reply.
        line.responder->Push(c.first);
        line.responder->Push(Action::Send(rdrtest::StatusReply(7, 0, 0)));
        KYR_STATUS st;
        EXPECT_EQ(line.Status(&st), 1);
        // The error of the failed first attempt must not survive a later success.
        EXPECT_EQ(line.reader->GetError(), KYR_ERROR_NONE);
        EXPECT_EQ(st.sysStat0, 7);
        EXPECT_EQ(line.net->GetRetransCount(), 1);
    }
}

TEST(Network, RetryCountZeroSendsNothingAndFails) {
    Line line(true);
    line.reader->LibSetRetries(0);
    EXPECT_EQ(line.Status(), 0);
    EXPECT_EQ(line.reader->GetError(), KYR_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(line.net->GetTxMsgCount(), 0);
    // The responder reads on its own thread, so a frame sent by mistake would show up a little
    // late. The pause gives it time to be counted before the check for zero.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(line.responder->FrameCount(), 0u);
}

TEST(Network, DrainAfterAMalformedReplyWaitsForSilence) {
    Restore<int32_t> keep(CKyrGlobals::handleGarbage);
    Bytes badCrc = rdrtest::StatusReply();
    badCrc.back() ^= 0xFF;
    // Both settings must end in success on the second attempt; the gap between the two frames is
    // checked just for the setting that drains the line.
    for (int32_t handle : {1, 0}) {
        SCOPED_TRACE(handle);
        CKyrGlobals::handleGarbage.store(handle);
        Line line(true, 300);
        line.reader->LibSetRetries(2);
        line.responder->Push(Action::Send(badCrc));
        line.responder->Push(Action::Send(rdrtest::StatusReply()));
        EXPECT_EQ(line.Status(), 1);
        // The times are taken on the responder's thread as it parses each frame, so they include a
        // little scheduling delay. That is why the limit below is 280 ms and not the full 300 ms
        // receive time-out.
        const auto times = line.responder->FrameTimes();
        ASSERT_EQ(times.size(), 2u);
        if (handle) {
            // The retry came only after the line had been silent for one
            // receive time-out.
            EXPECT_GE(times[1] - times[0], std::chrono::milliseconds(280));
        }
    }
}

TEST(Network, StaleInputIsDiscardedBeforeSending) {
    Line line(false);
    // A late reply of an earlier attempt is already on the line.
    line.responder->WriteNow(rdrtest::StatusReply(0x55, 0, 0));
    // Lets the stale bytes reach the host side first. Sent too late, they would arrive after the
    // discard and be taken for the answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    line.responder->Push(Action::Send(rdrtest::StatusReply(0x11, 0, 0)));
    KYR_STATUS st;
    // Both replies are well formed, so the status byte alone tells them apart: 0x55 would mean the
    // old one was accepted, 0x11 is the answer to this request.
    ASSERT_EQ(line.Status(&st), 1);
    EXPECT_EQ(st.sysStat0, 0x11);
}

TEST(Network, GarbageThatNeverStopsEndsWithinTheBound) {
    Restore<uint32_t> keep(CKyrGlobals::maxGarbageTime);
    // Far below the 4000 ms of noise, so the garbage bound is reached while bytes are still
    // arriving. Silence can't be what ends the wait.
    CKyrGlobals::maxGarbageTime.store(300);
    struct Case {
        const char* name;
        Bytes pattern;
        KYR_ERROR error;
    };
    // Noise without a start byte holds the scan; a broken frame in noise
    // holds the drain.
    const Case cases[] = {{"scan", Bytes(32, 0x55), KYR_ERROR_RXTIMEOUT},
                          {"drain", Bytes{0x0A, 0x01, 0x55, 0x55}, KYR_ERROR_RESPONSE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Line line(true, 500);
        // The stream doesn't hold up the test for its full length: the destructor of Line sets the
        // stop flag, which the noise loop checks on every pass.
        line.responder->Push(Action::Stream(c.pattern, 4000));
        EXPECT_EQ(line.Status(), 0);
        EXPECT_EQ(line.reader->GetError(), c.error);
    }
}

TEST(Network, FixedActionBoundEndsAReplyThatNeverCompletes) {
    // Noise that never stops, with a garbage bound far away: the wait's fixed
    // action time-out ends the transaction, and the next one runs as usual.
    Restore<uint32_t> keep(CKyrGlobals::maxGarbageTime);
    // Out of the way on purpose, so that the 300 ms action time-out set next is the first limit to
    // be reached.
    CKyrGlobals::maxGarbageTime.store(20000);
    // This is a static setting shared by the process and has no Restore guard. It is put back by
    // hand right after the transaction, before any check runs.
    CKyrWaitObject::SetFixedActionTimeout(300);
    Line line(true, 1000);
    line.reader->LibSetRetries(3);
    line.responder->Push(Action::Stream(Bytes(8, 0x55), 600));
    EXPECT_EQ(line.Status(), 0);
    CKyrWaitObject::SetFixedActionTimeout(CKyrWaitObject::kFixedActionTimeout);
    // The two objects report the same event differently: the reader says the command was aborted,
    // the network says its wait failed, and the wait result names the time-out as the cause.
    EXPECT_EQ(line.reader->GetError(), KYR_ERROR_ABORTED);
    EXPECT_EQ(line.net->GetError(), KYR_ERROR_WAITING);
    EXPECT_EQ(line.net->GetWaitResult(), KYR_WAIT_TIMEOUT);
    EXPECT_EQ(line.net->GetTxMsgCount(), 1);  // no retry after the bound
    EXPECT_EQ(line.net->GetLastCommandTicks(), 0);

    // The responder sends noise on the same thread that reads commands, so it can't answer until
    // the 600 ms are over. The pause begins about 300 ms into the noise and outlasts the rest.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // the noise has ended
    line.responder->SetDefault(Action::Send(rdrtest::StatusReply(9, 0, 0)));
    KYR_STATUS st;
    ASSERT_EQ(line.Status(&st), 1) << line.reader->ErrorText();
    EXPECT_EQ(st.sysStat0, 9);
    EXPECT_EQ(line.net->GetWaitResult(), KYR_WAIT_COMPLETE);
}

TEST(Network, DataRateHandedToTheChannelWhenAsked) {
    Restore<int32_t> keep(CKyrGlobals::useHRBaudRates);
    Line line(false);
    line.responder->SetDefault(Action::Send(rdrtest::StatusReply()));
    // The reader's rate is set once and stays. What differs between the two transactions is the
    // switch: with 0 the channel keeps 9600, with 1 the next command moves it to 19200.
    line.reader->LibSetDataRate(19200);
    CKyrGlobals::useHRBaudRates.store(0);
    ASSERT_EQ(line.Status(), 1);
    EXPECT_EQ(line.net->GetCom()->GetDataRate(), 9600u);
    CKyrGlobals::useHRBaudRates.store(1);
    ASSERT_EQ(line.Status(), 1);
    EXPECT_EQ(line.net->GetCom()->GetDataRate(), 19200u);
}

TEST(Network, CancelReleasesTheCallerAndStopsRetries) {
    // A 20 s receive time-out keeps the transaction waiting long enough that the cancel, not a
    // time-out, is what ends it.
    Line line(true, 20000);
    line.reader->LibSetRetries(3);
    std::thread canceller([&] {
        // Waiting for the frame proves that a transaction is under way; a cancel sent earlier
        // would find nothing to cancel and return 0. The short sleep then lets the caller settle
        // into its wait for the reply.
        ASSERT_TRUE(line.responder->WaitFrames(1, 5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(line.net->LibCancelCommand(1000), 1);
    });
    EXPECT_EQ(line.Status(), 0);
    // The thread uses line by reference, so it must have finished before the test goes on to
    // inspect or destroy it.
    canceller.join();
    EXPECT_EQ(line.reader->GetError(), KYR_ERROR_ABORTED);
    // Three attempts were allowed, but a cancel ends the whole command and not just the current
    // attempt.
    EXPECT_EQ(line.net->GetTxMsgCount(), 1);
    // A cancel while nothing runs changes nothing for the next transaction.
    EXPECT_EQ(line.net->LibCancelCommand(100), 0);
    line.responder->SetDefault(Action::Send(rdrtest::StatusReply()));
    EXPECT_EQ(line.Status(), 1) << line.reader->ErrorText();
}

TEST(Network, HostNotificationWithoutHoldStillWaitsForTheTransaction) {
    Line line(false);
    line.responder->SetDefault(Action::Send(rdrtest::StatusReply(3, 0, 0)));
    CKyrEvent host(true);
    line.net->SetEventNotification(&host);  // synchronisation time-out 0
    for (int i = 0; i < 3; ++i) {
        // Clears the signal of the previous round, so that WaitOne() below can succeed only on the
        // one raised by this transaction.
        host.Reset();
        KYR_STATUS st;
        ASSERT_EQ(line.Status(&st), 1) << line.reader->ErrorText();
        EXPECT_EQ(st.sysStat0, 3);
        EXPECT_TRUE(host.WaitOne(2000));
    }
    // The event is declared after the line and so is destroyed first. Taking it out here keeps the
    // network from being left with a pointer to a dead object.
    line.net->SetEventNotification(nullptr, CKyrWaitObject::kInitialTimeout);
}

TEST(Network, AcquireWithoutChannelOrWhileHeld) {
    CKyrNetwork bare;
    CKyrHandReader r(&bare, 4);
    EXPECT_EQ(bare.LibAcquire(&r), 0);
    EXPECT_EQ(bare.GetError(), KYR_ERROR_NOT_CONFIGURED);
    // The network itself reports that it is not configured, whereas a reader that fails to acquire
    // it reports the network as busy.
    EXPECT_EQ(r.DoCommand(KYR_CMD_SEND_STATUS_CRC, nullptr, nullptr), 0);
    EXPECT_EQ(r.GetError(), KYR_ERROR_NETWORK_BUSY);

    Line line(true);
    // Limits how long the second thread waits for the network that this thread holds.
    line.net->SetOpenTimeout(200);
    ASSERT_EQ(line.net->LibAcquire(line.reader.get()), 1);
    EXPECT_EQ(line.net->LibAcquire(line.reader.get()), 1);  // re-entrant
    // Two acquires and one release leave one hold, so the network is still taken when the second
    // thread tries.
    EXPECT_EQ(line.net->LibRelease(), 1);
    // Starts at a value LibAcquire() is not expected to return, so the 0 checked after the join
    // must have come from the call.
    int32_t other = -1;
    KYR_ERROR otherErr = KYR_ERROR_NONE;
    std::thread t([&] {
        CKyrHandReader second(line.net.get(), 2);
        other = line.net->LibAcquire(&second);
        otherErr = line.net->GetError();
        EXPECT_EQ(line.net->LibRelease(), 0);  // it holds nothing
        second.Dispose();
    });
    t.join();
    EXPECT_EQ(other, 0);
    EXPECT_EQ(otherErr, KYR_ERROR_NETWORK_BUSY);
    EXPECT_EQ(line.net->LibGetCurrentOwner(), line.reader.get());
    // The last release balances the first acquire, and only then does the network have no owner.
    EXPECT_EQ(line.net->LibRelease(), 1);
    EXPECT_EQ(line.net->LibGetCurrentOwner(), nullptr);
}

TEST(Network, ReaderLockFromASecondThreadTimesOut) {
    CKyrNetwork net;
    CKyrHandReader r(&net, 1);
    // The second thread below gives up after this time. Without a limit short enough, the join
    // would hold up the test, as this thread releases the lock only afterwards.
    r.SetMutexTimeout(150);
    ASSERT_EQ(r.LibAcquire(), 1);
    EXPECT_EQ(r.LibAcquire(), 1);  // re-entrant
    int32_t got = -1;
    std::thread t([&] { got = r.LibAcquire(); });
    t.join();
    EXPECT_EQ(got, 0);
    EXPECT_EQ(r.LibRelease(), 1);
    EXPECT_EQ(r.LibRelease(), 1);
}

TEST(Network, AttachAndDetachKeepOneOwner) {
    // Declared before the readers so that they outlive them: a reader that is destroyed while
    // attached still has a network to leave.
    CKyrNetwork a, b;
    std::vector<std::unique_ptr<CKyrHandReader>> readers;
    for (int i = 0; i < 33; ++i) readers.push_back(std::make_unique<CKyrHandReader>(&a, i));
    EXPECT_EQ(a.GetNumUnits(), 33);
    // Thirty-three readers go one past 32 entries, and the table then has room for 64.
    EXPECT_EQ(a.GetNumAlloc(), 64);
    a.Detach(readers[10].get());
    EXPECT_EQ(readers[10]->GetNetwork(), nullptr);
    ASSERT_EQ(a.GetNumUnits(), 32);
    EXPECT_EQ(a.GetUnit(9), readers[9].get());
    // Detaching closes the gap: entries behind the removed one move down by one and keep their
    // order, so index 10 now holds reader 11.
    EXPECT_EQ(a.GetUnit(10), readers[11].get());
    a.Attach(readers[0].get());  // twice: one entry
    EXPECT_EQ(a.GetNumUnits(), 32);
    b.Attach(readers[1].get());  // moves to b
    // The count runs 33, 32 after the detach, 32 after the repeated attach, 31 after the move to b
    // and 30 after reader 2 is destroyed.
    EXPECT_EQ(a.GetNumUnits(), 31);
    EXPECT_EQ(b.GetNumUnits(), 1);
    EXPECT_EQ(readers[1]->GetNetwork(), &b);
    readers[2].reset();  // a disposed reader leaves its network
    EXPECT_EQ(a.GetNumUnits(), 30);
    a.Dispose();
    // Disposing the network also clears the back pointers of readers still attached, so they don't
    // refer to a network that is gone.
    EXPECT_EQ(readers[3]->GetNetwork(), nullptr);
    a.Dispose();  // idempotent
}

TEST(Network, ReaderOnAChannelOwnsItsNetwork) {
    auto pair = rdrtest::MakeTcp();
    ASSERT_TRUE(pair.ok());
    rdrtest::Responder responder(pair.device);
    responder.SetDefault(Action::Send(rdrtest::StatusReply()));
    auto channel = std::make_unique<CKyrComHandle>(TCP, pair.host);
    channel->SetRxTimeout(500);
    // Built from a channel instead of a network, the reader sets up a network of its own and is
    // its one unit.
    CKyrHandReader reader(std::move(channel), 1);
    ASSERT_NE(reader.GetNetwork(), nullptr);
    EXPECT_EQ(reader.GetNetwork()->GetNumUnits(), 1);
    // With neither payload nor codec the reply is still received and checked, but nothing is
    // decoded from it.
    EXPECT_EQ(reader.DoCommand(KYR_CMD_SEND_STATUS_CRC, nullptr, nullptr), 1);
    reader.Dispose();
    EXPECT_EQ(reader.GetNetwork(), nullptr);
    responder.Stop();
}

TEST(Network, ConfigurationChecksOfTheDispatcher) {
    CKyrNetwork net;
    // Address 255 stands for no address. This network has no channel either, yet the error is
    // NOT_CONFIGURED and not the NETWORK_BUSY that an addressed reader gets on such a network, so
    // the address is checked before the network is acquired.
    CKyrHandReader unaddressed(&net, 255);
    EXPECT_EQ(unaddressed.DoCommand(KYR_CMD_SEND_STATUS_CRC, nullptr, nullptr), 0);
    EXPECT_EQ(unaddressed.GetError(), KYR_ERROR_NOT_CONFIGURED);
    // A default reader has neither address nor network, and the command is refused in the same
    // way.
    CKyrHandReader alone;
    EXPECT_EQ(alone.GetAddress(), 255);
    EXPECT_EQ(alone.IsConnected(), 0);
    EXPECT_EQ(alone.DoCommand(KYR_CMD_SEND_STATUS_CRC, nullptr, nullptr), 0);
    EXPECT_EQ(alone.GetError(), KYR_ERROR_NOT_CONFIGURED);
    // Configuration failures return 0 even with the exception switch on.
    unaddressed.SetExceptions(1);
    EXPECT_EQ(unaddressed.DoCommand(KYR_CMD_SEND_STATUS_CRC, nullptr, nullptr), 0);
}

TEST(Network, FailedTransactionThrowsWithTheExceptionSwitch) {
    Line line(true);
    line.reader->SetExceptions(1);
    try {
        line.Status();
        // Reached only if Status() returns normally, which would mean the switch had no effect.
        ADD_FAILURE() << "no exception";
    } catch (const CKyrErrorException& e) {
        EXPECT_EQ(e.GetError(), KYR_ERROR_RXTIMEOUT);
    }
    // Both locks were given back.
    EXPECT_EQ(line.net->LibGetCurrentOwner(), nullptr);
    // With the switch off the result comes back as a value again, and the success below shows that
    // the throw left the line usable.
    line.reader->SetExceptions(0);
    line.responder->SetDefault(Action::Send(rdrtest::StatusReply()));
    EXPECT_EQ(line.Status(), 1);
}

TEST(Network, FrameTooLongIsRefusedBeforeSending) {
    class Long : public CKyrCmdData {
    public:
        Long() : CKyrCmdData(8392) {}
        // Writes nothing and reports success, so the refusal can't be blamed on a payload that
        // failed to encode.
        int32_t ToBinary(uint8_t*) override { return 1; }
    } payload;
    Line line(true);
    EXPECT_EQ(line.reader->DoCommand(KYR_CMD_PRINTER_PASS_THROUGH, &payload, nullptr), 0);
    EXPECT_EQ(line.reader->GetError(), KYR_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(line.net->GetTxMsgCount(), 0);
}

TEST(Reader, DefaultsAndSettings) {
    CKyrNetwork net;
    CKyrHandReader r(&net, 3);
    EXPECT_EQ(r.GetAddress(), 3);
    EXPECT_EQ(r.LibGetRetries(), 1u);
    EXPECT_EQ(r.LibGetDataRate(), 9600u);
    EXPECT_EQ(r.LibGetFCS(), KYR_CRC);
    EXPECT_TRUE(r.IsEnabled());
    EXPECT_EQ(r.GetName(), "");
    EXPECT_EQ(r.GetDataError(), 0);
    EXPECT_EQ(r.GetFamily(), KYR_FAMILY_KESTREL);
    EXPECT_EQ(r.GetFlashVersion(), 0);
    EXPECT_EQ(r.GetNetwork(), &net);
    // These setters return the previous value, which is why the defaults checked above appear
    // again as results.
    EXPECT_EQ(r.SetAddress(5), 3);
    EXPECT_EQ(r.LibSetRetries(4), 1u);
    EXPECT_EQ(r.LibSetDataRate(19200), 9600u);
    EXPECT_EQ(r.GetInBuf()[0], 0x23);

    std::vector<std::string> lines;
    // The sink is shared by the process and refers to the local vector, so it is removed again
    // before the vector goes out of scope.
    CKyrTrafficLog::SetConsoleSink([&](std::string_view s) { lines.emplace_back(s); });
    r.SetName("Door");
    r.SetEnabled(true);
    r.SetEnabled(false);
    net.SetEnabled(false);
    CKyrTrafficLog::SetConsoleSink({});
    // Four calls give two lines: setting a name logs nothing, nor does enabling a reader that is
    // already enabled. The network was never named and appears as Noname.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "CKyrReader::SetEnabled(): Reader Door is DISABLED\n");
    EXPECT_EQ(lines[1], "CKyrNetwork::SetEnabled(): Network Noname is DISABLED\n");
}

TEST(Reader, PackedDecimalConversions) {
    const uint8_t a[] = {0x01, 0x23};
    EXPECT_EQ(CKyrReader::BCDtoString(a, 2), "0123");
    const uint8_t b[] = {0xA5};
    // Despite the decimal name, digits above 9 are accepted and come out as lower-case hex
    // letters.
    EXPECT_EQ(CKyrReader::BCDtoString(b, 1), "a5");
    EXPECT_EQ(CKyrReader::BCDtoCharArray(b), (std::vector<char>{'a', '5'}));
    struct Case {
        const char* text;
        int32_t n;
        Bytes packed;  // empty: refused
    };
    // Text is packed two digits to a byte and padded with zeros on the left: "123" in 2 bytes
    // becomes 01 23, "12" in 3 becomes 00 00 12. Refused are text that doesn't fit (5 digits need
    // 3 bytes), a character that is not a hex digit, and a length of 0.
    const Case cases[] = {{"123", 2, {0x01, 0x23}},   {"12", 3, {0x00, 0x00, 0x12}},
                          {"12345", 2, {}},           {"1a2F", 2, {0x1A, 0x2F}},
                          {"12-4", 2, {}},            {"1", 0, {}}};
    for (const auto& c : cases) {
        auto p = CKyrReader::StringToBCD(c.text, c.n);
        if (c.packed.empty()) {
            EXPECT_EQ(p, nullptr) << c.text;
        } else {
            ASSERT_NE(p, nullptr) << c.text;
            EXPECT_EQ(Bytes(p.get(), p.get() + c.n), c.packed) << c.text;
        }
    }
    // This overload takes the size from the text: five digits round up to three bytes.
    EXPECT_EQ(CKyrReader::StringToBCD(std::string("12345")), (Bytes{0x01, 0x23, 0x45}));
}

// --- Short spins: outcomes are the same with and without them, and a network
// with nothing to do, or waiting for a late reply, spends no processor time.

namespace {

// Processor time of the whole process (every thread), in milliseconds.
double ProcessCpuMs() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    // Adds user and system time. For example, 1 s and 250000 µs give 1000 + 250 = 1250 ms. The
    // responder's thread is part of the figure, so it has to stay quiet as well when this is used
    // to measure idleness.
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// A run of quick transactions.
void Burst(Line& line, int n) {
    line.responder->SetDefault(Action::Send(rdrtest::StatusReply(1, 2, 3)));
    // A failed ASSERT leaves just this helper, not the test that called it.
    for (int i = 0; i < n; ++i) ASSERT_EQ(line.Status(), 1) << line.reader->ErrorText();
}

}  // namespace

TEST(NetworkBurst, OutcomesRightAfterQuickTransactions) {
    {
        // The receive time-out is short so that the silent attempts further down cost little time.
        Line line(true, 40);
        ASSERT_TRUE(line.pair.ok());
        Burst(line, 50);
        KYR_STATUS st;
        ASSERT_EQ(line.Status(&st), 1);
        EXPECT_EQ(st.sysStat0, 1);
        EXPECT_EQ(st.sysStat1, 2);
        EXPECT_EQ(st.monStat, 3);

        // A silent reader right after quick ones: every attempt times out.
        line.responder->SetDefault(Action::Quiet());
        line.reader->LibSetRetries(2);
        EXPECT_EQ(line.Status(), 0);
        EXPECT_EQ(line.reader->GetError(), KYR_ERROR_RXTIMEOUT);
        // 50 from the burst, one more status and two silent attempts. The first 51 succeeded at
        // once, so the second silent attempt is the sole retransmission.
        EXPECT_EQ(line.net->GetTxMsgCount(), 51 + 2);
        EXPECT_EQ(line.net->GetRetransCount(), 1);

        // A reply on the second attempt is a success.
        line.responder->Push(Action::Quiet());
        line.responder->Push(Action::Send(rdrtest::StatusReply(7, 0, 0)));
        ASSERT_EQ(line.Status(&st), 1) << line.reader->ErrorText();
        EXPECT_EQ(st.sysStat0, 7);

        // A cancel releases the caller and is not carried into the next one.
        line.reader->LibSetRetries(1);
        line.responder->Push(Action::Quiet());
        // Many frames have arrived already, so the canceller must wait for one more than now. It
        // doesn't sleep afterwards: the cancel has to come within the 40 ms receive time-out, or
        // the error would be a time-out and not an abort.
        const size_t before = line.responder->FrameCount();
        std::thread canceller([&] {
            ASSERT_TRUE(line.responder->WaitFrames(before + 1, 5000));
            EXPECT_EQ(line.net->LibCancelCommand(1000), 1);
        });
        EXPECT_EQ(line.Status(), 0);
        canceller.join();
        EXPECT_EQ(line.reader->GetError(), KYR_ERROR_ABORTED);
        line.responder->SetDefault(Action::Send(rdrtest::StatusReply(1, 2, 3)));
        EXPECT_EQ(line.Status(), 1) << line.reader->ErrorText();

        // The host learns of the end through its event, without being held.
        CKyrEvent host(true);
        line.net->SetEventNotification(&host);
        for (int i = 0; i < 5; ++i) {
            host.Reset();
            ASSERT_EQ(line.Status(), 1) << line.reader->ErrorText();
            EXPECT_TRUE(host.WaitOne(5000));
        }
        // As the event dies before the line, it is taken out while both still exist.
        line.net->SetEventNotification(nullptr, CKyrWaitObject::kInitialTimeout);
    }
}

TEST(NetworkBurst, IdleNetworkAndALateReplyCostNoProcessorTime) {
    // Right after quick transactions. A thread that kept spinning while
    // nothing is about to happen would use about as much processor time as
    // the interval lasts; the network uses next to none.
    Line line(true, 400);
    ASSERT_TRUE(line.pair.ok());
    Burst(line, 300);

    // Measured straight after the burst, when any spinning left over from quick replies would
    // show. A thread spinning for the whole 400 ms would use about 400 ms of processor time, twice
    // the limit.
    const double idleStart = ProcessCpuMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_LT(ProcessCpuMs() - idleStart, 200.0) << "processor time while idle";

    // Repeated so that the late reply, too, follows directly on quick ones.
    Burst(line, 300);
    line.responder->SetDefault(Action::Quiet());
    const double lateStart = ProcessCpuMs();
    EXPECT_EQ(line.Status(), 0);  // waits the 400 ms receive time-out
    EXPECT_EQ(line.reader->GetError(), KYR_ERROR_RXTIMEOUT);
    EXPECT_LT(ProcessCpuMs() - lateStart, 200.0) << "processor time while the reply is late";
}
