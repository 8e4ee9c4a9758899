/*
 * Checks how status replies are decoded into a record of flags and how such a record is encoded
 * back, with and without scan data behind the three status bytes. A codec is tied to a record and
 * must be given the reply code and length before FromBinary() runs, which Decode() does in that
 * order. The tests for refused replies start from Marked(), keep a copy and let SameRecord() tell
 * whether the decode wrote anything. Those comparisons walk kAllFlags, so a flag left out of that
 * table would change unnoticed.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "rdraccess/status.h"

using namespace Tarnwick::RdrAccess;

namespace {

using Flag = int32_t KYR_STATUS::*;

// Every flag of the record, for checking that a decode touched only the expected ones.
constexpr Flag kAllFlags[] = {
    &KYR_STATUS::h_read,   &KYR_STATUS::led1,       &KYR_STATUS::led2,      &KYR_STATUS::led3,
    &KYR_STATUS::led4,     &KYR_STATUS::any_key,    &KYR_STATUS::aux_out1,  &KYR_STATUS::aux_out2,
    &KYR_STATUS::res_sys,  &KYR_STATUS::verify_rdy, &KYR_STATUS::rslts_rdy, &KYR_STATUS::failed_cmd,
    &KYR_STATUS::dlog_rdy, &KYR_STATUS::id_nim,     &KYR_STATUS::cmd_bsy,   &KYR_STATUS::kp_id,
    &KYR_STATUS::tmpr_st,  &KYR_STATUS::aux_in2,    &KYR_STATUS::aux_st,    &KYR_STATUS::aux_in1,
    &KYR_STATUS::door_st,  &KYR_STATUS::rex_st,     &KYR_STATUS::lock_st,   &KYR_STATUS::auxo_st,
};

// Sets code and length before the call because FromBinary() gets only a pointer and takes both
// from the codec. The length is that of the vector, so a short payload is also announced as short.
// Returns the codec's result, 1 for success and 0 for failure.
int32_t Decode(CKyrRspData& codec, uint8_t type, const std::vector<uint8_t>& payload) {
    codec.rspType = type;
    codec.rspLen = static_cast<uint16_t>(payload.size());
    return codec.FromBinary(payload.data());
}

// A record with every field set to a marker, to see whether a failed decode touched it.
KYR_STATUS_WITH_DATA Marked() {
    // The markers are values a decode would not leave in a flag: a flag becomes 0 or the mask of
    // its bit, and 77 is neither. 99 bits and 13 bytes agree with each other, since 99 bits round
    // up to 13 bytes.
    KYR_STATUS_WITH_DATA r;
    r.sysStat0 = r.sysStat1 = r.monStat = 0x5A;
    for (Flag f : kAllFlags) r.*f = 77;
    r.scanLenInBits = 99;
    r.scanLenInBytes = 13;
    r.scanData.fill(0xEE);
    return r;
}

// Compares the flags through the table and the remaining fields by name. A new field in the record
// has to be added here or in kAllFlags, or the tests for unchanged records will not cover it.
bool SameRecord(const KYR_STATUS_WITH_DATA& a, const KYR_STATUS_WITH_DATA& b) {
    for (Flag f : kAllFlags) {
        if (a.*f != b.*f) return false;
    }
    return a.sysStat0 == b.sysStat0 && a.sysStat1 == b.sysStat1 && a.monStat == b.monStat &&
           a.scanLenInBits == b.scanLenInBits && a.scanLenInBytes == b.scanLenInBytes &&
           a.scanData == b.scanData;
}

}  // namespace

TEST(Status, NewRecordIsAllZero) {
    const KYR_STATUS_WITH_DATA r;
    // The OR of the three bytes is zero only when each of them is zero.
    EXPECT_EQ(r.sysStat0 | r.sysStat1 | r.monStat, 0);
    for (Flag f : kAllFlags) EXPECT_EQ(r.*f, 0);
    EXPECT_EQ(r.scanLenInBits, 0);
    EXPECT_EQ(r.scanLenInBytes, 0);
}

TEST(Status, DecodesKnownReply) {
    KYR_STATUS r;
    CKyrStatus codec(&r);
    // 0xC8 is 0x80 + 0x40 + 0x08, which sets lock_st, auxo_st and the pair aux_in1 and aux_st that
    // share bit 3. With h_read from the first byte and kp_id from the second, five bits give six
    // flags.
    ASSERT_EQ(Decode(codec, 48, {0x01, 0x80, 0xC8}), 1);
    EXPECT_EQ(r.sysStat0, 0x01);
    EXPECT_EQ(r.sysStat1, 0x80);
    EXPECT_EQ(r.monStat, 200);
    EXPECT_EQ(r.h_read, 1);
    EXPECT_EQ(r.kp_id, 128);
    EXPECT_EQ(r.aux_in1, 8);
    EXPECT_EQ(r.aux_st, 8);
    EXPECT_EQ(r.lock_st, 128);
    EXPECT_EQ(r.auxo_st, 64);
    // Counting the non-zero flags catches a stray one that the checks by name above would miss.
    int set = 0;
    for (Flag f : kAllFlags) set += r.*f != 0 ? 1 : 0;
    EXPECT_EQ(set, 6);
}

// Each bit of the layout lands in its own flag (two flags for monitor bit 3,
// none for monitor bit 5), holding the bit's value.
TEST(Status, EachBitDecodesIntoItsFlagHoldingItsMask) {
    struct Case {
        int byte;
        uint8_t bit;
        std::vector<Flag> flags;
    };
    // One row for each of the 24 bits. The 0x20 row of byte 2 has an empty list, so there the loop
    // below demands that no flag is set at all.
    const Case cases[] = {
        {0, 0x01, {&KYR_STATUS::h_read}},     {0, 0x02, {&KYR_STATUS::led1}},
        {0, 0x04, {&KYR_STATUS::led2}},       {0, 0x08, {&KYR_STATUS::led3}},
        {0, 0x10, {&KYR_STATUS::led4}},       {0, 0x20, {&KYR_STATUS::any_key}},
        {0, 0x40, {&KYR_STATUS::aux_out1}},   {0, 0x80, {&KYR_STATUS::aux_out2}},
        {1, 0x01, {&KYR_STATUS::res_sys}},    {1, 0x02, {&KYR_STATUS::verify_rdy}},
        {1, 0x04, {&KYR_STATUS::rslts_rdy}},  {1, 0x08, {&KYR_STATUS::failed_cmd}},
        {1, 0x10, {&KYR_STATUS::dlog_rdy}},   {1, 0x20, {&KYR_STATUS::id_nim}},
        {1, 0x40, {&KYR_STATUS::cmd_bsy}},    {1, 0x80, {&KYR_STATUS::kp_id}},
        {2, 0x01, {&KYR_STATUS::tmpr_st}},    {2, 0x02, {&KYR_STATUS::aux_in2}},
        {2, 0x04, {&KYR_STATUS::door_st}},    {2, 0x08, {&KYR_STATUS::aux_in1, &KYR_STATUS::aux_st}},
        {2, 0x10, {&KYR_STATUS::rex_st}},     {2, 0x20, {}},
        {2, 0x40, {&KYR_STATUS::auxo_st}},    {2, 0x80, {&KYR_STATUS::lock_st}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "byte " << c.byte << " bit " << int{c.bit});
        std::vector<uint8_t> payload{0, 0, 0};
        // Only one bit is set per reply, so a flag that reads the wrong bit shows up as non-zero
        // in a foreign row or as zero in its own.
        payload[static_cast<size_t>(c.byte)] = c.bit;
        KYR_STATUS r;
        CKyrStatus codec(&r);
        ASSERT_EQ(Decode(codec, 48, payload), 1);
        for (Flag f : kAllFlags) {
            bool expected = false;
            for (Flag g : c.flags) expected = expected || g == f;
            // The flag holds the mask and not 1: bit 0x40 gives 64. Callers should test for
            // non-zero instead of comparing with 1.
            EXPECT_EQ(r.*f, expected ? c.bit : 0);
        }
    }
}

TEST(Status, AcceptsEveryStatusReplyCode) {
    // The plain status codec takes three reply codes, while the scan data codec below succeeds
    // only with 52.
    for (uint8_t type : {uint8_t{48}, uint8_t{52}, uint8_t{88}}) {
        KYR_STATUS r;
        CKyrStatus codec(&r);
        EXPECT_EQ(Decode(codec, type, {0x04, 0x10, 0x01}), 1) << int{type};
        EXPECT_EQ(r.led2, 4);
        EXPECT_EQ(r.dlog_rdy, 16);
        EXPECT_EQ(r.tmpr_st, 1);
        EXPECT_EQ(codec.GetError(), KYR_ERROR_NONE);
    }
}

TEST(Status, BadRepliesFailAndLeaveRecordUnchanged) {
    struct Case {
        const char* what;
        uint8_t type;
        std::vector<uint8_t> payload;
        bool nullBuffer;
        KYR_ERROR error;
    };
    // The row with two bytes and code 57 breaks two rules at once and must report the short reply,
    // which fixes the order: length before code. 48 | 0x80 is 176 and shows that the high bit of
    // the code is not masked away.
    const Case cases[] = {
        {"null buffer", 48, {0x01, 0x02, 0x03}, true, KYR_ERROR_NULLBUFFER},
        {"two bytes, looked at before the code", 57, {0x01, 0x02}, false, KYR_ERROR_SHORTRSP},
        {"two bytes", 48, {0x01, 0x02}, false, KYR_ERROR_SHORTRSP},
        {"empty", 48, {}, false, KYR_ERROR_SHORTRSP},
        {"wrong code", 57, {0x01, 0x02, 0x03}, false, KYR_ERROR_WRONGTYPE},
        {"code differing in the high bit", 48 | 0x80, {0x01, 0x02, 0x03}, false, KYR_ERROR_WRONGTYPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const KYR_STATUS_WITH_DATA before = Marked();
        KYR_STATUS_WITH_DATA r = before;
        CKyrStatus codec(&r);
        codec.rspType = c.type;
        codec.rspLen = static_cast<uint16_t>(c.payload.size());
        // A one-byte buffer stands in for an empty payload so the pointer is valid.
        const uint8_t dummy = 0;
        const uint8_t* buf = c.nullBuffer ? nullptr : (c.payload.empty() ? &dummy : c.payload.data());
        EXPECT_EQ(codec.FromBinary(buf), 0);
        EXPECT_EQ(codec.GetError(), c.error);
        EXPECT_STREQ(codec.GetErrorFile().c_str(), "kyrdata");
        EXPECT_TRUE(SameRecord(r, before));
    }
}

TEST(Status, EmptyReferenceAcceptsAnyReply) {
    // Without a record the codec returns success before it looks at code, length or buffer. That
    // is why code 57 with a single byte passes here, though both would be refused with a record
    // attached.
    CKyrStatus codec;
    EXPECT_EQ(Decode(codec, 57, {0x01}), 1);
    codec.rspLen = 0;
    EXPECT_EQ(codec.FromBinary(nullptr), 1);
    EXPECT_EQ(codec.ToBinary(nullptr), 1);
    EXPECT_EQ(CKyrStatus::GetNewInstance()->s, nullptr);
    EXPECT_EQ(CKyrStatus::GetNewInstance()->GetLen(), 3);
}

TEST(Status, EncodesFlagsIntoKnownBytes) {
    struct Case {
        const char* what;
        std::vector<std::pair<Flag, int32_t>> flags;
        std::array<uint8_t, 3> bytes;
    };
    // aux_st alone is enough to set bit 3, which it shares with aux_in1. In the second row led1
    // gives 0x02 and aux_out2 gives 0x80, together 0x82. The last row has no list, which tells the
    // loop below to set every flag; its third byte is 0xDF because monitor bit 5 (0x20) belongs to
    // no flag.
    const Case cases[] = {
        {"aux_st alone", {{&KYR_STATUS::aux_st, 1}}, {0x00, 0x00, 0x08}},
        {"any non-zero value sets the bit", {{&KYR_STATUS::led1, 1}, {&KYR_STATUS::aux_out2, 5}}, {0x82, 0x00, 0x00}},
        {"negative counts as set", {{&KYR_STATUS::kp_id, -1}, {&KYR_STATUS::res_sys, 2}}, {0x00, 0x81, 0x00}},
        {"every flag", {}, {0xFF, 0xFF, 0xDF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KYR_STATUS r;
        r.sysStat0 = 0x33;  // stale bytes are rebuilt, not kept
        // 0x20 is the monitor bit without a flag, so it would survive in the output if the encoder
        // merged new bits into the old byte.
        r.monStat = 0x20;
        if (c.flags.empty()) {
            for (Flag f : kAllFlags) r.*f = 1;
        }
        for (const auto& [f, v] : c.flags) r.*f = v;
        // The fourth byte is a guard: the encoder may write three bytes and must leave this one at
        // 0xEE.
        std::array<uint8_t, 4> buf{0xEE, 0xEE, 0xEE, 0xEE};
        CKyrStatus codec(&r);
        ASSERT_EQ(codec.ToBinary(buf.data()), 1);
        EXPECT_EQ((std::array<uint8_t, 4>{c.bytes[0], c.bytes[1], c.bytes[2], 0xEE}), buf);
        EXPECT_EQ(codec.GetCount(), 3u);
        // Encoding also changes the record: the rebuilt bytes are stored back into its three raw
        // fields.
        EXPECT_EQ(r.sysStat0, c.bytes[0]);
        EXPECT_EQ(r.sysStat1, c.bytes[1]);
        EXPECT_EQ(r.monStat, c.bytes[2]);
    }
}

TEST(Status, EncodeToNullBufferFails) {
    KYR_STATUS r;
    r.led3 = 8;
    CKyrStatus codec(&r);
    EXPECT_EQ(codec.ToBinary(nullptr), 0);
    EXPECT_EQ(codec.GetError(), KYR_ERROR_NULLBUFFER);
    // The null buffer is refused before the raw bytes are rebuilt; otherwise led3 would have
    // turned this byte into 0x08.
    EXPECT_EQ(r.sysStat0, 0);
}

TEST(StatusWithScanData, DecodesScanData) {
    struct Case {
        const char* what;
        std::vector<uint8_t> payload;  // after the three status bytes
        uint8_t bits;
        uint8_t bytes;
        std::vector<uint8_t> data;  // expected first bytes of scanData
    };
    // A bit count of 255, the largest one byte can hold, needs 32 bytes. The buffer holds the
    // count, 32 letters and one byte too many.
    std::vector<uint8_t> full{255};
    for (int i = 0; i < 32; ++i) full.push_back(static_cast<uint8_t>('A' + i % 26));
    full.push_back('!');  // bytes after the announced ones are ignored
    // The byte count is the bit count divided by eight and rounded up: 12 bits take 2 bytes, 8
    // take 1. 0x0D passes as scan data while 0x07 does not. In that row the decode still succeeds
    // and the bytes stay in scanData, so a caller has to go by the lengths to know whether there
    // is a scan.
    const Case cases[] = {
        {"12 bits", {12, 0x41, 0x42}, 12, 2, {0x41, 0x42}},
        {"8 bits", {8, 0x0D, 0x99}, 8, 1, {0x0D}},
        {"no bits", {0}, 0, 0, {}},
        {"unprintable data clears both lengths", {9, 0x41, 0x07}, 0, 0, {0x41, 0x07}},
        {"255 bits copy 32 bytes", full, 255, 32, std::vector<uint8_t>(full.begin() + 1, full.end() - 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> payload{0x02, 0x00, 0x80};
        payload.insert(payload.end(), c.payload.begin(), c.payload.end());
        KYR_STATUS_WITH_DATA r;
        // Starting from 1 makes the rows that expect zero meaningful, since a new record already
        // has both lengths at zero.
        r.scanLenInBits = 1;
        r.scanLenInBytes = 1;
        CKyrStatusWithScanData codec(&r);
        ASSERT_EQ(Decode(codec, 52, payload), 1);
        EXPECT_EQ(r.led1, 2);
        EXPECT_EQ(r.lock_st, 128);
        EXPECT_EQ(r.scanLenInBits, c.bits);
        EXPECT_EQ(r.scanLenInBytes, c.bytes);
        // Only the bytes listed in the row are compared; what follows them in scanData is not
        // checked.
        EXPECT_EQ(std::vector<uint8_t>(r.scanData.begin(), r.scanData.begin() + static_cast<long>(c.data.size())), c.data);
    }
}

// A reply shorter than its bit count announces is refused and the record
// keeps every value, the status bytes included; nothing past the payload is
// read (ASan catches that: the payload sits in its own allocation).
TEST(StatusWithScanData, ShortScanDataIsRefused) {
    // A reply needs three status bytes, the bit count and the bytes that count announces. With 12
    // bits that is 3 + 1 + 2 = 6, and the second row has only 5.
    const std::vector<std::vector<uint8_t>> payloads = {
        {0x01, 0x00, 0x00},               // no bit count
        {0x01, 0x00, 0x00, 12, 0x41},     // 12 bits need 2 bytes
        {0x01, 0x00, 0x00, 255, 0x41},    // 255 bits need 32 bytes
        {0x01, 0x00, 0x00, 1},            // 1 bit needs 1 byte
    };
    for (const auto& p : payloads) {
        SCOPED_TRACE(p.size());
        const KYR_STATUS_WITH_DATA before = Marked();
        KYR_STATUS_WITH_DATA r = before;
        CKyrStatusWithScanData codec(&r);
        auto heap = std::make_unique<uint8_t[]>(p.size());
        std::memcpy(heap.get(), p.data(), p.size());
        codec.rspType = 52;
        codec.rspLen = static_cast<uint16_t>(p.size());
        EXPECT_EQ(codec.FromBinary(heap.get()), 0);
        EXPECT_EQ(codec.GetError(), KYR_ERROR_SHORTRSP);
        EXPECT_TRUE(SameRecord(r, before));
    }
}

TEST(StatusWithScanData, OtherStatusCodesDecodeStatusThenFail) {
    for (uint8_t type : {uint8_t{48}, uint8_t{88}}) {
        const KYR_STATUS_WITH_DATA before = Marked();
        KYR_STATUS_WITH_DATA r = before;
        CKyrStatusWithScanData codec(&r);
        // Codes 48 and 88 are valid for the status part, so the three bytes are decoded before the
        // codec refuses the reply for its scan data. A result of 0 therefore does not mean an
        // untouched record here, unlike a short reply with code 52.
        EXPECT_EQ(Decode(codec, type, {0x00, 0x02, 0x04, 8, 0x41}), 0);
        EXPECT_EQ(codec.GetError(), KYR_ERROR_WRONGTYPE);
        EXPECT_EQ(r.verify_rdy, 2);
        EXPECT_EQ(r.door_st, 4);
        // The marker 77 has become 0, which proves that the status bytes were written despite the
        // failure.
        EXPECT_EQ(r.h_read, 0);
        EXPECT_EQ(r.scanLenInBits, before.scanLenInBits);
        EXPECT_EQ(r.scanData, before.scanData);
    }
}

TEST(StatusWithScanData, BadRepliesFailWithRecordUnchanged) {
    struct Case {
        const char* what;
        uint8_t type;
        std::vector<uint8_t> payload;
        bool nullBuffer;
        KYR_ERROR error;
    };
    // Code 57 is no status code at all, so it fails before anything is written, while 48 and 88
    // above get as far as the flags.
    const Case cases[] = {
        {"null buffer", 52, {0, 0, 0, 8, 0x41}, true, KYR_ERROR_NULLBUFFER},
        {"two bytes", 52, {0, 0}, false, KYR_ERROR_SHORTRSP},
        {"wrong code", 57, {0, 0, 0, 8, 0x41}, false, KYR_ERROR_WRONGTYPE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const KYR_STATUS_WITH_DATA before = Marked();
        KYR_STATUS_WITH_DATA r = before;
        CKyrStatusWithScanData codec(&r);
        codec.rspType = c.type;
        codec.rspLen = static_cast<uint16_t>(c.payload.size());
        EXPECT_EQ(codec.FromBinary(c.nullBuffer ? nullptr : c.payload.data()), 0);
        EXPECT_EQ(codec.GetError(), c.error);
        EXPECT_TRUE(SameRecord(r, before));
    }
}

TEST(StatusWithScanData, EmptyReferenceAcceptsOnlyItsOwnCode) {
    auto codec = CKyrStatusWithScanData::GetNewInstance();
    // 36 is the longest reply: 3 status bytes, 1 bit count and 32 bytes of data.
    EXPECT_EQ(codec->GetLen(), 36);
    // Without a record the length is not checked, so one byte is enough, but the code still is.
    // The plain status codec accepts any code in this state.
    EXPECT_EQ(Decode(*codec, 52, {0x01}), 1);
    EXPECT_EQ(Decode(*codec, 48, {0x01, 0x02, 0x03}), 0);
    EXPECT_EQ(codec->GetError(), KYR_ERROR_WRONGTYPE);
}

TEST(StatusWithScanData, EncodesOnlyTheStatusBytes) {
    KYR_STATUS_WITH_DATA r;
    r.h_read = 1;
    r.rex_st = 1;
    // The bit count and the data are set to show that they are not sent. Only three bytes are
    // written although GetLen() reports 36, so the rest of a buffer of that size keeps its old
    // content.
    r.scanLenInBits = 8;
    r.scanData[0] = 0x41;
    std::array<uint8_t, 36> buf;
    buf.fill(0xEE);
    CKyrStatusWithScanData codec(&r);
    ASSERT_EQ(codec.ToBinary(buf.data()), 1);
    EXPECT_EQ(buf[0], 0x01);
    EXPECT_EQ(buf[1], 0x00);
    EXPECT_EQ(buf[2], 0x10);
    EXPECT_EQ(buf[3], 0xEE);
}

TEST(StatusWithScanData, DecodesFromAnArray) {
    KYR_STATUS_WITH_DATA r;
    CKyrStatusWithScanData codec(&r);
    // Only the code is set by hand. Unlike Decode(), the test gives no rspLen and passes the whole
    // vector instead.
    codec.rspType = 52;
    // 16 bits announce two bytes, so 'O' and 'K' are both taken and the byte length becomes 2.
    const std::vector<uint8_t> reply{0x00, 0x04, 0x00, 16, 'O', 'K'};
    ASSERT_EQ(codec.FromBinaryArray(reply), 1);
    EXPECT_EQ(r.rslts_rdy, 4);
    EXPECT_EQ(r.scanLenInBytes, 2);
    EXPECT_EQ(r.scanData[1], 'K');
}
