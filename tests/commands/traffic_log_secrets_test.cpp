// With the traffic log on, a setup written to a reader and read back leaves
// its passwords out of the log, while the frames around them stay visible.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "commands/sim_host.h"
#include "support/log_capture.h"
#include "rdraccess/traffic_log.h"

using namespace CmdTest;

namespace {

class LoggedLine : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.ok()) << host.error;
        ASSERT_TRUE(capture.ok());
        CKyrTrafficLog::Switch = 1;
    }
    std::string Log() const { return capture.LogText(); }

    SimHost host{Transport::Pair, {1}};
    rdrtest::LogCapture capture{"rdrsecret"};
};

TEST_F(LoggedLine, SetupPasswordsAreMaskedBothWays) {
    KYR_SETUP_DATA setup;
    ASSERT_EQ(host.reader().CmdGetSetup(setup), 1) << host.reader().ErrorText();
    // A byte run (51 7A 37 ...) that no other field of these frames holds.
    setup.passwords[0].Set("Qz7Qz7Qz");
    ASSERT_EQ(host.reader().CmdPutSetup(setup), 1) << host.reader().ErrorText();
    KYR_SETUP_DATA back;
    ASSERT_EQ(host.reader().CmdGetSetup(back), 1) << host.reader().ErrorText();
    ASSERT_EQ(back.passwords[0].Get(), "Qz7Qz7Qz");  // the reader did take it

    const std::string log = Log();
    ASSERT_FALSE(log.empty());
    const std::string bytes = rdrtest::DumpedBytes(log);
    // Neither the sent frame nor the reply spells the password.
    EXPECT_EQ(bytes.find("51 7A 37"), std::string::npos) << bytes;
    EXPECT_EQ(log.find("Qz7"), std::string::npos);
    // The payloads are masked, the frame around them is not: the command
    // frame of the put starts FF 0A 01 3D 80 00 (setup, 128 bytes) and the
    // reply starts FF 0A FF 39 80 00.
    EXPECT_NE(bytes.find("FF 0A 01 3D 80 ** "), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("FF 0A FF 39 80 ** "), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("FF 0A 01 3D 80 00 "), std::string::npos) << bytes;
}

TEST_F(LoggedLine, PublicPayloadsStayVisible) {
    ASSERT_EQ(host.reader().CmdBeep(300, 2), 1) << host.reader().ErrorText();
    const std::string log = Log();
    const std::string bytes = rdrtest::DumpedBytes(log);
    // The whole beep frame as sent, payload 2C 02 included, and the reply.
    EXPECT_NE(bytes.find("FF 0A 01 62 02 2C 02 42 13 FF "), std::string::npos) << bytes;
    EXPECT_NE(bytes.find("FF 0A FF 30 03 "), std::string::npos) << bytes;
    EXPECT_EQ(bytes.find("**"), std::string::npos) << bytes;
}

}  // namespace
