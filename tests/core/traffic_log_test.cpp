/*
 * Checks what the traffic log puts into its files and on the console, partly through direct calls
 * and partly through waits that log their own steps. The switch and the masking choice are static,
 * so they outlive a single object; the fixture therefore turns the switch on before each of its
 * tests. Text is handed over with bare line feeds and reaches the files with carriage returns
 * added, which is why expected file contents and expected console texts differ in their line ends.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rdraccess/traffic_log.h"
#include "support/log_capture.h"
#include "rdraccess/wait_object.h"

using namespace Tarnwick::RdrAccess;
namespace fs = std::filesystem;

namespace {

class Waiter : public CKyrWaitObject {
public:
    // Ends the wait thread while the object is still a whole Waiter, before its base part is torn
    // down.
    ~Waiter() override { Dispose(); }
    using CKyrWaitObject::StartWaiting;
};

using rdrtest::ReadFile;

// Each test writes into a fresh directory of its own, with the log on.
class TrafficLogTest : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so no test writes without a
    // working capture.
    void SetUp() override {
        ASSERT_TRUE(capture.ok());
        CKyrWaitObject::Set_Traffic_Log(1);
    }
    std::string Console() { return capture.Console(); }

    // Must stay the first member: the paths below are initialised from it, and members are built
    // in the order of their declaration.
    rdrtest::LogCapture capture{"rdrlog"};
    const fs::path m_dir = capture.dir().path();
    const fs::path m_log = capture.log();
    const fs::path m_backup = capture.backup();
    const fs::path m_minbuf = capture.minbuf();
};

// What one successful wait adds to the log. The rotation test also uses its length to work out the
// expected file size.
const std::string kWaitLines =
    "   CKyrWaitObject::StartWaiting()\r\n"
    "      waitResult = 1\r\n"
    "   CKyrWaitObject::StartWaiting() exited without error\r\n";

}  // namespace

// Uses no fixture, because SetUp would turn the switch on before the defaults could be read.
TEST(TrafficLogDefaults, SwitchOffAndPathsInTheWorkingDirectory) {
    EXPECT_EQ(CKyrWaitObject::TrafficLog.load(), 0);
    // Both names must stand for one variable, so that a change through either class is seen by the
    // other.
    EXPECT_EQ(&CKyrWaitObject::TrafficLog, &CKyrTrafficLog::Switch);
    EXPECT_FALSE(CKyrTrafficLog::IsOn());
    EXPECT_EQ(CKyrTrafficLog::GetLogPath(), "Varnoke_v2.4.0.2_Traffic_log.txt");
    EXPECT_EQ(CKyrTrafficLog::GetBackupPath(), "Varnoke_v2.4.0.2_Traffic_log.bak.txt");
    EXPECT_EQ(CKyrTrafficLog::GetMinbufPath(), "Varnoke_v2.4.0.1_minbuf_log.txt");
    EXPECT_FALSE(CKyrTrafficLog::GetMaskPersonalData());
}

TEST_F(TrafficLogTest, OnlyTheValueOneSwitchesTheLogOn) {
    for (int32_t value : {0, 2, -1}) {
        CKyrWaitObject::Set_Traffic_Log(value);
        Waiter w;
        CKyrEvent action;
        action.Set();
        // The wait still completes with the log off; only its lines are left out, so no file may
        // appear.
        EXPECT_EQ(w.StartWaiting(&action), KYR_WAIT_COMPLETE);
        EXPECT_FALSE(CKyrTrafficLog::Write("x\n"));
        EXPECT_FALSE(fs::exists(m_log)) << "switch " << value;
    }
    CKyrWaitObject::Set_Traffic_Log(1);
    EXPECT_TRUE(CKyrTrafficLog::Write("x\n"));
    EXPECT_TRUE(fs::exists(m_log));
}

TEST_F(TrafficLogTest, WaitWritesItsLinesWithCarriageReturns) {
    Waiter w;
    CKyrEvent action;
    action.Set();
    EXPECT_EQ(w.StartWaiting(&action), KYR_WAIT_COMPLETE);
    EXPECT_EQ(ReadFile(m_log), kWaitLines);
    struct stat st {};
    ASSERT_EQ(stat(m_log.c_str(), &st), 0);
    // The group and other bits must all be clear: mode 0600 gives 0 here, while 0640 would leave
    // 0040 and fail.
    EXPECT_EQ(st.st_mode & 0077, 0u);
}

TEST_F(TrafficLogTest, RefusedWaitsWriteTheirReasons) {
    Waiter w;
    EXPECT_EQ(w.StartWaiting(nullptr), KYR_WAIT_ERROR);
    EXPECT_EQ(ReadFile(m_log),
              "   CKyrWaitObject::StartWaiting()\r\n"
              "      No Action Event has been specified. KYR_ERROR_WAITING reported ***2\r\n"
              "      waitResult = 4\r\n");

    fs::remove(m_log);
    CKyrEvent broken;
    // An event with handle -1 is still accepted as an action event, so the failure comes from the
    // wait itself and is logged as ***4, not as the ***2 of a missing event.
    broken.SetHandle(-1);
    EXPECT_EQ(w.StartWaiting(&broken), KYR_WAIT_ERROR);
    const std::string text = ReadFile(m_log);
    EXPECT_NE(text.find("      WAIT ERROR Signalled. KYR_ERROR_WAITING reported ***4\r\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("      waitResult = 4\r\n"), std::string::npos);
}

TEST_F(TrafficLogTest, WaitOnABusyObjectLogsThatTheThreadIsNotDormant) {
    CKyrWaitObject::SetFixedActionTimeout(10000);
    {
        Waiter w;
        CKyrEvent action;
        std::thread caller([&] { w.StartWaiting(&action); });
        // The second call is refused only while the first wait is running, so poll, for a bounded
        // time, until the thread has reached the action event.
        for (int i = 0; i < 5000 && w.GetWorkerThreadState() != CKyrWaitObject::kStateWaitingForAction;
             ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Drops the opening lines of the first wait; from here on the file holds the refused call
        // and the end of the first one.
        fs::remove(m_log);
        CKyrEvent other;
        EXPECT_EQ(w.StartWaiting(&other), KYR_WAIT_ERROR);
        action.Set();
        caller.join();
    }
    CKyrWaitObject::SetFixedActionTimeout(CKyrWaitObject::kFixedActionTimeout);
    EXPECT_NE(ReadFile(m_log).find(
                  "      Thread is not dormant (aborted). KYR_ERROR_WAITING reported ***3\r\n"),
              std::string::npos);
}

TEST_F(TrafficLogTest, RotatesAboveTheLimitOnly) {
    struct Case {
        size_t size;
        bool rotated;
    };
    // The limit itself is still allowed: a file of 512000 bytes is appended to, one byte more
    // moves it to the backup.
    for (const Case& c : {Case{512000, false}, Case{512001, true}}) {
        SCOPED_TRACE(c.size);
        fs::remove(m_log);
        {
            std::ofstream(m_backup, std::ios::binary) << "old backup";
            std::ofstream(m_log, std::ios::binary) << std::string(c.size, 'a');
        }
        Waiter w;
        CKyrEvent action;
        action.Set();
        EXPECT_EQ(w.StartWaiting(&action), KYR_WAIT_COMPLETE);
        if (c.rotated) {
            // The whole old log has replaced the earlier backup, and the new log starts with the
            // lines of this wait alone.
            EXPECT_EQ(fs::file_size(m_backup), c.size);
            EXPECT_EQ(ReadFile(m_log), kWaitLines);
        } else {
            EXPECT_EQ(ReadFile(m_backup), "old backup");
            // These lines carry the file past 512000 bytes and still stay together in it.
            EXPECT_EQ(fs::file_size(m_log), c.size + kWaitLines.size());
        }
    }
}

TEST_F(TrafficLogTest, SymbolicLinkIsNotFollowed) {
    const fs::path target = m_dir / "elsewhere.txt";
    std::ofstream(target, std::ios::binary) << "keep";
    fs::create_symlink(target, m_log);
    EXPECT_FALSE(CKyrTrafficLog::Write("secret line\n"));
    // The return value alone would not show a line that had gone through the link, so the target
    // is read as well.
    EXPECT_EQ(ReadFile(target), "keep");
    EXPECT_EQ(Console(), "Cannot open file.\n");
}

TEST_F(TrafficLogTest, LinesFromManyThreadsAreWrittenWhole) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                CKyrTrafficLog::Write("thread " + std::to_string(t) + " line " + std::to_string(i) +
                                      " " + std::string(40, 'x') + "\n");
        });
    for (auto& th : threads) th.join();
    std::istringstream in(ReadFile(m_log));
    std::set<std::string> seen;
    std::string line;
    int count = 0;
    // The extra 10 bounds the loop yet lets surplus lines be counted, so the check against 800 can
    // fail in both directions.
    while (std::getline(in, line) && count < kThreads * kLines + 10) {
        ++count;
        // getline takes off the line feed only, so the carriage return is still part of the line.
        ASSERT_TRUE(std::regex_match(line, std::regex("thread [0-3] line [0-9]+ x{40}\r")))
            << line;
        seen.insert(line);
    }
    EXPECT_EQ(count, kThreads * kLines);
    // Thread and line number make each text unique; a line written twice in place of a lost one
    // would keep the count but shrink the set.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
}

TEST_F(TrafficLogTest, MinbufFileIsWrittenWhateverTheSwitch) {
    CKyrWaitObject::Set_Traffic_Log(0);
    EXPECT_TRUE(CKyrTrafficLog::WriteMinbuf("missing buffer\n"));
    EXPECT_EQ(ReadFile(m_minbuf), "missing buffer\r\n");
}

TEST(TrafficLogFormat, DateTimeLine) {
    // Checks the shape, not the calendar: month 19 would pass, and so does second 60, which a leap
    // second can give.
    EXPECT_TRUE(std::regex_match(CKyrTrafficLog::DateTimeLine(),
                                 std::regex("System DateTime: [01][0-9]/[0-3][0-9]/[0-9]{2} "
                                            "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\n")))
        << CKyrTrafficLog::DateTimeLine();
}

TEST(TrafficLogFormat, DumpTexts) {
    const std::vector<uint8_t> abc = {0x41, 0x42, 0x0D};
    // The carriage return 0x0D is not printable, so the text column shows \x7f in its place.
    EXPECT_EQ(CKyrTrafficLog::DumpToString(abc), "     0: 0x41 0x42 0x0D | AB\x7f\n");
    EXPECT_EQ(CKyrTrafficLog::DumpRows(abc), "     0: 0x41 0x42 0x0D \n");
    EXPECT_EQ(CKyrTrafficLog::DumpToString({}), "");
    EXPECT_EQ(CKyrTrafficLog::DumpRows({}), "");

    std::vector<uint8_t> eleven;
    // Counts from 0x7E to 0x88. A row takes ten bytes, so the eleventh opens a row labelled 10,
    // and only 0x7E is shown as itself.
    for (uint8_t b = 0x7E; eleven.size() < 11; ++b) eleven.push_back(b);
    EXPECT_EQ(CKyrTrafficLog::DumpToString(eleven),
              "     0: 0x7E 0x7F 0x80 0x81 0x82 0x83 0x84 0x85 0x86 0x87 | ~\x7f\x7f\x7f\x7f\x7f"
              "\x7f\x7f\x7f\x7f\n"
              "    10: 0x88 | \x7f\n");

    const std::vector<uint8_t> one = {0x55};
    EXPECT_EQ(CKyrTrafficLog::DumpLogLines(one), "0x55\n");
    const std::vector<uint8_t> two = {0x0A, 0xFF};
    // A lone byte is written without indent; with two, each line starts with 61 blanks.
    EXPECT_EQ(CKyrTrafficLog::DumpLogLines(two),
              std::string(61, ' ') + "0x0A\n" + std::string(61, ' ') + "0xFF\n");
}

TEST_F(TrafficLogTest, DumpPrintsRowsAndLogsOneLinePerByte) {
    const std::vector<uint8_t> one = {0x55};
    CKyrTrafficLog::Dump(one);
    EXPECT_EQ(Console(), "     0: 0x55 \n");
    EXPECT_EQ(ReadFile(m_log), "0x55\r\n");
}

TEST_F(TrafficLogTest, PayloadIsMaskedBySensitivity) {
    // Frame: start, address, code, length, 3 payload bytes, check.
    const std::vector<uint8_t> frame = {0xFF, 0x0A, 0x01, 0x03, 0x31, 0x32, 0x33, 0x38, 0xF6};
    const std::string clear = "     0: 0xFF 0x0A 0x01 0x03 0x31 0x32 0x33 0x38 0xF6 ";
    const std::string masked = "     0: 0xFF 0x0A 0x01 0x03 0x** 0x** 0x** 0x38 0xF6 ";
    struct Case {
        KYR_PAYLOAD_SENSITIVITY sensitivity;
        bool maskPersonal;
        bool hidden;
    };
    // Public data is shown and secret data hidden whatever the setting; only personal data follows
    // it.
    for (const Case& c : {Case{KYR_PAYLOAD_PUBLIC, false, false}, Case{KYR_PAYLOAD_PUBLIC, true, false},
                          Case{KYR_PAYLOAD_PERSONAL, false, false},
                          Case{KYR_PAYLOAD_PERSONAL, true, true}, Case{KYR_PAYLOAD_SECRET, false, true},
                          Case{KYR_PAYLOAD_SECRET, true, true}}) {
        SCOPED_TRACE(testing::Message() << int(c.sensitivity) << " " << c.maskPersonal);
        CKyrTrafficLog::SetMaskPersonalData(c.maskPersonal);
        // Offset 4 and length 3 cover 0x31 0x32 0x33, the "123" of the text column. The byte after
        // them, 0x38, stays readable as "8".
        const CKyrDumpMask mask{4, 3, c.sensitivity};
        EXPECT_EQ(CKyrTrafficLog::DumpRows(frame, &mask), (c.hidden ? masked : clear) + "\n");
        EXPECT_EQ(CKyrTrafficLog::DumpToString(frame, &mask),
                  (c.hidden ? masked : clear) + "| \x7f\x7f\x7f\x7f" + (c.hidden ? "***" : "123") +
                      "8\x7f\n");
        fs::remove(m_log);
        CKyrTrafficLog::Dump(frame, &mask);
        const std::string log = ReadFile(m_log);
        // 0x31 occurs only in the payload, so its absence from the file proves the mask was
        // applied there too, not just in the returned texts.
        EXPECT_EQ(log.find("0x31") == std::string::npos, c.hidden);
        EXPECT_NE(log.find("0xF6"), std::string::npos);
    }
    // A mask reaching past the frame masks only what is there.
    const CKyrDumpMask beyond{7, 100, KYR_PAYLOAD_SECRET};
    // Of the 100 bytes asked for from offset 7, the nine-byte frame has two: 0x38 and 0xF6.
    EXPECT_EQ(CKyrTrafficLog::DumpRows(frame, &beyond),
              "     0: 0xFF 0x0A 0x01 0x03 0x31 0x32 0x33 0x** 0x** \n");
}
