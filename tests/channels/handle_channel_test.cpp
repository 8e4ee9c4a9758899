// Handle channel over a real pseudo-terminal: buffered reads, full writes,
// time-outs, cancellation and purges.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

#include "rdraccess/handle_channel.h"
#include "test_support.h"

using namespace Tarnwick::RdrAccess;
using chantest::ElapsedMs;
using chantest::PtyPair;
using Clock = std::chrono::steady_clock;

namespace {

// A channel on the master side of a pty; the test plays the line on the slave.
struct HandleFixture : ::testing::Test {
    // Declared before ch and therefore destroyed after it, so the descriptor outlives the channel
    // that uses it.
    PtyPair pty;
    std::unique_ptr<CKyrComHandle> ch;

    void SetUp() override {
        // A fatal failure here returns before the channel is made, and gtest then skips the test
        // body, so the tests can use ch without a null check.
        ASSERT_TRUE(pty.ok());
        ch = std::make_unique<CKyrComHandle>(SERIAL, pty.master);
    }
    // The plain handle channel does not own its descriptor: the pair closes it.
    void TearDown() override { ch.reset(); }
};

TEST(HandleChannel, WithoutHandleTransfersFailNotConfigured) {
    CKyrComHandle ch(TCP);
    EXPECT_EQ(ch.HandleIsInvalid(), 1);
    EXPECT_EQ(ch.LibGetRxFailSafeTimeout(), 30000u);
    EXPECT_EQ(ch.LibGetTxFailSafeTimeout(), 30000u);
    EXPECT_EQ(ch.GetConnectionType(), TCP);
    const uint8_t b = 0x55;
    EXPECT_EQ(ch.TxBuf(&b, 1), 0);
    EXPECT_EQ(ch.GetError(), KYR_ERROR_NOT_CONFIGURED);
    // Clearing the error of the write first makes the next check prove that the read sets the
    // error by itself.
    ch.ClearError();
    uint8_t in = 0;
    EXPECT_EQ(ch.RxBuf(&in, 1), 0);
    EXPECT_EQ(ch.GetError(), KYR_ERROR_NOT_CONFIGURED);
    EXPECT_EQ(ch.LibGetRxCount(), 0u);
}

TEST_F(HandleFixture, ReplyScannedByteByByteComesFromOneArrival) {
    const std::vector<uint8_t> request = {0xFF, 0x0A, 0x01, 0x44, 0x00, 0x38, 0xF6, 0xFF};
    ASSERT_EQ(ch->TxBuf(request.data(), static_cast<uint32_t>(request.size())), 1);
    EXPECT_EQ(ch->LibGetTxCount(), request.size());
    EXPECT_EQ(chantest::ReadN(pty.slave, request.size()), request);

    const std::vector<uint8_t> reply = {0xFF, 0xFF, 0x30, 0x03, 0x00, 0x00, 0x00, 0x12, 0x34};
    ASSERT_TRUE(chantest::WriteAll(pty.slave, reply));
    ASSERT_TRUE(chantest::WaitReadable(pty.master));
    std::vector<uint8_t> got;
    for (size_t i = 0; i < reply.size(); ++i) {
        uint8_t b = 0;
        ASSERT_EQ(ch->RxByte(b), 1);
        ASSERT_EQ(ch->LibGetRxCount(), 1u) << i;
        got.push_back(b);
        // Bytes handed out plus bytes still buffered must not exceed what was sent. After the
        // first of the nine, at most eight may be buffered; more would mean a byte was counted
        // twice.
        EXPECT_EQ(ch->LibGetRxBuffered() + got.size() <= reply.size(), true);
    }
    EXPECT_EQ(got, reply);
    EXPECT_EQ(ch->LibGetRxBuffered(), 0u);

    // A buffer read takes what is buffered plus what arrives, up to maxlen.
    ASSERT_TRUE(chantest::WriteAll(pty.slave, {1, 2, 3, 4, 5}));
    ASSERT_TRUE(chantest::WaitReadable(pty.master));
    uint8_t b = 0;
    ASSERT_EQ(ch->RxByte(b), 1);
    EXPECT_EQ(b, 1);
    uint8_t two[2] = {};
    // Of the five bytes, RxByte took 1, this read takes 2 and 3, and the string read below gets 4
    // and 5 although it asks for eight.
    ASSERT_EQ(ch->RxBuf(two, 2), 1);
    EXPECT_EQ(ch->LibGetRxCount(), 2u);
    EXPECT_EQ(two[0], 2);
    EXPECT_EQ(two[1], 3);
    EXPECT_EQ(ch->RxBuf(8u), std::string("\x04\x05"));
}

TEST_F(HandleFixture, ReadThatReceivesNothingReturnsOneWithCountZero) {
    ASSERT_EQ(ch->SetRxTimeout(80), 1);
    // On a handle channel the receive time-out also becomes the fail-safe time of reads, replacing
    // the default of 30000.
    EXPECT_EQ(ch->LibGetRxFailSafeTimeout(), 80u);
    uint8_t b = 0x11;
    ASSERT_TRUE(chantest::WriteAll(pty.slave, {0x42}));
    ASSERT_TRUE(chantest::WaitReadable(pty.master));
    ASSERT_EQ(ch->RxByte(b), 1);
    ASSERT_EQ(ch->LibGetRxCount(), 1u);

    const auto start = Clock::now();
    EXPECT_EQ(ch->RxByte(b), 1);
    // The limit is a little under the 80 ms that were set, to leave room for timer rounding.
    EXPECT_GE(ElapsedMs(start), 75);
    EXPECT_EQ(ch->LibGetRxCount(), 0u);  // not the count of the read before
    EXPECT_EQ(b, 0x42);                  // left unchanged
    // Without an argument, an empty read gives 0xFF, which is also a valid data byte;
    // LibGetRxCount tells the two apart.
    EXPECT_EQ(ch->RxByte(), 0xFF);
    EXPECT_EQ(ch->GetError(), KYR_ERROR_NONE);
}

TEST_F(HandleFixture, CancelEndsPendingReadWithCountZero) {
    ASSERT_TRUE(chantest::WriteAll(pty.slave, {0x42}));
    ASSERT_TRUE(chantest::WaitReadable(pty.master));
    uint8_t b = 0;
    ASSERT_EQ(ch->RxByte(b), 1);
    // A count of 1 from a successful read makes the 0 after the cancel meaningful: it cannot be a
    // value left from the start.
    ASSERT_EQ(ch->LibGetRxCount(), 1u);

    ch->SetRxTimeout(20000);
    std::thread canceller([&] {
        // The pause lets the read begin waiting first. Should the cancel still come earlier, the
        // read ends all the same, because a cancel is kept for the next wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ch->CancelIo();
    });
    const auto start = Clock::now();
    const int32_t rc = ch->RxByte(b);
    canceller.join();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(ch->LibGetRxCount(), 0u);
    EXPECT_LT(ElapsedMs(start), 20000);  // ended by the cancel, not the fail-safe time
    EXPECT_EQ(ch->GetError(), KYR_ERROR_NONE);

    // One cancel ends one wait: the next read receives normally.
    ASSERT_TRUE(chantest::WriteAll(pty.slave, {0x43}));
    EXPECT_EQ(ch->RxByte(), 0x43);
}

TEST_F(HandleFixture, CancelBeforeTheReadEndsTheNextWait) {
    // No read is waiting yet, so the cancel has to be remembered; if it were lost, the read below
    // would last the full 20 seconds.
    ch->CancelIo();
    ch->SetRxTimeout(20000);
    uint8_t b = 0;
    EXPECT_EQ(ch->RxByte(b), 1);
    EXPECT_EQ(ch->LibGetRxCount(), 0u);
}

TEST_F(HandleFixture, TransferBoundEndsWaitingReadsAsACancelDoes) {
    ch->SetRxTimeout(20000);
    // The bound spans several reads instead of restarting with each one: the first read below gets
    // its byte within it, and the second waits until it runs out.
    ch->LibSetTransferDeadline(150);
    EXPECT_FALSE(ch->LibTransferDeadlinePassed());
    uint8_t b = 0;
    // Bytes that arrive before the bound are read as usual.
    ASSERT_TRUE(chantest::WriteAll(pty.slave, {0x41}));
    EXPECT_EQ(ch->RxByte(), 0x41);
    const auto start = Clock::now();
    EXPECT_EQ(ch->RxByte(b), 1);
    EXPECT_EQ(ch->LibGetRxCount(), 0u);
    EXPECT_LT(ElapsedMs(start), 20000);  // ended by the bound, not the fail-safe time
    EXPECT_EQ(ch->GetError(), KYR_ERROR_NONE);
    EXPECT_TRUE(ch->LibTransferDeadlinePassed());
    // Past the bound every wait ends at once; without it reads wait again.
    EXPECT_EQ(ch->RxByte(b), 1);
    EXPECT_EQ(ch->LibGetRxCount(), 0u);
    // Zero removes the bound, so the passed state is cleared and the receive time-out governs
    // reads again.
    ch->LibSetTransferDeadline(0);
    EXPECT_FALSE(ch->LibTransferDeadlinePassed());
    ch->SetRxTimeout(50);
    const auto again = Clock::now();
    EXPECT_EQ(ch->RxByte(b), 1);
    EXPECT_EQ(ch->LibGetRxCount(), 0u);
    EXPECT_GE(ElapsedMs(again), 45);  // waited for its own time-out
    ASSERT_TRUE(chantest::WriteAll(pty.slave, {0x42}));
    EXPECT_EQ(ch->RxByte(), 0x42);
}

TEST_F(HandleFixture, CancelEndsBlockedWriteWithError) {
    // Nobody reads the slave, so a large write fills the terminal's buffers.
    std::vector<uint8_t> big(4 << 20, 0x5A);
    ch->LibSetTxFailSafeTimeout(20000);
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
        ch->CancelIo();
    });
    const int32_t rc = ch->TxBuf(big.data(), static_cast<uint32_t>(big.size()));
    canceller.join();
    // A cancelled write fails, unlike a cancelled read, which returns 1 with count zero. The
    // system error ECANCELED is found in GetErrorCode, and LibGetTxCount tells how much went out
    // before the cancel.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ch->GetError(), KYR_ERROR_WINDOWS);
    EXPECT_EQ(ch->GetErrorCode(), static_cast<uint32_t>(ECANCELED));
    EXPECT_LT(ch->LibGetTxCount(), big.size());
}

TEST_F(HandleFixture, WriteThatRunsOutOfFailSafeTimeIsReportedByFailSafeResult) {
    std::vector<uint8_t> big(4 << 20, 0x5A);
    ch->LibSetTxFailSafeTimeout(60);
    const int32_t rc = ch->TxBuf(big.data(), static_cast<uint32_t>(big.size()));
    // Running out of fail-safe time still returns 1, so a caller must compare LibGetTxCount with
    // the requested length to notice a short write. Here the count lies above zero, for what the
    // terminal's buffers took, and below the 4 MiB requested.
    EXPECT_EQ(rc, 1);
    EXPECT_LT(ch->LibGetTxCount(), big.size());
    EXPECT_GT(ch->LibGetTxCount(), 0u);
}

TEST_F(HandleFixture, LargeWriteIsContinuedUntilEveryByteIsSent) {
    std::vector<uint8_t> big(256 * 1024);
    // The values run from 0 to 255 and start over, so a lost or repeated stretch shows up in the
    // comparison unless its length is a multiple of 256.
    std::iota(big.begin(), big.end(), 0);
    std::vector<uint8_t> received;
    // The reader must run alongside the write: 256 KiB do not fit into the terminal's buffers, and
    // the write would block with nobody draining the slave.
    std::thread reader([&] { received = chantest::ReadN(pty.slave, big.size(), 10000); });
    const int32_t rc = ch->TxBuf(big.data(), static_cast<uint32_t>(big.size()));
    reader.join();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(ch->LibGetTxCount(), big.size());
    EXPECT_EQ(received, big);
}

TEST_F(HandleFixture, PurgeEmptiesBufferAndLine) {
    ASSERT_TRUE(chantest::WriteAll(pty.slave, {1, 2, 3, 4}));
    ASSERT_TRUE(chantest::WaitReadable(pty.master));
    uint8_t b = 0;
    ASSERT_EQ(ch->RxByte(b), 1);
    // Bytes 2 to 4 may already sit in the channel's buffer, while 5 and 6 arrive on the line after
    // that read. The purge has to drop both groups.
    ASSERT_TRUE(chantest::WriteAll(pty.slave, {5, 6}));
    ASSERT_TRUE(chantest::WaitReadable(pty.master));

    // An unusual value shows that the purge leaves the configured time-out as it was.
    ch->SetRxTimeout(1234);
    EXPECT_EQ(ch->PurgeRx(), 1);
    EXPECT_EQ(ch->LibGetRxBuffered(), 0u);
    EXPECT_EQ(ch->LibGetRxFailSafeTimeout(), 1234u);
    // A short time-out keeps the read that must find nothing from waiting 1234 ms.
    ch->SetRxTimeout(50);
    EXPECT_EQ(ch->RxByte(b), 1);
    EXPECT_EQ(ch->LibGetRxCount(), 0u);

    // A purge with nothing pending just returns.
    EXPECT_EQ(ch->PurgeRx(), 1);
    EXPECT_EQ(ch->Purge(), 1);
}

TEST_F(HandleFixture, LineThatHangsUpMidReadGivesClearError) {
    ch->SetRxTimeout(20000);
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        pty.CloseSlave();
    });
    uint8_t b = 0;
    const auto start = Clock::now();
    const int32_t rc = ch->RxByte(b);
    closer.join();
    // A hang-up is told apart from silence by the return value: silence gives 1 with count zero, a
    // hang-up gives 0 and an error. On Linux, reading the master once the slave side is closed
    // fails with EIO.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ch->LibGetRxCount(), 0u);
    EXPECT_EQ(ch->GetError(), KYR_ERROR_WINDOWS);
    EXPECT_EQ(ch->GetErrorCode(), static_cast<uint32_t>(EIO));
    EXPECT_LT(ElapsedMs(start), 20000);
}

TEST_F(HandleFixture, AsciiHexByteReadsTwoDigitsAndRefusesAnythingElse) {
    // The characters form the pairs "3F", "ab" and "G7"; the last one fails at its first
    // character.
    ASSERT_TRUE(chantest::WriteAll(pty.slave, {'3', 'F', 'a', 'b', 'G', '7'}));
    ASSERT_TRUE(chantest::WaitReadable(pty.master));
    uint8_t v = 0;
    ASSERT_EQ(ch->RxAsciiHexByte(v), 1);
    EXPECT_EQ(v, 0x3F);
    ASSERT_EQ(ch->RxAsciiHexByte(v), 1);
    EXPECT_EQ(v, 0xAB);  // lower-case digits are digits too
    // A character that is no digit makes the frame malformed; v unchanged.
    EXPECT_EQ(ch->RxAsciiHexByte(v), 0);
    EXPECT_EQ(ch->GetError(), KYR_ERROR_RESPONSE);
    EXPECT_EQ(v, 0xAB);
    // The second character does not arrive: a time-out, never a digit 0.
    ch->SetRxTimeout(30);
    // The error of the malformed pair is cleared so that the time-out below is seen as a new
    // error.
    ch->ClearError();
    // Silence is a failure here, while RxByte returns 1 for it: half a byte has no value that
    // could be handed back.
    EXPECT_EQ(ch->RxAsciiHexByte(v), 0);
    EXPECT_EQ(ch->GetError(), KYR_ERROR_RXTIMEOUT);
    EXPECT_EQ(v, 0xAB);
}

TEST_F(HandleFixture, TrafficLogOnWritesTheTransferLines) {
    std::string console;
    // The sink and the log path are set before logging is switched on, so the first transfer line
    // already goes to them.
    CKyrTrafficLog::SetConsoleSink([&](std::string_view t) { console += t; });
    CKyrTrafficLog::SetLogPath(::testing::TempDir() + "handle_channel_log.txt");
    CKyrWaitObject::Set_Traffic_Log(1);
    const uint8_t out[] = {0x10, 0x20};
    ch->TxBuf(out, 2);
    ASSERT_TRUE(chantest::WriteAll(pty.slave, {0x30}));
    ASSERT_TRUE(chantest::WaitReadable(pty.master));
    uint8_t b = 0;
    ch->RxByte(b);
    // Logging and the sink are static settings, so they are switched off before the checks; the
    // sink also refers to the local string.
    CKyrWaitObject::Set_Traffic_Log(0);
    CKyrTrafficLog::SetConsoleSink({});
    EXPECT_NE(console.find("CKyrComHandle::TxBuf(2): Sent 2 bytes..."), std::string::npos)
        << console;
    EXPECT_NE(console.find("CKyrComHandle::RxBuf(2): Received 1 byte(s)..."), std::string::npos);
    EXPECT_NE(console.find("     0: 0x10 0x20 \n"), std::string::npos);
}

}  // namespace
