// rdraccess-sim --prev-datalog: the simulator program plays a reader whose
// previous-record command keeps the read pointer or moves it back, as a host
// sees it over loopback TCP.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "rdraccess/datalog.h"
#include "rdraccess/hand_reader.h"
#include "rdraccess/network_channel.h"
#include "subprocess.h"
#include "support/log_capture.h"

#ifdef RDRACCESS_SIM_PATH
namespace {

using namespace Tarnwick::RdrAccess;
using ToolTest::Child;
using ToolTest::Result;

std::array<uint8_t, CKyrDatalog::kLength> BytesOf(KYR_DATALOG& d) {
    std::array<uint8_t, CKyrDatalog::kLength> b{};
    CKyrDatalog(&d).ToBinary(b.data());
    return b;
}

TEST(SimPrevDatalog, TheOptionPicksWhatTheNextReadAnswers) {
    struct Case {
        const char* mode;
        bool sameAgain;  // the read after the previous-record command answers the same record
    };
    // Three events told apart by their format, logged at once.
    rdrtest::ScratchDir dir{"sim-prev"};
    const std::string events = (dir / "events.txt").string();
    std::ofstream(events) << "0 1 door-forced\n0 1 tamper\n0 1 request-to-exit\n";
    for (const Case c : {Case{"keeps", false}, Case{"rewinds", true}}) {
        SCOPED_TRACE(c.mode);
        Child sim(RDRACCESS_SIM_PATH, {"--tcp", "0", "--events", events, "--prev-datalog", c.mode});
        sim.Pump(std::chrono::milliseconds(10000), "readers:");
        const std::string out = sim.Out();
        const auto pos = out.find("tcp 127.0.0.1:");
        ASSERT_NE(pos, std::string::npos) << out << sim.Err();
        const auto port = static_cast<uint16_t>(std::stoi(out.substr(pos + 14)));
        auto sock = std::make_unique<CKyrComWinsock>();
        sock->SetRxTimeout(2000);
        ASSERT_EQ(sock->Connect("127.0.0.1", port), 1) << sock->ErrorText();
        CKyrHandReader reader(std::move(sock), 1);
        // The events are logged (bounded wait).
        KYR_STATUS st;
        for (int i = 0; i < 100; ++i) {
            if (reader.CmdGetStatus(&st) == 1 && st.dlog_rdy != 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        KYR_DATALOG first;
        ASSERT_EQ(reader.CmdGetDatalog(first), 1) << reader.ErrorText();
        ASSERT_NE(first.format, KYR_DLF_BUFFER_EMPTY);
        KYR_DATALOG prev;
        ASSERT_EQ(reader.CmdGetPreviousDatalog(prev), 1) << reader.ErrorText();
        EXPECT_EQ(BytesOf(prev), BytesOf(first));  // the record sent last, either way
        KYR_DATALOG next;
        ASSERT_EQ(reader.CmdGetDatalog(next), 1) << reader.ErrorText();
        EXPECT_EQ(BytesOf(next) == BytesOf(first), c.sameAgain);
        sim.Signal(SIGTERM);
        EXPECT_EQ(sim.Wait(std::chrono::milliseconds(10000)).exitCode, 0);
    }
    Child bad(RDRACCESS_SIM_PATH, {"--tcp", "0", "--prev-datalog", "back"});
    const Result refused = bad.Wait(std::chrono::milliseconds(10000));
    EXPECT_EQ(refused.exitCode, 2);
    EXPECT_NE(refused.err.find("--prev-datalog"), std::string::npos) << refused.err;
}

}  // namespace
#endif
