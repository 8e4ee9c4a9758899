// Read-back records checked against bytes written out by hand from their
// layouts, and the rule that a refused reply leaves the host's record as it
// was.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "rdraccess/protocol_codes.h"
#include "rdraccess/status.h"

using namespace Tarnwick::RdrAccess;

namespace {

// Decodes from a heap buffer of exactly the payload's size, so that a read
// past the payload is caught by the address sanitizer.
int32_t DecodeExact(CKyrRspData& codec, uint8_t type, const std::vector<uint8_t>& payload) {
    auto heap = std::make_unique<uint8_t[]>(payload.empty() ? 1 : payload.size());
    if (!payload.empty()) std::memcpy(heap.get(), payload.data(), payload.size());
    codec.rspType = type;
    codec.rspLen = static_cast<uint16_t>(payload.size());
    return codec.FromBinary(heap.get());
}

}  // namespace

// Reply 52 whose scan data is cut short: nothing of it reaches the record,
// not even the three status bytes in front of the scan data.
TEST(StatusWithScanDataLayout, ShortReplyLeavesTheWholeRecordAsItWas) {
    const std::vector<std::vector<uint8_t>> payloads = {
        {0x01, 0x80, 0xC8},              // no bit count
        {0x01, 0x80, 0xC8, 12, 0x41},    // 12 bits need 2 bytes
        {0x01, 0x80, 0xC8, 255},         // 255 bits need 32 bytes
        {0x01, 0x80, 0xC8, 1},           // 1 bit needs 1 byte
    };
    for (const auto& p : payloads) {
        SCOPED_TRACE(p.size());
        KYR_STATUS_WITH_DATA r;
        r.sysStat0 = 0x5A;
        r.sysStat1 = 0x5A;
        r.monStat = 0x5A;
        r.h_read = 77;
        r.kp_id = 77;
        r.lock_st = 77;
        r.scanLenInBits = 99;
        r.scanLenInBytes = 13;
        r.scanData.fill(0xEE);
        CKyrStatusWithScanData codec(&r);
        EXPECT_EQ(DecodeExact(codec, KYR_RESP_HERE_IS_STATUS_WITH_DATA, p), 0);
        EXPECT_EQ(codec.GetError(), KYR_ERROR_SHORTRSP);
        EXPECT_EQ(r.sysStat0, 0x5A);
        EXPECT_EQ(r.sysStat1, 0x5A);
        EXPECT_EQ(r.monStat, 0x5A);
        EXPECT_EQ(r.h_read, 77);
        EXPECT_EQ(r.kp_id, 77);
        EXPECT_EQ(r.lock_st, 77);
        EXPECT_EQ(r.scanLenInBits, 99);
        EXPECT_EQ(r.scanLenInBytes, 13);
        EXPECT_EQ(r.scanData[0], 0xEE);
    }
    // The same bytes with the scan data complete decode.
    KYR_STATUS_WITH_DATA r;
    CKyrStatusWithScanData codec(&r);
    ASSERT_EQ(DecodeExact(codec, KYR_RESP_HERE_IS_STATUS_WITH_DATA, {0x01, 0x80, 0xC8, 12, 0x41, 0x42}), 1);
    EXPECT_EQ(r.h_read, 1);
    EXPECT_EQ(r.kp_id, 128);
    EXPECT_EQ(r.monStat, 0xC8);
    EXPECT_EQ(r.scanLenInBytes, 2);
}
