// The library's console: a host program's standard output holds only what
// the program printed, through a reconnect storm; the library's status lines
// go to standard error, a repeated line once with a count. And the console
// sink in-process: repeats are summarised, whatever the sink.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "rdraccess/traffic_log.h"
#include "support/log_capture.h"
#ifndef _WIN32
#include "tools/subprocess.h"
#endif

namespace {

using namespace Tarnwick::RdrAccess;

[[maybe_unused]] size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
    return n;
}

#if defined(_WIN32)
TEST(ConsoleOutput, HostProgramsStandardOutputHoldsOnlyItsOwnLinesThroughAReconnect) {
    GTEST_SKIP() << "not run on Windows: the host program runs as a child process through fork "
                    "and pipes, and the refused connection's text is the POSIX one";
}
#elif defined(CONSOLE_HOST_PATH)
TEST(ConsoleOutput, HostProgramsStandardOutputHoldsOnlyItsOwnLinesThroughAReconnect) {
    constexpr int kAttempts = 30;
    const ToolTest::Result r =
        ToolTest::Run(CONSOLE_HOST_PATH, {std::to_string(kAttempts)}, std::chrono::milliseconds(60000));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Exactly the program's two lines; the failure names the system's text
    // and the address, not a bare number.
    const size_t nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(0, nl + 1), "status 1\n");
    const std::string second = r.out.substr(nl + 1);
    EXPECT_EQ(second.rfind("failed " + std::to_string(kAttempts) + " KYR_ERROR_", 0), 0u) << second;
    EXPECT_NE(second.find("Connection refused (errno 111)"), std::string::npos) << second;
    EXPECT_NE(second.find("reader 1 on 127.0.0.1:"), std::string::npos) << second;
    EXPECT_EQ(Count(r.out, "\n"), 2u) << r.out;
    EXPECT_EQ(r.out.find("PrepareLine"), std::string::npos) << r.out;

    // The library's line is on standard error once, with the count of the
    // repeats it did not print.
    const std::string line = "CKyrNetwork::PrepareLine(): the line is broken; opening it again\n";
    EXPECT_EQ(Count(r.err, line), 1u) << r.err;
    EXPECT_NE(r.err.find(CKyrTrafficLog::RepeatSummary(kAttempts - 1)), std::string::npos) << r.err;
}
#endif

TEST(ConsoleOutput, RepeatsAreCountedAndSummarisedWhenAnotherLineComes) {
    rdrtest::LogCapture capture("rdrconsole");
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        bool flush;
        std::string expected;
    };
    const std::string a = "A line\n", b = "B line\n";
    const Case cases[] = {
        {"one line", {a}, true, a},
        {"different lines", {a, b, a}, true, a + b + a},
        {"a repeat, then another line", {a, a, a, b}, false, a + CKyrTrafficLog::RepeatSummary(2) + b},
        {"a repeat at the end is summarised on flush", {b, a, a}, true, b + a + CKyrTrafficLog::RepeatSummary(1)},
        {"a storm", std::vector<std::string>(5000, a), true, a + CKyrTrafficLog::RepeatSummary(4999)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CKyrTrafficLog::Console("start\n");  // no repeat across cases
        capture.ClearConsole();
        for (const std::string& l : c.lines) CKyrTrafficLog::Console(l);
        if (c.flush) CKyrTrafficLog::FlushConsole();
        EXPECT_EQ(capture.Console(), c.expected);
    }
    EXPECT_EQ(CKyrTrafficLog::RepeatSummary(1), "    (the message above came 1 more time)\n");
}

}  // namespace
