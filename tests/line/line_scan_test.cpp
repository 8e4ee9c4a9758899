// ScanLine and AskFoundReader on an in-process simulated line: every
// reader found in the frame check it speaks, at the edges of both ranges;
// the caller's callbacks see every address and can end the scan; the
// channel's receive time-out comes back however the scan ends.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "rdraccess/line.h"
#include "rdraccess/line_scan.h"
#include "rdraccess/sim.h"

using namespace Tarnwick::RdrAccess;

namespace {

constexpr uint32_t kLineTimeoutMs = 700;
// The shortest receive time-out: nothing answers at most addresses.
constexpr uint32_t kQuickMs = 10;

class LineScan : public ::testing::Test {
protected:
    void SetUp() override {
        for (const auto& [address, fcs] : {std::pair<uint8_t, KYR_FCS_TYPE>{0, KYR_CRC}, {254, KYR_CHECKSUM}}) {
            Sim::SimReaderConfig c;
            c.address = address;
            c.fcs = fcs;
            c.serialNumber = 1000u + address;
            m_sim.AddReader(c);
        }
        for (const auto& [address, fcs] : {std::pair<uint8_t, KYR_FCS_TYPE>{4, KYR_CRC}, {32, KYR_CHECKSUM}}) {
            Sim::SimFingerReaderConfig c;
            c.address = address;
            c.fcs = fcs;
            c.serialNumber = 2000u + address;
            m_sim.AddFingerReader(c);
        }
        LineDescription d;
        d.sim = true;
        d.simLine = &m_sim;
        d.rxTimeoutMs = kLineTimeoutMs;
        d.openReader = false;
        LineFailure failure;
        m_line = OpenLine(d, failure);
        ASSERT_TRUE(m_line) << failure.reason;
        ASSERT_EQ(LineTimeout(), kLineTimeoutMs);
    }

    // The receive time-out the line's channel waits by.
    uint32_t LineTimeout() { return m_line->Network().GetCom()->LibGetRxFailSafeTimeout(); }

    Sim::SimLine m_sim;
    std::unique_ptr<OpenedLine> m_line;
};

std::string Describe(const std::vector<FoundReader>& found) {
    std::string s;
    for (const FoundReader& f : found) {
        s += std::string(f.finger ? "finger " : "hand ") + std::to_string(f.address) + " " +
             LineScanCheckName(f.fcs) + "; ";
    }
    return s;
}

TEST_F(LineScan, BothChecksFindEveryReaderAndEveryAddressIsStepped) {
    LineScanOptions o;
    o.checks = {KYR_CRC, KYR_CHECKSUM};
    o.timeoutMs = kQuickMs;
    std::vector<size_t> steps;
    size_t befores = 0;
    bool sawBroadcast = false;
    o.before = [&](uint8_t address, bool finger, size_t) {
        ++befores;
        if (!finger && address == KYR_BROADCAST_ADDRESS) sawBroadcast = true;
        return true;
    };
    o.step = [&](size_t done) { steps.push_back(done); };
    const std::vector<FoundReader> found = ScanLine(m_line->Network(), o);
    EXPECT_EQ(Describe(found), "hand 0 crc; hand 254 checksum; finger 4 crc; finger 32 checksum; ");
    EXPECT_EQ(befores, kLineScanAddresses);
    EXPECT_FALSE(sawBroadcast);
    ASSERT_EQ(steps.size(), kLineScanAddresses);
    EXPECT_EQ(steps.front(), 1u);
    EXPECT_EQ(steps.back(), kLineScanAddresses);
    EXPECT_EQ(LineTimeout(), kLineTimeoutMs);

    // Each one says what it is, in its own check.
    for (const FoundReader& f : found) {
        const FoundReaderInfo info = AskFoundReader(m_line->Network(), f, 2);
        if (f.finger) {
            ASSERT_TRUE(info.finger) << int(f.address);
            EXPECT_FALSE(info.hand);
            EXPECT_EQ(info.finger->serialNumber, 2000u + f.address);
        } else {
            ASSERT_TRUE(info.hand) << int(f.address);
            EXPECT_FALSE(info.finger);
            EXPECT_EQ(info.hand->sn, 1000u + f.address);
        }
    }
}

TEST_F(LineScan, OneCheckMissesTheReadersOfTheOther) {
    LineScanOptions o;
    o.checks = {KYR_CHECKSUM};
    o.timeoutMs = kQuickMs;
    EXPECT_EQ(Describe(ScanLine(m_line->Network(), o)), "hand 254 checksum; finger 32 checksum; ");
}

TEST_F(LineScan, SilentAddressTellsNothing) {
    const FoundReaderInfo hand = AskFoundReader(m_line->Network(), {9, false, KYR_CRC}, 1);
    EXPECT_FALSE(hand.hand);
    EXPECT_FALSE(hand.finger);
    // A reader asked in the check it does not speak is silent too.
    const FoundReaderInfo finger = AskFoundReader(m_line->Network(), {32, true, KYR_CRC}, 1);
    EXPECT_FALSE(finger.finger);
}

TEST_F(LineScan, CallbackEndsTheScanAndTheTimeoutComesBack) {
    LineScanOptions o;
    o.timeoutMs = kQuickMs;
    size_t steps = 0;
    o.step = [&](size_t) { ++steps; };
    // false before hand address 3: what was found so far comes back.
    o.before = [](uint8_t address, bool, size_t) { return address < 3; };
    EXPECT_EQ(Describe(ScanLine(m_line->Network(), o)), "hand 0 crc; ");
    EXPECT_EQ(steps, 3u);
    EXPECT_EQ(LineTimeout(), kLineTimeoutMs);

    // A callback that throws ends it as well, the time-out put back.
    o.before = [](uint8_t address, bool finger, size_t found) {
        if (finger && address == 5) throw std::runtime_error("stop after " + std::to_string(found));
        return true;
    };
    o.checks = {KYR_CRC};
    try {
        (void)ScanLine(m_line->Network(), o);
        ADD_FAILURE() << "the scan went on";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "stop after 2");  // hand 0 and finger 4
    }
    EXPECT_EQ(LineTimeout(), kLineTimeoutMs);
    KYR_STATUS status;
    EXPECT_EQ(m_line->ReaderAt(0).CmdGetStatus(&status), 1);
}

}  // namespace
