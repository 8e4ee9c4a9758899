// With the traffic log on, a finger payload its codec marks secret leaves
// its hexadecimal characters out of the log, sent and received, while the
// header, length, code and check of the frames stay visible.
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <string>

#include "commands/sim_host.h"
#include "support/log_capture.h"

using namespace CmdTest;

namespace {

// A test message whose bytes are not for the log.
class SecretMsg : public CKyrMLTestMsg {
public:
    explicit SecretMsg(int32_t n) : CKyrMLTestMsg(n) { SetSensitivity(KYR_PAYLOAD_SECRET); }
};

}  // namespace

TEST(FingerTrafficLog, SecretPayloadsAreMaskedInTheirHexForm) {
    SimHost host{Transport::Pair, {}};
    ASSERT_TRUE(host.ok()) << host.error;
    SimFingerReaderConfig cfg;
    cfg.address = 2;
    CKyrFingerReader& r = host.AddFinger(cfg);
    rdrtest::LogCapture capture{"rdrfinger"};
    ASSERT_TRUE(capture.ok());
    CKyrTrafficLog::Switch = 1;

    SecretMsg sent(3);
    std::memcpy(sent.GetData().data(), "Qz7", 3);
    SecretMsg echo(3);
    ASSERT_EQ(r.CmdSendTestMsg(sent, echo), 1) << r.ErrorText();
    ASSERT_EQ(std::memcmp(echo.GetData().data(), "Qz7", 3), 0);
    CKyrTrafficLog::Switch = 0;

    const std::string bytes = rdrtest::DumpedBytes(capture.LogText());
    ASSERT_FALSE(bytes.empty());
    // "517A37" as sent and received: 35 31 37 41 33 37.
    EXPECT_EQ(bytes.find("35 31 37 41"), std::string::npos) << bytes;
    // The command frame up to its code ("0004" and "7E") is visible, then
    // the six payload characters are masked.
    EXPECT_NE(bytes.find("FF 0C 0A 3E 02 31 31 30 30 30 34 37 45 ** ** ** ** ** ** "), std::string::npos)
        << bytes;
    // The reply's header is visible too.
    EXPECT_NE(bytes.find("0D 0A 3E FF 31 31 "), std::string::npos) << bytes;
}
