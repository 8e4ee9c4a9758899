// The protocol engine against its documented texts and bounds: the traffic-log
// lines of a whole transaction, the scanner's second diagnostic file, the
// duration of the last transaction, masking of secret payloads in the dumps,
// the garbage bound for slow noise and the payload position of a failed scan.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/responder.h"
#include "support/log_capture.h"
#include "rdraccess/globals.h"
#include "rdraccess/hand_reader.h"
#include "rdraccess/handle_channel.h"
#include "rdraccess/network.h"
#include "rdraccess/status.h"
#include "rdraccess/traffic_log.h"
#include "rdraccess/wait_object.h"

using namespace Tarnwick::RdrAccess;
using rdrtest::Action;
using rdrtest::Bytes;
namespace fs = std::filesystem;

namespace {

using rdrtest::ReadFile;

// The lines of a log file; every line must end in "\r\n".
std::vector<std::string> FileLines(const std::string& text) {
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) {
            ADD_FAILURE() << "text after the last line end: " << text.substr(pos);
            break;
        }
        const std::string line = text.substr(pos, end - pos);
        EXPECT_EQ(line.find('\n'), std::string::npos) << "bare line feed in: " << line;
        out.push_back(line);
        pos = end + 2;
    }
    return out;
}

std::string DumpLine(uint8_t b) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", b);
    return std::string(61, ' ') + hex;
}

// Log into a fresh directory (switched on by the tests); the console is captured.
class LogDir : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(capture.ok()); }
    static void LogOn() { CKyrWaitObject::Set_Traffic_Log(1); }
    static void LogOff() { CKyrWaitObject::Set_Traffic_Log(0); }
    std::string Console() { return capture.Console(); }

    rdrtest::LogCapture capture{"rdraudit"};
    const fs::path m_dir = capture.dir().path();
    const fs::path m_log = capture.log();
    const fs::path m_minbuf = capture.minbuf();
};

// A network over loopback TCP with a reader at address 1 and a responder.
struct Line {
    explicit Line(uint32_t rxTimeoutMs = 300) : pair(rdrtest::MakeTcp()) {
        auto channel = std::make_unique<CKyrComHandle>(TCP, pair.host);
        channel->SetRxTimeout(rxTimeoutMs);
        net = std::make_unique<CKyrNetwork>(std::move(channel));
        reader = std::make_unique<CKyrHandReader>(net.get(), 1);
        responder = std::make_unique<rdrtest::Responder>(pair.device);
    }
    ~Line() {
        responder->Stop();
        reader.reset();
        net.reset();
    }
    rdrtest::LinePair pair;
    std::unique_ptr<CKyrNetwork> net;
    std::unique_ptr<CKyrHandReader> reader;
    std::unique_ptr<rdrtest::Responder> responder;
};

// A codec with a fixed payload, sending `out` and accepting any reply.
class FixedPayload : public CKyrRspData {
public:
    FixedPayload(Bytes out, KYR_PAYLOAD_SENSITIVITY s)
        : CKyrRspData(static_cast<uint16_t>(out.size())), m_out(std::move(out)) {
        SetSensitivity(s);
    }
    int32_t ToBinary(uint8_t* buf) override {
        std::memcpy(buf, m_out.data(), m_out.size());
        return 1;
    }
    int32_t FromBinary(const uint8_t* buf) override {
        seen.assign(buf, buf + rspLen);
        return 1;
    }
    Bytes m_out;
    Bytes seen;
};

// Matches the lines of two writers that interleave line by line: each
// writer's lines must appear in its own order, and nothing else may appear.
// An expected line starting with "~re:" is a regular expression.
void ExpectInterleaving(const std::vector<std::string>& lines,
                        const std::vector<std::vector<std::string>>& writers) {
    std::vector<size_t> next(writers.size(), 0);
    auto matches = [](const std::string& want, const std::string& got) {
        if (want.rfind("~re:", 0) == 0) return std::regex_match(got, std::regex(want.substr(4)));
        return want == got;
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        bool found = false;
        for (size_t w = 0; w < writers.size() && !found; ++w) {
            if (next[w] < writers[w].size() && matches(writers[w][next[w]], lines[i])) {
                ++next[w];
                found = true;
            }
        }
        ASSERT_TRUE(found) << "unexpected log line " << i << ": [" << lines[i] << "]";
    }
    for (size_t w = 0; w < writers.size(); ++w)
        EXPECT_EQ(next[w], writers[w].size()) << "writer " << w << " stopped at line " << next[w]
                                               << ": " << writers[w][std::min(next[w], writers[w].size() - 1)];
}

const char* const kAddr = "0x[0-9a-f]+";

}  // namespace

// --- The lines of one status transaction ------------------------------------

TEST_F(LogDir, StatusTransactionWritesEveryLogLineInOrder) {
    Line line;
    ASSERT_TRUE(line.pair.ok());
    const Bytes reply = rdrtest::StatusReply(0x01, 0x10, 0x80);
    line.responder->SetDefault(Action::Send(reply));
    LogOn();
    KYR_STATUS st;
    CKyrStatus codec(&st);
    ASSERT_EQ(line.reader->DoCommand(KYR_CMD_SEND_STATUS_CRC, nullptr, &codec), 1)
        << line.reader->ErrorText();
    LogOff();

    // The caller: date, command, the wait, the end of the transaction.
    const std::vector<std::string> caller = {
        "~re:System DateTime: [01][0-9]/[0-3][0-9]/[0-9]{2} [0-2][0-9]:[0-5][0-9]:[0-5][0-9]",
        "CKyrNetwork::LibStartCommand()     KYR_COMMAND_TYPE = 0x44",
        "   CKyrWaitObject::StartWaiting()",
        "      waitResult = 1",
        "   CKyrWaitObject::StartWaiting() exited without error",
        "CKyrNetwork::LibStartCommand() exited without error",
        std::string(69, '~'),
        "",
    };
    // The worker: the frame sent, then the reply scanned byte by byte.
    std::vector<std::string> worker = {"         CKyrComHandle::TxBuf(2): Sent 8 byte..."};
    for (uint8_t b : Bytes{0xFF, 0x0A, 0x01, 0x44, 0x00, 0x38, 0xF6, 0xFF}) worker.push_back(DumpLine(b));
    worker.push_back("CKyrHandReader::LibScanResponse()");
    for (size_t i = 0; i < reply.size(); ++i) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", reply[i]);
        // A single received byte is dumped right after the count, without blanks.
        worker.push_back(std::string("         CKyrComHandle::RxBuf(2): Received 1 byte(s)...") + hex);
        if (i == 4) worker.push_back(std::string("~re:           m_inbuf \\(line#526\\) = ") + kAddr);
        worker.push_back(std::string("~re:           m_inbuf \\(line#662\\) = ") + kAddr +
                         "     m_inlen = " + std::to_string(i));
    }
    worker.push_back("CKyrHandReader::LibScanResponse() exited without error");

    const std::string text = ReadFile(m_log);
    ExpectInterleaving(FileLines(text), {caller, worker});
    // The log ends with the separator and an empty line.
    EXPECT_EQ(text.substr(text.size() - 73), std::string(69, '~') + "\r\n\r\n");

    // The buffer address is the same in every scanner line.
    std::smatch m;
    std::set<std::string> addresses;
    const std::regex addr(R"(m_inbuf \(line#[0-9]+\) = (0x[0-9a-f]+))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), addr); it != std::sregex_iterator(); ++it)
        addresses.insert((*it)[1]);
    EXPECT_EQ(addresses.size(), 1u);

    // Console: the date, the scanner's entry and exit, the channel's lines and rows.
    const std::string console = Console();
    EXPECT_TRUE(std::regex_search(console, std::regex("^System DateTime: [0-9/]{8} [0-9:]{8}\n")));
    EXPECT_NE(console.find("CKyrHandReader::LibScanResponse()\n"), std::string::npos);
    EXPECT_NE(console.find("CKyrHandReader::LibScanResponse() exited without error\n"), std::string::npos);
    EXPECT_NE(console.find("CKyrComHandle::TxBuf(2): Sent 8 bytes...\n"
                           "     0: 0xFF 0x0A 0x01 0x44 0x00 0x38 0xF6 0xFF \n"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("CKyrComHandle::RxBuf(2): Received 1 byte(s)...     0: 0x0A \n"),
              std::string::npos);
    // The per-byte buffer lines go to the log only.
    EXPECT_EQ(console.find("m_inbuf"), std::string::npos);
}

TEST_F(LogDir, FailedWaitWritesItsLinesAndClearsTheDuration) {
    // The wait runs out while the scan still waits for a reply.
    CKyrWaitObject::SetFixedActionTimeout(200);
    Line line(20000);
    LogOn();
    CKyrStatus codec(nullptr);
    EXPECT_EQ(line.reader->DoCommand(KYR_CMD_SEND_STATUS_CRC, nullptr, &codec), 0);
    LogOff();
    CKyrWaitObject::SetFixedActionTimeout(CKyrWaitObject::kFixedActionTimeout);
    EXPECT_EQ(line.net->GetError(), KYR_ERROR_WAITING);
    EXPECT_EQ(line.net->GetLastCommandTicks(), 0);
    const std::string text = ReadFile(m_log);
    // A handle channel does not report itself connected, so the completion
    // time-out keeps its first value.
    EXPECT_NE(text.find("      CKyrNetwork::StartCommand(): Did not receive KYR_WAIT_COMPLETE Signal.\r\n"
                        "      CKyrNetwork::StartCommand(): RxTimeout of 6500 ms.\r\n"
                        "      CKyrNetwork::StartCommand(): WaitResult = 3\r\n"
                        "CKyrNetwork::LibStartCommand() exited with error (KYR_ERROR_WAITING)\r\n\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("      waitResult = 3\r\n   CKyrWaitObject::StartWaiting() exited without error\r\n"),
              std::string::npos);
    // The engine abandoned the pending read.
    EXPECT_NE(Console().find("CKyrComHandle::RxBuf(3): Cancel Event!\n"), std::string::npos);
}

// --- Duration of the last transaction ---------------------------------------

TEST(EngineLogTexts, LastCommandTicksHoldsTheDurationOfTheTransaction) {
    rdrtest::LinePair pair = rdrtest::MakeTcp();
    ASSERT_TRUE(pair.ok());
    auto channel = std::make_unique<CKyrComHandle>(TCP, pair.host);
    channel->SetRxTimeout(2000);
    CKyrNetwork net(std::move(channel));
    CKyrHandReader reader(&net, 1);
    EXPECT_EQ(net.GetLastCommandTicks(), 0);

    constexpr int kDelayMs = 120;
    std::thread device([&] {
        // One request in, the reply after a pause.
        Bytes got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got.size() < 8 && std::chrono::steady_clock::now() < end) {
            pollfd p{pair.device, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            uint8_t buf[64];
            const ssize_t n = ::read(pair.device, buf, sizeof buf);
            if (n <= 0) break;
            got.insert(got.end(), buf, buf + n);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kDelayMs));
        const Bytes reply = rdrtest::StatusReply();
        EXPECT_EQ(::write(pair.device, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    });
    CKyrStatus codec(nullptr);
    EXPECT_EQ(reader.DoCommand(KYR_CMD_SEND_STATUS_CRC, nullptr, &codec), 1) << reader.ErrorText();
    device.join();
    EXPECT_GE(net.GetLastCommandTicks(), kDelayMs - 1);
    net.SetLastCommandTicks(7);
    EXPECT_EQ(net.GetLastCommandTicks(), 7);
}

// --- The scanner's second diagnostic file -------------------------------------

TEST_F(LogDir, MissingInputBufferIsReportedInTheSecondFileWhileTheLogIsOn) {
    for (bool log : {true, false}) {
        SCOPED_TRACE(log ? "log on" : "log off");
        std::error_code ec;
        fs::remove(m_minbuf, ec);
        rdrtest::LinePair pair = rdrtest::MakePty();
        ASSERT_TRUE(pair.ok());
        CKyrHandReader reader;
        reader.Dispose();
        ASSERT_EQ(reader.GetInBuf(), nullptr);
        const Bytes reply = rdrtest::StatusReply();
        ASSERT_EQ(::write(pair.device, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
        CKyrComHandle com(TCP, pair.host);
        com.SetRxTimeout(500);
        if (log) LogOn();
        EXPECT_EQ(reader.LibScanResponse(&com, nullptr), 1);
        LogOff();
        ASSERT_NE(reader.GetInBuf(), nullptr);
        if (!log) {
            EXPECT_FALSE(fs::exists(m_minbuf));
            continue;
        }
        char addr[32];
        std::snprintf(addr, sizeof addr, "0x%x",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(reader.GetInBuf())));
        const std::vector<std::string> lines = FileLines(ReadFile(m_minbuf));
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_TRUE(std::regex_match(lines[0], std::regex("System DateTime: [0-9/]{8} [0-9:]{8}")))
            << lines[0];
        EXPECT_EQ(lines[1], "           m_inbuf (line#662) is NULL Pointer and re-allocate the memory for it!");
        EXPECT_EQ(lines[2], std::string("           m_inbuf (line#662) = ") + addr);
        const std::string console = Console();
        EXPECT_NE(console.find("           m_inbuf (line#662) is NULL Pointer and re-allocate the memory for it!\n"
                               "           m_inbuf (line#662) = " +
                               std::string(addr) + "     m_inlen = 0\n"),
                  std::string::npos)
            << console;
    }
}

// --- Masking of secret payloads in the dumps ---------------------------------

TEST_F(LogDir, SecretPayloadsAreMaskedInEveryDumpOfTheTransaction) {
    Line line;
    ASSERT_TRUE(line.pair.ok());
    line.reader->LibSetRetries(2);
    // The first attempt goes unanswered, so the frame is sent twice.
    line.responder->Push(Action::Quiet());
    const Bytes replyPayload{0x5A, 0x5B, 0x5C};
    line.responder->Push(Action::Send(rdrtest::HandReply(0x39, replyPayload)));
    line.responder->SetDefault(Action::Send(rdrtest::HandReply(0x39, {0x61, 0x62, 0x63})));
    LogOn();
    FixedPayload secret({0xDE, 0xAD, 0xBE, 0xEF}, KYR_PAYLOAD_SECRET);
    ASSERT_EQ(line.reader->DoCommand(KYR_CMD_HERE_IS_SETUP, &secret, &secret), 1)
        << line.reader->ErrorText();
    // A public transaction on the same line afterwards is dumped in clear.
    FixedPayload open({0x11, 0x22, 0x33, 0x44}, KYR_PAYLOAD_PUBLIC);
    ASSERT_EQ(line.reader->DoCommand(KYR_CMD_HERE_IS_SETUP, &open, &open), 1);
    LogOff();
    EXPECT_EQ(secret.seen, replyPayload);
    ASSERT_EQ(line.responder->FrameCount(), 3u);

    const std::string text = ReadFile(m_log);
    const std::string console = Console();
    for (uint8_t b : {0xDE, 0xAD, 0xBE, 0xEF, 0x5A, 0x5B, 0x5C}) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", b);
        EXPECT_EQ(text.find(hex), std::string::npos) << hex << " in the log";
        EXPECT_EQ(console.find(hex), std::string::npos) << hex << " on the console";
    }
    // Each of the two secret frames: header and check visible, payload hidden.
    const Bytes frame = line.responder->Frames()[0];
    std::string expected = "         CKyrComHandle::TxBuf(2): Sent 12 byte...\r\n";
    for (size_t i = 0; i < frame.size(); ++i)
        expected += (i >= 5 && i < 9 ? std::string(61, ' ') + "0x**" : DumpLine(frame[i])) + "\r\n";
    size_t first = text.find(expected);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(expected, first + 1), std::string::npos);
    // The received payload is hidden, the header around it is not.
    EXPECT_NE(text.find("Received 1 byte(s)...0x39\r\n"), std::string::npos);
    EXPECT_NE(text.find("Received 1 byte(s)...0x03\r\n"), std::string::npos);
    EXPECT_NE(text.find("Received 1 byte(s)...0x**\r\n"), std::string::npos);
    // The public frame and reply are shown whole.
    for (const char* hex : {"0x11", "0x22", "0x33", "0x44"}) EXPECT_NE(text.find(hex), std::string::npos) << hex;
    EXPECT_NE(text.find("Received 1 byte(s)...0x61\r\n"), std::string::npos);
}

// --- Bounds of the scanner --------------------------------------------------

TEST(EngineLogTexts, SlowNoiseBeforeTheStartByteEndsWithinTheGarbageBound) {
    const uint32_t saved = CKyrGlobals::maxGarbageTime.load();
    CKyrGlobals::maxGarbageTime.store(200);
    rdrtest::LinePair pair = rdrtest::MakePty();
    ASSERT_TRUE(pair.ok());
    // One noise byte every 30 ms: each arrives well within the receive
    // time-out, so only the garbage bound can end the scan early.
    constexpr int kNoiseBytes = 60;
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread noise([&] {
        const uint8_t b = 0x55;
        for (int i = 0; i < kNoiseBytes && !stop.load(); ++i) {
            if (::write(pair.device, &b, 1) == 1) sent.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    CKyrHandReader reader;
    CKyrComHandle com(TCP, pair.host);
    com.SetRxTimeout(1000);
    EXPECT_EQ(reader.LibScanResponse(&com, nullptr), 0);
    const int sentWhenDone = sent.load();
    stop.store(true);
    noise.join();
    CKyrGlobals::maxGarbageTime.store(saved);
    EXPECT_EQ(reader.GetError(), KYR_ERROR_RXTIMEOUT);
    EXPECT_EQ(reader.GetScanState(), CKyrHandReader::SS_SYNC);
    // The scan ended while the noise still ran.
    EXPECT_LT(sentWhenDone, kNoiseBytes);
    EXPECT_LT(reader.GetRxByteCount(), kNoiseBytes);
}

TEST(EngineLogTexts, FailedScanPointsAtThePayloadItRead) {
    struct Case {
        const char* name;
        Bytes wire;
        ptrdiff_t dataOffset;
    };
    Bytes badCrc = rdrtest::StatusReply(1, 2, 3);
    std::swap(badCrc[7], badCrc[8]);
    Bytes cut = rdrtest::HandReply(0x36, Bytes(20, 0x42));
    cut.resize(10);
    Bytes leading = badCrc;
    leading.insert(leading.begin(), {0xFF, 0xFF});
    const Case cases[] = {{"bad check", badCrc, 4}, {"cut in payload", cut, 4}, {"after noise", leading, 6}};
    // A good reply first, its payload at another position, so that a stale
    // position would be visible.
    Bytes good = rdrtest::HandReply(0x30, Bytes(40, 0x11));
    good.insert(good.begin(), {0xFF, 0xFF, 0xFF});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rdrtest::LinePair pair = rdrtest::MakePty();
        ASSERT_TRUE(pair.ok());
        CKyrHandReader reader;
        CKyrComHandle com(TCP, pair.host);
        com.SetRxTimeout(100);
        Bytes wire = good;
        wire.insert(wire.end(), c.wire.begin(), c.wire.end());
        ASSERT_EQ(::write(pair.device, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
        ASSERT_EQ(reader.LibScanResponse(&com, nullptr), 1);
        EXPECT_EQ(reader.LibScanResponse(&com, nullptr), 0);
        EXPECT_EQ(reader.GetDataBuf(), reader.GetInBuf() + c.dataOffset);
    }
}
