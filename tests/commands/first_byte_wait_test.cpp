// The wait for a reply's first byte starts when the command frame has left:
// on a slow line its wire time comes on top of the receive time-out.
#include <gtest/gtest.h>

#include "commands/sim_host.h"

namespace {

using namespace CmdTest;

// 300 bit/s: the 8-byte status frame takes about 267 ms on the wire, more
// than the receive time-out of 200 ms.
TEST(FirstByteWait, AllowsForTheWireTimeOfTheFrameAtTheLinesRate) {
    struct Case {
        const char* what;
        uint32_t hostRate;  // the rate the host's channel is told
        int32_t result;
    };
    const Case cases[] = {
        {"rate known", 300, 1},
        // Told a fast rate, the host waits as if the frame had left at once.
        {"rate unknown", 115200, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimHost host(Transport::Tcp, {1}, 200);
        RDR_ASSERT_HOST(host);
        host.line.SetLineRate(300);
        host.net->GetCom()->LibSetDataRate(c.hostRate);
        host.reader().LibSetRetries(1);
        KYR_STATUS st;
        EXPECT_EQ(host.reader().CmdGetStatus(&st), c.result) << host.reader().ErrorText();
        if (c.result == 0) {
            EXPECT_EQ(host.reader().GetError(), KYR_ERROR_RXTIMEOUT);
        }
    }
}

}  // namespace
