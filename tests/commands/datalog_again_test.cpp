// CmdGetDatalogAgain against simulated readers of both kinds of
// previous-record command, over loopback TCP: the record whose reply was lost
// comes back, the next read answers the record after it, and a failure leaves
// the host's record as it was.
#include <gtest/gtest.h>

#include <string>

#include "commands/sim_host.h"

namespace CmdTest {
namespace {

struct Mode {
    const char* name;
    SimPrevDatalog reader;
    KYR_PREV_DATALOG_MODE host;
};

class DatalogAgain : public ::testing::TestWithParam<Mode> {
protected:
    void SetUp() override {
        ASSERT_TRUE(host.ok()) << host.error;
        host.sim(1).SetPrevDatalogMode(GetParam().reader);
        EXPECT_EQ(r().SetPrevDatalogMode(GetParam().host), KYR_PREV_DATALOG_KEEPS);
        // Three records told apart by the first byte of their second area.
        for (uint8_t n : {uint8_t{1}, uint8_t{2}, uint8_t{3}}) {
            host.sim(1).LogEvent(KYR_DLF_TAMPER_ACTIVATED, SimId{}, {n, 0, 0, 0, 0});
        }
    }
    CKyrHandReader& r() { return host.reader(0); }
    // The number of a record (1 to 3), 0 for "buffer empty", -1 after a failure.
    int Next() {
        KYR_DATALOG d;
        if (r().CmdGetDatalog(d) != 1) return -1;
        return d.format == KYR_DLF_BUFFER_EMPTY ? 0 : d.pRawData2.pBCD[0];
    }
    int Again() {
        KYR_DATALOG d;
        if (r().CmdGetDatalogAgain(d) != 1) return -1;
        return d.format == KYR_DLF_BUFFER_EMPTY ? 0 : d.pRawData2.pBCD[0];
    }

    SimHost host{Transport::Tcp, {1}};
};

TEST_P(DatalogAgain, ReturnsTheRecordWhoseReplyWasLostAndReadsOnAfterIt) {
    // Nothing sent yet: "buffer empty", and the pointer has not moved.
    EXPECT_EQ(Again(), 0);
    EXPECT_EQ(Next(), 1);
    // The reader sends record 2, but its reply is cut: the host never sees it.
    host.line.InjectFault({SimFaultKind::CutReply, 1, 3, 1});
    EXPECT_EQ(Next(), -1);
    EXPECT_EQ(host.sim(1).GetUnreadDatalogCount(), 1u);
    EXPECT_EQ(Again(), 2) << r().ErrorText();
    EXPECT_EQ(Next(), 3);
    // The request that never reached the reader: asked again, the reader
    // answers the last record it sent, which the host stored already.
    host.line.InjectFault({SimFaultKind::Silence, 1, 0, 1});
    EXPECT_EQ(Next(), -1);
    EXPECT_EQ(Again(), 3);
    EXPECT_EQ(Next(), 0);
    EXPECT_EQ(host.sim(1).GetUnreadDatalogCount(), 0u);
}

TEST_P(DatalogAgain, FailureLeavesTheRecordAndTheNextAskStillRecovers) {
    EXPECT_EQ(Next(), 1);
    EXPECT_EQ(Next(), 2);
    KYR_DATALOG d;
    d.format = KYR_DLF_DURESS_ALARM;
    d.pRawData2.pBCD = {9, 9, 9, 9, 9};
    // The previous-record command fails; with a rewinding reader also the
    // get that follows it (its reply cut after the reader sent it).
    const uint32_t after = GetParam().host == KYR_PREV_DATALOG_REWINDS ? 1 : 0;
    host.line.InjectFault({SimFaultKind::CutReply, 1, 3, 1, after});
    EXPECT_EQ(r().CmdGetDatalogAgain(d), 0);
    EXPECT_NE(r().GetError(), KYR_ERROR_NONE);
    EXPECT_EQ(d.format, KYR_DLF_DURESS_ALARM);
    EXPECT_EQ(d.pRawData2.pBCD[0], 9);
    EXPECT_EQ(Again(), 2) << r().ErrorText();
    EXPECT_EQ(Next(), 3);
}

INSTANTIATE_TEST_SUITE_P(Readers, DatalogAgain,
                         ::testing::Values(Mode{"Keeps", SimPrevDatalog::Keeps, KYR_PREV_DATALOG_KEEPS},
                                           Mode{"Rewinds", SimPrevDatalog::Rewinds, KYR_PREV_DATALOG_REWINDS}),
                         [](const ::testing::TestParamInfo<Mode>& p) { return std::string(p.param.name); });

// A host that assumes a rewinding reader where the reader keeps its pointer:
// the get after the previous-record command answers another record. The call
// fails with KYR_ERROR_RESPONSE and the record unchanged, and the record that
// get took is then the one the reader sent last, so nothing is lost.
TEST(DatalogAgainModes, RewindingCallOnAKeepingReaderFailsAndLosesNothing) {
    SimHost host{Transport::Tcp, {1}};
    ASSERT_TRUE(host.ok()) << host.error;
    CKyrHandReader& r = host.reader(0);
    for (uint8_t n : {uint8_t{1}, uint8_t{2}, uint8_t{3}}) {
        host.sim(1).LogEvent(KYR_DLF_TAMPER_ACTIVATED, SimId{}, {n, 0, 0, 0, 0});
    }
    KYR_DATALOG d;
    ASSERT_EQ(r.CmdGetDatalog(d), 1);
    ASSERT_EQ(r.GetPrevDatalogMode(), KYR_PREV_DATALOG_KEEPS);
    EXPECT_EQ(r.SetPrevDatalogMode(KYR_PREV_DATALOG_REWINDS), KYR_PREV_DATALOG_KEEPS);
    d.pRawData2.pBCD[0] = 7;
    EXPECT_EQ(r.CmdGetDatalogAgain(d), 0);
    EXPECT_EQ(r.GetError(), KYR_ERROR_RESPONSE);
    EXPECT_EQ(d.pRawData2.pBCD[0], 7);
    EXPECT_EQ(r.SetPrevDatalogMode(KYR_PREV_DATALOG_KEEPS), KYR_PREV_DATALOG_REWINDS);
    ASSERT_EQ(r.CmdGetDatalogAgain(d), 1);
    EXPECT_EQ(d.pRawData2.pBCD[0], 2);
    ASSERT_EQ(r.CmdGetDatalog(d), 1);
    EXPECT_EQ(d.pRawData2.pBCD[0], 3);
}

}  // namespace
}  // namespace CmdTest
