/*
 * Checks the 128-byte extended setup payload in both directions against bytes written out by hand.
 * Populated() and PopulatedBytes() describe the same settings, once as a record and once as a
 * payload, so a change to one needs the matching change to the other. Encode() and Decode() pass
 * records through CKyrExtSetup. A successful call in either direction also stores the payload in
 * the record's `raw`, which several tests compare along with the fields. The fixture puts the
 * process-wide check bits back, since one test switches a check off.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "rdraccess/ext_setup.h"
#include "rdraccess/globals.h"
#include "rdraccess/validators.h"
#include "records/config_codec_checks.h"

using namespace Tarnwick::RdrAccess;

namespace {

using Payload = std::array<uint8_t, 128>;

using config_checks::DataErrorOf;
using config_checks::ExpectRefused;

class ExtSetupRecord : public config_checks::ChecksRestored {};

// The values differ from the defaults and mostly from each other, so two fields swapped in the
// layout do not cancel out. Some sit on a limit: 20000 is the highest aux time accepted, since
// 20001 is refused.
KYR_EXT_SETUP_DATA Populated() {
    KYR_EXT_SETUP_DATA s;
    s.pReadyStr.Set("OK");
    s.serMode = 1;
    s.pAux0Flags.tamper = 1;
    s.pAux0Flags.duress = 1;
    s.pAux0Flags.unlock = 1;
    s.pAux1.pFlags.door = 1;
    s.pAux1.pFlags.auxkpd = 1;
    s.pAux1.time = 20000;
    s.pAux1.pClear.onverified = 0;
    s.pAux1.tz = 60;
    KYR_AUX_EVENT_FLAGS& all = s.pAux2.pFlags;
    for (int32_t* f : {&all.tamper, &all.tzviol, &all.idref, &all.duress, &all.auxin1, &all.auxin2,
                       &all.door, &all.tryagain, &all.f1key, &all.f2key, &all.power, &all.unlock,
                       &all.auxkpd}) {
        *f = 1;
    }
    all.power = 5;  // any non-zero value sets the bit
    s.pAux2.time = 0;
    // Like the event flags, this is sent as 1 for a non-zero value.
    s.pAux2.pClear.onverified = 7;
    s.pAux2.tz = 0;
    s.orDlogFlag = 2;
    s.timeScale = 3;
    s.auxKpdCtrl = 4;
    s.langType = KYR_LANG_DUTCH;
    s.dateFmt = KYR_DATE_FORMAT_7;
    s.ringCount = 5;
    s.ringTimeout = 6;
    s.ringDelay = 7;
    s.defFKMasks = 0xBEEF;
    // The byte on the wire is not 0x15: the option enableTAStandoff below adds bit 6, which gives
    // 0x15 | 0x40 = 0x55.
    s.ruleFlag = 0x15;
    s.enableTAStandoff = 1;
    s.enable_PwL5Menu = 0;
    s.out4C1 = 0x46;
    s.out4C2 = 0x47;
    s.out4C3 = 0x48;
    s.taSO1 = 0x49;
    s.taSO2 = 0x4A;
    s.taSO3 = 0x4B;
    s.taBC1 = 0x4C;
    s.taBC2 = 0x4D;
    s.taBC3 = 0x4E;
    return s;
}

// The payload of Populated(), written out from the layout.
Payload PopulatedBytes() {
    // Starts as zeros, which leaves bytes 55 to 127 as the reserved tail. Two-byte values are
    // stored low byte first. The aux 0 mask has bit 0 for tamper, bit 3 for duress and bit 11 for
    // unlock, together 0x0809, and so goes out as 0x09 0x08.
    Payload p{};
    const uint8_t head[] = {
        ' ', ' ', ' ', ' ', ' ', ' ', 'O', 'K', ' ', ' ', ' ', ' ', ' ', ' ',  // 0 ready text
        0x01,                    // 14 serial mode
        0x09, 0x08,              // 15 aux 0: tamper, duress, unlock
        0x40, 0x10,              // 17 aux 1: door, keypad
        0x20, 0x4E,              // 19 aux 1 time 20000
        0x00,                    // 21 aux 1 not cleared on verify
        0x3C,                    // 22 aux 1 time zone 60
        0xFF, 0x1F,              // 23 aux 2: all thirteen events
        0x00, 0x00,              // 25 aux 2 time
        0x01,                    // 27 aux 2 cleared on verify
        0x00,                    // 28 aux 2 time zone
        0x02, 0x03, 0x04,        // 29 datalog flag, time scale, keypad control
        0x0B, 0x07,              // 32 language, date format
        0x05, 0x06, 0x07,        // 34 ring count, time-out, delay
        0xEF, 0xBE,              // 37 function-key masks
        0x00, 0x00,              // 39 reserved
        0x55,                    // 41 rule byte 15 with bit 6
        0x00, 0x00, 0x00, 0x00,  // 42 reserved
        0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E,  // 46 output and T&A bytes
    };
    // A byte missing from the list or added to it would shift the fields behind it, so the size is
    // checked at compile time.
    static_assert(sizeof(head) == 55);
    std::memcpy(p.data(), head, sizeof(head));
    return p;
}

// The record is not const because encoding also updates its `raw`. The 0xEE filling makes a byte
// that the encoder skips differ from the expected payload, reserved bytes included.
Payload Encode(KYR_EXT_SETUP_DATA& s) {
    Payload out;
    out.fill(0xEE);
    CKyrExtSetup c(&s);
    EXPECT_EQ(c.ToBinary(out.data()), 1);
    return out;
}

// The defaults describe a valid reply, so a test names a length or code only when that is what it
// varies.
int32_t Decode(KYR_EXT_SETUP_DATA& s, const uint8_t* buf, uint16_t len = 128, uint8_t code = 65) {
    CKyrExtSetup c(&s);
    c.rspType = code;
    c.rspLen = len;
    return c.FromBinary(buf);
}

}  // namespace

TEST_F(ExtSetupRecord, PopulatedRecordEncodesToKnownBytes) {
    KYR_EXT_SETUP_DATA s = Populated();
    // Two bytes longer than the payload, to catch a write past its end.
    std::array<uint8_t, 130> buf;
    buf.fill(0xEE);
    CKyrExtSetup c(&s);
    EXPECT_EQ(c.GetLen(), 128);
    ASSERT_EQ(c.ToBinary(buf.data()), 1);
    const Payload want = PopulatedBytes();
    EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin()));
    EXPECT_EQ(buf[128], 0xEE);
    EXPECT_EQ(buf[129], 0xEE);
    EXPECT_EQ(s.raw, want);
    EXPECT_EQ(s.ruleFlag, 0x15);  // the record keeps its own fields
    EXPECT_EQ(Encode(s), want);   // and sends the same bytes again
}

// Fields that IsEquivalentTo() does not compare are checked one by one: the rule byte, its two
// options and the nine output and T&A bytes.
TEST_F(ExtSetupRecord, PopulatedBytesDecodeBack) {
    const Payload in = PopulatedBytes();
    KYR_EXT_SETUP_DATA got;
    ASSERT_EQ(Decode(got, in.data()), 1);
    KYR_EXT_SETUP_DATA want = Populated();
    want.pAux2.pFlags.power = 1;       // flags decode as 0 or 1
    want.pAux2.pClear.onverified = 1;
    EXPECT_TRUE(got.IsEquivalentTo(want));
    EXPECT_EQ(got.pReadyStr.str, want.pReadyStr.str);
    // The record takes the whole received byte, option bits included, so it differs from the 0x15
    // that was set before sending. Encoding gives 0x55 again, because the options decoded from it
    // agree with those bits.
    EXPECT_EQ(got.ruleFlag, 0x55);
    EXPECT_EQ(got.enableTAStandoff, 1);
    EXPECT_EQ(got.enable_PwL5Menu, 0);
    EXPECT_EQ(got.pAux2.pFlags.power, 1);
    EXPECT_EQ(got.pAux1.pClear.onverified, 0);
    const uint8_t nine[] = {got.out4C1, got.out4C2, got.out4C3, got.taSO1, got.taSO2,
                            got.taSO3,  got.taBC1,  got.taBC2,  got.taBC3};
    const uint8_t wantNine[] = {0x46, 0x47, 0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E};
    EXPECT_EQ(std::memcmp(nine, wantNine, 9), 0);
    EXPECT_EQ(got.raw, in);
    EXPECT_EQ(Encode(got), in);
}

TEST_F(ExtSetupRecord, NewRecordsHoldTheDocumentedDefaults) {
    KYR_EXT_SETUP_DATA s;
    // Built from zeros, so a default not listed below is expected to be 0.
    Payload want{};
    std::memcpy(want.data(), "    READY     ", 14);
    want[19] = 5;   // aux 1 time
    want[21] = 1;   // cleared on verify
    want[22] = 61;  // never
    want[25] = 5;   // aux 2 likewise
    want[27] = 1;
    want[28] = 61;
    want[29] = 1;   // datalog flag
    want[32] = 1;   // English
    want[33] = 1;   // date format 1
    EXPECT_EQ(Encode(s), want);

    KYR_EXT_SETUP_DATA robin(true);
    // Only the ready text differs between the two kinds of record; the other expected bytes are
    // reused as they stand.
    std::memcpy(want.data(), "   ENTER ID   ", 14);
    EXPECT_EQ(Encode(robin), want);

    KYR_EXT_SETUP_DATA plain(false);
    EXPECT_EQ(plain.pReadyStr.Get(), "    READY     ");
    // Init() has to undo the earlier choice as well, which shows because the ready text is part of
    // the comparison.
    robin.Init(false);
    EXPECT_TRUE(robin.IsEquivalentTo(plain));
}

TEST_F(ExtSetupRecord, EachEventFlagOwnsOneMaskBit) {
    // The position in this list is the bit number, so the order must match both the mask and the
    // constants below. The functions return references, so one table serves to set a flag and to
    // read it back.
    const std::function<int32_t&(KYR_AUX_EVENT_FLAGS&)> flags[] = {
        [](KYR_AUX_EVENT_FLAGS& f) -> int32_t& { return f.tamper; },
        [](KYR_AUX_EVENT_FLAGS& f) -> int32_t& { return f.tzviol; },
        [](KYR_AUX_EVENT_FLAGS& f) -> int32_t& { return f.idref; },
        [](KYR_AUX_EVENT_FLAGS& f) -> int32_t& { return f.duress; },
        [](KYR_AUX_EVENT_FLAGS& f) -> int32_t& { return f.auxin1; },
        [](KYR_AUX_EVENT_FLAGS& f) -> int32_t& { return f.auxin2; },
        [](KYR_AUX_EVENT_FLAGS& f) -> int32_t& { return f.door; },
        [](KYR_AUX_EVENT_FLAGS& f) -> int32_t& { return f.tryagain; },
        [](KYR_AUX_EVENT_FLAGS& f) -> int32_t& { return f.f1key; },
        [](KYR_AUX_EVENT_FLAGS& f) -> int32_t& { return f.f2key; },
        [](KYR_AUX_EVENT_FLAGS& f) -> int32_t& { return f.power; },
        [](KYR_AUX_EVENT_FLAGS& f) -> int32_t& { return f.unlock; },
        [](KYR_AUX_EVENT_FLAGS& f) -> int32_t& { return f.auxkpd; },
    };
    const int32_t maskValues[] = {KYR_AUXOUT_TAMPER, KYR_AUXOUT_TZVIOL,   KYR_AUXOUT_IDREF,
                                  KYR_AUXOUT_DURESS, KYR_AUXOUT_AUXIN1,   KYR_AUXOUT_AUXIN2,
                                  KYR_AUXOUT_DOOR,   KYR_AUXOUT_TRYAGAIN, KYR_AUXOUT_F1KEY,
                                  KYR_AUXOUT_F2KEY,  KYR_AUXOUT_POWER,    KYR_AUXOUT_UNLOCK,
                                  KYR_AUXOUT_AUXKPD};
    for (size_t bit = 0; bit < std::size(flags); ++bit) {
        SCOPED_TRACE(bit);
        EXPECT_EQ(maskValues[bit], 1 << bit);
        KYR_EXT_SETUP_DATA s;
        flags[bit](s.pAux0Flags) = 1;
        const Payload p = Encode(s);
        // Puts the two mask bytes together, low byte first. For auxkpd, bit 12, byte 15 is 0x00
        // and byte 16 is 0x10, which gives 0x1000.
        EXPECT_EQ(p[15] | (p[16] << 8), 1 << bit);

        Payload in = p;
        KYR_EXT_SETUP_DATA got;
        ASSERT_EQ(Decode(got, in.data()), 1);
        // Looks at all thirteen flags, since a decoder that mixes up two bits could set a second
        // flag besides the right one.
        for (size_t other = 0; other < std::size(flags); ++other) {
            EXPECT_EQ(flags[other](got.pAux0Flags), other == bit ? 1 : 0) << other;
        }
    }
}

TEST_F(ExtSetupRecord, UnusedMaskBitsSetNoFlag) {
    Payload in = PopulatedBytes();
    in[15] = 0x00;
    in[16] = 0xE0;  // bits 13 to 15 only
    KYR_EXT_SETUP_DATA got;
    ASSERT_EQ(Decode(got, in.data()), 1);
    EXPECT_TRUE(got.pAux0Flags.IsEquivalentTo(KYR_AUX_EVENT_FLAGS{}));
    // The mask is built anew from the flags, so bits that belong to no flag are dropped and not
    // sent back.
    const Payload out = Encode(got);
    EXPECT_EQ(out[15], 0);
    EXPECT_EQ(out[16], 0);
}

// Bits 6 and 7 of the sent byte come from the two options alone, and ruleFlag supplies the lower
// six. With ruleFlag 0xFF, standoff off and the menu on, this gives (0xFF & 0x3F) | 0x80 = 0xBF.
// The row with 2 and 9 shows that a non-zero option counts as on.
TEST_F(ExtSetupRecord, RuleBitsFollowTheirOptionsBothWays) {
    struct Case {
        uint8_t ruleFlag, ta, l5, sent;
    };
    const Case cases[] = {
        {0x00, 0, 0, 0x00}, {0x00, 1, 0, 0x40}, {0x00, 0, 1, 0x80}, {0x00, 2, 9, 0xC0},
        {0xC0, 0, 0, 0x00}, {0xFF, 0, 1, 0xBF}, {0x3F, 1, 0, 0x7F}, {0x01, 0, 0, 0x01},
    };
    for (const Case& c : cases) {
        KYR_EXT_SETUP_DATA s;
        s.ruleFlag = c.ruleFlag;
        s.enableTAStandoff = c.ta;
        s.enable_PwL5Menu = c.l5;
        EXPECT_EQ(Encode(s)[41], c.sent) << int(c.ruleFlag) << " " << int(c.ta) << " " << int(c.l5);
    }
    // A decoded C0 sets both options; switching one off is then sent.
    Payload in = PopulatedBytes();
    in[41] = 0xC0;
    KYR_EXT_SETUP_DATA got;
    ASSERT_EQ(Decode(got, in.data()), 1);
    EXPECT_EQ(got.enableTAStandoff, 1);
    EXPECT_EQ(got.enable_PwL5Menu, 1);
    // After the decode ruleFlag itself still holds 0xC0. An encoder that merely added the option
    // bits would keep sending bit 6, and the host could not switch the option off.
    got.enableTAStandoff = 0;
    EXPECT_EQ(Encode(got)[41], 0x80);
    got.enable_PwL5Menu = 0;
    EXPECT_EQ(Encode(got)[41], 0x00);
}

TEST_F(ExtSetupRecord, DecoderRefusesBadRepliesAndKeepsRecord) {
    const Payload in = PopulatedBytes();
    // These values differ from the defaults and from the payload, so both a partial decode and a
    // reset of the record would be noticed.
    KYR_EXT_SETUP_DATA start;
    start.ringCount = 33;
    start.ruleFlag = 0x40;
    start.raw.fill(0x22);
    ExpectRefused<CKyrExtSetup>({{nullptr, 65, 128, KYR_ERROR_NULLBUFFER},
                                 {in.data(), 57, 128, KYR_ERROR_WRONGTYPE},
                                 {in.data(), 64, 128, KYR_ERROR_WRONGTYPE},
                                 {in.data(), 65, 100, KYR_ERROR_SHORTRSP},
                                 {in.data(), 65, 127, KYR_ERROR_SHORTRSP}},
                                start,
                                [](const KYR_EXT_SETUP_DATA& x, const KYR_EXT_SETUP_DATA& y) {
                                    // ruleFlag and `raw` are compared here as well, because
                                    // IsEquivalentTo() leaves them out.
                                    return x.IsEquivalentTo(y) && x.ruleFlag == y.ruleFlag &&
                                           x.raw == y.raw;
                                });
    KYR_EXT_SETUP_DATA got;
    EXPECT_EQ(Decode(got, in.data(), 128, 65 | 0x80), 1);  // bit 7 is ignored
    EXPECT_EQ(got.defFKMasks, 0xBEEF);
}

TEST_F(ExtSetupRecord, ReservedBytesAreIgnoredWhenRead) {
    Payload in = PopulatedBytes();
    // Byte 41 is missing from the list because it is the rule byte between two reserved areas.
    // From byte 55 on the payload is reserved, and three places there stand for the rest.
    for (size_t i : {39, 40, 42, 43, 44, 45, 55, 100, 127}) in[i] = 0xA5;
    KYR_EXT_SETUP_DATA got;
    ASSERT_EQ(Decode(got, in.data()), 1);
    // `raw` holds the reserved bytes as 0 and not as they were received, so it is not an exact
    // copy of the reply.
    EXPECT_EQ(got.raw, PopulatedBytes());
    EXPECT_EQ(Encode(got), PopulatedBytes());
}

// A bad field makes the encoder throw a data error, unlike a null buffer, which makes it return 0.
// The checks come before the first write: the output must still be 0xEE throughout, and `raw` must
// still be 0.
TEST_F(ExtSetupRecord, EncoderRefusesBadFieldsBeforeWriting) {
    struct Case {
        const char* name;
        std::function<void(KYR_EXT_SETUP_DATA&)> spoil;
        int32_t dataError;
    };
    // The last row spoils both the serial mode and the aux 2 time. It expects error 2 and not 14,
    // so the time check has to run before the serial mode check.
    const Case cases[] = {
        {"aux 1 time", [](KYR_EXT_SETUP_DATA& s) { s.pAux1.time = 20001; }, 2},
        {"aux 2 time", [](KYR_EXT_SETUP_DATA& s) { s.pAux2.time = 65535; }, 2},
        {"aux 1 zone", [](KYR_EXT_SETUP_DATA& s) { s.pAux1.tz = 62; }, 19},
        {"aux 2 zone", [](KYR_EXT_SETUP_DATA& s) { s.pAux2.tz = 255; }, 19},
        {"serial mode", [](KYR_EXT_SETUP_DATA& s) { s.serMode = 2; }, 14},
        {"time before zone", [](KYR_EXT_SETUP_DATA& s) { s.serMode = 2; s.pAux2.time = 30000; }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KYR_EXT_SETUP_DATA s;
        c.spoil(s);
        Payload out;
        out.fill(0xEE);
        CKyrExtSetup enc(&s);
        // DataErrorOf() returns 0 when nothing is thrown, so a check that is missing fails here
        // too.
        EXPECT_EQ(DataErrorOf([&] { enc.ToBinary(out.data()); }), c.dataError);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint8_t b) { return b == 0xEE; }));
        EXPECT_TRUE(std::all_of(s.raw.begin(), s.raw.end(), [](uint8_t b) { return b == 0; }));
    }
    // With this check off the value 2 goes out unchanged in byte 14. The fixture switches the
    // check on again for the tests that follow.
    CheckOff(KYR_VERIFY_SERIAL_MODE);
    KYR_EXT_SETUP_DATA s;
    s.serMode = 2;
    EXPECT_EQ(Encode(s)[14], 2);
}

// A codec without a record succeeds without touching the buffer, so null is accepted in both
// directions. Once a record is bound, a null output buffer is refused.
TEST_F(ExtSetupRecord, CodecWithoutRecordAndNullOutputBuffer) {
    auto none = CKyrExtSetup::GetNewInstance();
    EXPECT_EQ(none->FromBinary(nullptr), 1);
    EXPECT_EQ(none->ToBinary(nullptr), 1);
    KYR_EXT_SETUP_DATA s;
    CKyrExtSetup c(&s);
    EXPECT_EQ(c.ToBinary(nullptr), 0);
    EXPECT_EQ(c.GetError(), KYR_ERROR_NULLBUFFER);
}

TEST_F(ExtSetupRecord, EquivalenceComparesTheHostFieldsOnly) {
    // Each entry changes one field to something other than its default; a value equal to the
    // default would make the test fail. When IsEquivalentTo() starts to compare another field, it
    // needs an entry here.
    const std::function<void(KYR_EXT_SETUP_DATA&)> compared[] = {
        [](KYR_EXT_SETUP_DATA& s) { s.pReadyStr.Set("X"); },
        [](KYR_EXT_SETUP_DATA& s) { s.serMode = 1; },
        [](KYR_EXT_SETUP_DATA& s) { s.pAux0Flags.auxkpd = 1; },
        [](KYR_EXT_SETUP_DATA& s) { s.pAux1.pFlags.tamper = 1; },
        [](KYR_EXT_SETUP_DATA& s) { s.pAux1.time = 6; },
        [](KYR_EXT_SETUP_DATA& s) { s.pAux1.pClear.onverified = 0; },
        [](KYR_EXT_SETUP_DATA& s) { s.pAux2.tz = 1; },
        [](KYR_EXT_SETUP_DATA& s) { s.orDlogFlag = 0; },
        [](KYR_EXT_SETUP_DATA& s) { s.timeScale = 1; },
        [](KYR_EXT_SETUP_DATA& s) { s.auxKpdCtrl = 1; },
        [](KYR_EXT_SETUP_DATA& s) { s.langType = KYR_LANG_POLISH; },
        [](KYR_EXT_SETUP_DATA& s) { s.dateFmt = KYR_DATE_FORMAT_0; },
        [](KYR_EXT_SETUP_DATA& s) { s.ringCount = 1; },
        [](KYR_EXT_SETUP_DATA& s) { s.ringTimeout = 1; },
        [](KYR_EXT_SETUP_DATA& s) { s.ringDelay = 1; },
        [](KYR_EXT_SETUP_DATA& s) { s.defFKMasks = 1; },
    };
    const KYR_EXT_SETUP_DATA base;
    for (size_t i = 0; i < std::size(compared); ++i) {
        KYR_EXT_SETUP_DATA s;
        compared[i](s);
        EXPECT_FALSE(s.IsEquivalentTo(base)) << "change " << i;
    }
    // These fields are not part of the comparison, so records that differ in them still count as
    // equivalent although they encode to different bytes. Code that must know whether the payload
    // changed cannot rely on IsEquivalentTo() alone.
    KYR_EXT_SETUP_DATA s;
    s.ruleFlag = 0xFF;
    s.enableTAStandoff = 1;
    s.enable_PwL5Menu = 1;
    s.out4C1 = s.taSO2 = s.taBC3 = 9;
    s.raw.fill(3);
    EXPECT_TRUE(s.IsEquivalentTo(base));
}
