// The finger-reader records and their payload codecs: identifiers and texts,
// status, controls, test message, reader information with the flash
// version, and the 64-bit date.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "rdraccess/finger_controls.h"
#include "rdraccess/finger_identifiers.h"
#include "rdraccess/finger_reader_info.h"
#include "rdraccess/finger_status.h"
#include "rdraccess/finger_time.h"
#include "rdraccess/globals.h"
#include "rdraccess/validators.h"

using namespace Tarnwick::RdrAccess;

namespace {

using Bytes = std::vector<uint8_t>;

// The codecs read the reply code and length from their own fields, so both must be set before
// FromBinary runs. An empty payload is passed as a null pointer, which is why the "no payload"
// cases expect the null-buffer error and not the short-reply one. The size is narrowed to 16 bits,
// so a test payload has to stay below 65536 bytes.
int32_t Decode(CKyrRspData& codec, uint8_t type, const Bytes& payload) {
    codec.rspType = type;
    codec.rspLen = static_cast<uint16_t>(payload.size());
    return codec.FromBinary(payload.empty() ? nullptr : payload.data());
}

// Encodes into a buffer filled with a marker, to see exactly what was written.
Bytes Encode(CKyrCmdData& codec, size_t room = 32) {
    // ToBinary is given no buffer size, so room must be larger than the payload. The spare bytes
    // keep 0xEE, and a test that finds the marker right after the last expected byte knows that
    // encoding stopped there.
    Bytes out(room, 0xEE);
    EXPECT_EQ(codec.ToBinary(out.data()), 1);
    return out;
}

// The range is not checked: n may not exceed the size of b.
Bytes Head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

}  // namespace

// ---------------------------------------------------------------------------
// Identifier and texts

TEST(FingerIdentifier, KeepsTwentyFiveCharactersAndLeavesBytesAfterTheTerminator) {
    // The field is 26 bytes wide. Of the 30 characters given, 25 are kept at indexes 0 to 24, and
    // index 25 stays free for the terminator.
    KYR_ML_ID id;
    ASSERT_TRUE(id.SetID(std::string(30, 'X')));
    EXPECT_EQ(id.GetID(), std::string(25, 'X'));
    EXPECT_EQ(id.pStr[25], 0);

    KYR_ML_ID ten;
    ASSERT_TRUE(ten.SetID("ABCDEFGHIJ"));
    // The shorter text overwrites only indexes 0 to 2 with 'A', 'B' and the terminator. "DEFGHIJ"
    // from the first call therefore survives at indexes 3 to 9, out of reach of GetID but still in
    // the array.
    ASSERT_TRUE(ten.SetID("AB"));
    EXPECT_EQ(ten.GetID(), "AB");
    EXPECT_EQ(ten.pStr[2], 0);
    EXPECT_EQ(std::string(ten.pStr.begin() + 3, ten.pStr.begin() + 10), "DEFGHIJ");

    // The payload carries all 26 bytes as stored, the old ones included.
    CKyrMerlinID codec(&ten);
    EXPECT_EQ(codec.GetLen(), 26);
    const Bytes out = Encode(codec);
    EXPECT_EQ(Head(out, 26), Bytes(ten.pStr.begin(), ten.pStr.end()));
    EXPECT_EQ(out[26], 0xEE);

    // A null pointer and an empty text are different cases: null is refused and keeps the old
    // identifier, while "" is accepted and clears it.
    EXPECT_FALSE(ten.SetID(static_cast<const char*>(nullptr)));
    EXPECT_EQ(ten.GetID(), "AB");
    ASSERT_TRUE(ten.SetID(""));
    EXPECT_EQ(ten.GetID(), "");
}

TEST(FingerIdentifier, VerifyRefusesAnEmptyIdentifierOnlyWhenAsked) {
    KYR_ML_ID id;
    CKyrMerlinID codec(&id);
    // A plain try block is used because the test needs the error code inside the exception. FAIL
    // covers the case where Verify returns normally.
    try {
        codec.Verify();
        FAIL() << "an all-zero identifier passed";
    } catch (const CKyrDataErrorException& e) {
        EXPECT_EQ(e.GetDataError(), KYR_DATA_ERROR_MLID);
    }
    id.SetID("Worker7");
    EXPECT_NO_THROW(codec.Verify());
}

TEST(FingerTexts, CutToTheirWidthWithTheTerminatorInPlace) {
    KYR_ML_READY_STRING ready;
    EXPECT_EQ(ready.Get(), "READY");
    // The ready string holds 20 characters plus a terminator, the password below 10 plus one, so
    // 25 and 12 characters are both cut and not refused.
    ready.Set(std::string(25, 'r'));
    EXPECT_EQ(ready.Get(), std::string(20, 'r'));
    EXPECT_EQ(ready.str[20], 0);

    KYR_ML_PASSWORD pwd;
    pwd.Set("123456789012");
    EXPECT_EQ(pwd.Get(), "1234567890");
    EXPECT_EQ(pwd.pwd[10], 0);

    KYR_ML_PASSWORD other;
    other.Set("1234567890");
    // One password was set from twelve characters and the other from ten, yet they match, because
    // only the ten stored characters count. A mere prefix such as "12345" does not match.
    EXPECT_TRUE(pwd.IsEquivalentTo(other));
    other.Set("12345");
    EXPECT_FALSE(pwd.IsEquivalentTo(other));

    KYR_ML_MODEL_NAME name;
    name.Set(std::string(25, 'm'));
    EXPECT_EQ(name.Get(), std::string(20, 'm'));
    EXPECT_EQ(name.str[20], 0);
}

// ---------------------------------------------------------------------------
// Status

TEST(FingerStatus, DecodesTheBitsOfTheExample) {
    KYR_ML_STATUS st;
    CKyrMLStatus codec(&st, 48);
    // 0x25 has bits 0, 2 and 5 set, which account for the cold boot, tamper and user_rec_mod
    // flags. Bit 0 of the second byte is cmd_bsy. The raw bytes are kept beside the flags.
    ASSERT_EQ(Decode(codec, 48, {0x25, 0x01, 0x00}), 1);
    EXPECT_TRUE(st.fpt_coldBoot);
    EXPECT_TRUE(st.tamper);
    EXPECT_TRUE(st.user_rec_mod);
    EXPECT_TRUE(st.cmd_bsy);
    EXPECT_FALSE(st.fpt_hostLocked);
    EXPECT_FALSE(st.dbase_full);
    EXPECT_FALSE(st.dbase_empty);
    EXPECT_FALSE(st.duress_detected);
    EXPECT_FALSE(st.setups_modified);
    EXPECT_EQ(st.sysStat0, 0x25);
    EXPECT_EQ(st.sysStat1, 0x01);
}

TEST(FingerStatus, RefusalsLeaveTheRecordAsItWas) {
    // The required value is the command code given to the codec, and type is the code found in the
    // reply. The accepted rows show that a reply may carry either the required code or 88, and
    // that bytes after the third are ignored.
    struct Case {
        const char* what;
        uint8_t required;
        uint8_t type;
        Bytes payload;
        KYR_ERROR error;  // KYR_ERROR_NONE: accepted
    };
    const Case cases[] = {
        {"two bytes", 48, 48, {0x01, 0x02}, KYR_ERROR_SHORTRSP},
        {"no payload", 48, 48, {}, KYR_ERROR_NULLBUFFER},
        {"code 99 to a status request", 48, 99, {0x01, 0x02, 0x03}, KYR_ERROR_WRONGTYPE},
        {"code 48 to a clear", 49, 48, {0x01, 0x02, 0x03}, KYR_ERROR_WRONGTYPE},
        {"unable to complete", 48, 88, {0x01, 0x02, 0x03}, KYR_ERROR_NONE},
        {"the command's own code, extra bytes", 61, 61, {0x01, 0x02, 0x03, 0x04}, KYR_ERROR_NONE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KYR_ML_STATUS st;
        // The starting values 0xF0 and 0x77 occur in no payload, so a refusal that had already
        // stored a byte would be noticed.
        st.sysStat0 = 0xF0;
        st.sysStat2 = 0x77;
        CKyrMLStatus codec(&st, c.required);
        const int32_t rc = Decode(codec, c.type, c.payload);
        EXPECT_EQ(codec.GetError(), c.error);
        if (c.error == KYR_ERROR_NONE) {
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(st.sysStat0, 0x01);
            EXPECT_EQ(st.sysStat2, 0x03);
        } else {
            // A refusal is reported as 0 with the reason in GetError; no exception is thrown,
            // unlike a failed Verify.
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(st.sysStat0, 0xF0);
            EXPECT_EQ(st.sysStat2, 0x77);
            EXPECT_FALSE(st.fpt_coldBoot);
        }
    }
    // Without a record any reply is accepted.
    CKyrMLStatus none(nullptr, 48);
    // Code 99 and a null payload would each be refused with a record attached, so the test for a
    // missing record has to come before both checks.
    EXPECT_EQ(Decode(none, 99, {}), 1);
}

TEST(FingerStatus, EncodesWhatItDecodes) {
    KYR_ML_STATUS st;
    st.duress_detected = true;
    st.dbase_full = true;
    st.cmd_bsy = true;
    // The flags are merged into the raw bytes when encoding: 0x80 stored here plus bit 0 for
    // cmd_bsy gives 0x81. The two other flags, bits 3 and 6, turn the zero first byte into 0x48.
    st.sysStat1 = 0x80;
    st.sysStat2 = 0x42;
    CKyrMLStatus codec(&st, 48);
    EXPECT_EQ(Head(Encode(codec), 4), (Bytes{0x48, 0x81, 0x42, 0xEE}));
}

// ---------------------------------------------------------------------------
// Controls

TEST(FingerControls, PayloadBytes) {
    KYR_ML_LED_CTRL led;
    led.LEDOper = KYR_ML_LED_RED_FLASH;
    led.flashRateUnits = 5;
    led.maxDurationSec = 10;
    CKyrMLLedCtrl ledCodec(&led);
    // One byte each for operation, flash rate and duration, in that order; 10 seconds appears as
    // 0x0A.
    EXPECT_EQ(Head(Encode(ledCodec), 4), (Bytes{0x03, 0x05, 0x0A, 0xEE}));

    KYR_ML_BEEPER_CTRL beep;
    beep.beepDuration = 3;
    beep.numBeeps = 12;
    CKyrMLBeeperCtrl beepCodec(&beep);
    EXPECT_EQ(Head(Encode(beepCodec), 3), (Bytes{0x03, 0x0C, 0xEE}));

    CKyrMLCardFormatNum num(258);
    // The format number goes out high byte first: 258 is 1 * 256 + 2, hence 0x01, 0x02.
    EXPECT_EQ(Head(Encode(num), 3), (Bytes{0x01, 0x02, 0xEE}));

    uint8_t* none = nullptr;
    // A null destination gives 0 and an error code, even though the record itself is valid.
    EXPECT_EQ(beepCodec.ToBinary(none), 0);
    EXPECT_EQ(beepCodec.GetError(), KYR_ERROR_NULLBUFFER);
}

TEST(FingerControls, VerifyNamesTheRefusedField) {
    struct Case {
        uint8_t duration, beeps;
        int32_t oper;
        KYR_DATA_ERROR error;
    };
    // The first row sits at the upper limits, 7 for duration, 15 for beeps and 3 for the LED
    // operation. Each later row puts one field a step above its limit and leaves the others at 0.
    const Case cases[] = {
        {7, 15, 3, KYR_DATA_ERROR_NONE},
        {8, 0, 0, KYR_DATA_ERROR_ML_BEEP_DURATION},
        {0, 16, 0, KYR_DATA_ERROR_ML_NUM_BEEPS},
        {0, 0, 4, KYR_DATA_ERROR_ML_LED_OPER},
    };
    for (const Case& c : cases) {
        KYR_ML_BEEPER_CTRL beep{c.duration, c.beeps};
        KYR_ML_LED_CTRL led;
        // The cast is needed to bring 4, an operation that Verify refuses, into the enum field.
        led.LEDOper = static_cast<KYR_ML_LED_OPER_TYPE>(c.oper);
        KYR_DATA_ERROR got = KYR_DATA_ERROR_NONE;
        try {
            // The beeper is verified first and its exception skips the LED check. A row with both
            // records wrong would report only the beeper, so each row spoils a single field.
            CKyrMLBeeperCtrl(&beep).Verify();
            CKyrMLLedCtrl(&led).Verify();
        } catch (const CKyrDataErrorException& e) {
            got = static_cast<KYR_DATA_ERROR>(e.GetDataError());
        }
        EXPECT_EQ(got, c.error) << int(c.duration) << " " << int(c.beeps) << " " << c.oper;
    }
}

TEST(FingerTestMessage, CopiesExactlyItsLengthBothWays) {
    CKyrMLTestMsg msg(4);
    ASSERT_TRUE(msg.IsValidLength());
    EXPECT_EQ(msg.GetLen(), 4);
    const uint8_t text[] = {'P', 'I', 'N', 'G'};
    std::memcpy(msg.GetData().data(), text, 4);
    EXPECT_EQ(Head(Encode(msg), 5), (Bytes{'P', 'I', 'N', 'G', 0xEE}));

    // A longer reply keeps the first four; a shorter one changes only its own.
    ASSERT_EQ(Decode(msg, 126, {1, 2, 3, 4, 5, 6}), 1);
    EXPECT_EQ(Bytes(msg.GetData().begin(), msg.GetData().end()), (Bytes{1, 2, 3, 4}));
    // Codes 126 and 0 are both accepted, so this codec does not tie the reply to one code. Two
    // bytes replace 1 and 2, while 3 and 4 stay from the reply before.
    ASSERT_EQ(Decode(msg, 0, {9, 8}), 1);
    EXPECT_EQ(Bytes(msg.GetData().begin(), msg.GetData().end()), (Bytes{9, 8, 3, 4}));
    // The empty payload arrives as a null pointer with length 0. This codec accepts it and keeps
    // its data, where the status codec would refuse it.
    ASSERT_EQ(Decode(msg, 126, {}), 1);
    EXPECT_EQ(Bytes(msg.GetData().begin(), msg.GetData().end()), (Bytes{9, 8, 3, 4}));
}

TEST(FingerTestMessage, LengthOutsideWhatOneFrameCarriesIsRefused) {
    // 70000 does not fit in 16 bits: narrowed before the range check it would become 4464 and no
    // longer look like the length that was asked for.
    for (int32_t n : {-1, CKyrMLTestMsg::kMaxDataLength + 1, 70000}) {
        CKyrMLTestMsg msg(n);
        EXPECT_FALSE(msg.IsValidLength()) << n;
        EXPECT_EQ(msg.GetLen(), 0) << n;
        EXPECT_EQ(msg.GetError(), KYR_ERROR_INVALID_PARAMETER) << n;
        uint8_t buf[8] = {};
        EXPECT_EQ(msg.ToBinary(buf), 0) << n;
    }
    // Zero is a valid length, so GetLen() returning 0 does not prove a refusal. IsValidLength
    // tells the two apart.
    for (int32_t n : {0, CKyrMLTestMsg::kMaxDataLength}) {
        CKyrMLTestMsg msg(n);
        EXPECT_TRUE(msg.IsValidLength()) << n;
        EXPECT_EQ(msg.GetLen(), n) << n;
    }
}

// ---------------------------------------------------------------------------
// Reader information

namespace {

// A reader-information payload with every field its own value.
Bytes InfoPayload() {
    // The zero fill terminates the texts, which are copied without their own terminator. It also
    // fills the gaps between fields, which the round-trip test needs, because the encoder writes
    // zeros there.
    Bytes p(256, 0);
    p[0] = 0x01;
    p[1] = 0x00;  // length 256
    p[2] = KYR_ML_B3;
    p[3] = 0;
    std::memcpy(&p[4], "00.21 2026-03-01", 16);
    std::memcpy(&p[25], "F-Unit Pro", 10);
    // Numbers are stored high byte first: 0x0001E240 is 65536 + 226 * 256 + 64 = 123456.
    const uint8_t serial[] = {0x00, 0x01, 0xE2, 0x40};
    std::memcpy(&p[46], serial, 4);
    p[50] = 0x0B;
    p[51] = 0xB8;  // capacity 3000
    p[52] = 0x00;
    p[53] = 0x2A;  // 42 enrolled
    p[55] = 2;
    p[56] = 0x03;
    p[57] = 0x20;  // template 800
    std::memcpy(&p[59], "S1.7", 4);
    const uint8_t mac[] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
    std::memcpy(&p[80], mac, 6);
    p[86] = 4;
    p[87] = 0x12;
    p[88] = 0x34;
    p[89] = 1;
    std::memcpy(&p[90], "BL2.0", 5);
    p[111] = KYR_LANG_FRENCH;
    p[112] = KYR_ML_WIEGAND_FORMAT_OUTPUT_TYPE;
    return p;
}

}  // namespace

TEST(FingerReaderInfo, DecodesEveryFieldAtItsOffset) {
    KYR_ML_READER_INFO info;
    CKyrMLReaderInfo codec(&info);
    // 59 + 128 sets bit 7 of the reply code, and the reply is still taken as code 59.
    ASSERT_EQ(Decode(codec, 59 + 128, InfoPayload()), 1);
    EXPECT_EQ(info.readerInfoLen, 256);
    EXPECT_EQ(info.mlModel, KYR_ML_B3);
    EXPECT_EQ(info.pPromDate.Get(), "00.21 2026-03-01");
    // The version is not a field of its own; it is worked out from the leading "00.21" of the PROM
    // date text.
    EXPECT_EQ(info.GetFlashVersion(), 21);
    EXPECT_EQ(info.pmlModelName.Get(), "F-Unit Pro");
    EXPECT_EQ(info.serialNumber, 123456u);
    EXPECT_EQ(info.userCapacity, 3000);
    EXPECT_EQ(info.usersEnrolled, 42);
    EXPECT_EQ(info.maxUserTemplateCount, 2);
    EXPECT_EQ(info.templateSize, 800);
    EXPECT_EQ(info.pSensorFirmwareVersion.Get(), "S1.7");
    EXPECT_EQ(info.pMACAddress.Get(), "00-1A-2B-3C-4D-5E");
    EXPECT_EQ(info.boardRevison, 4);
    EXPECT_EQ(info.userDatabaseVersion, 0x1234);
    EXPECT_EQ(info.ethernetEnabled, 1);
    EXPECT_EQ(info.pBootLoaderVersion.Get(), "BL2.0");
    EXPECT_EQ(info.language, KYR_LANG_FRENCH);
    EXPECT_EQ(info.accessOuputType, KYR_ML_WIEGAND_FORMAT_OUTPUT_TYPE);

    // Written back, the layout is the same bytes.
    CKyrMLReaderInfo writer(&info);
    // The buffer needs 260 bytes here, since the default of 32 would be overrun by the 256-byte
    // payload.
    EXPECT_EQ(Head(Encode(writer, 260), 256), InfoPayload());
}

TEST(FingerReaderInfo, RefusalsLeaveTheRecordAsItWas) {
    struct Case {
        const char* what;
        uint8_t type;
        size_t len;
        KYR_ERROR error;
    };
    // One byte short of 256 is enough for a refusal. Length 0 becomes a null pointer in Decode and
    // so yields the null-buffer error.
    const Case cases[] = {
        {"255 bytes", 59, 255, KYR_ERROR_SHORTRSP},
        {"status code", 48, 256, KYR_ERROR_WRONGTYPE},
        {"no payload", 59, 0, KYR_ERROR_NULLBUFFER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KYR_ML_READER_INFO info;
        info.serialNumber = 7;
        CKyrMLReaderInfo codec(&info);
        const Bytes p = InfoPayload();
        EXPECT_EQ(Decode(codec, c.type, Head(p, c.len)), 0);
        EXPECT_EQ(codec.GetError(), c.error);
        EXPECT_EQ(info.serialNumber, 7u);
        // The text is checked as well as the number, so a decoder that copied some fields before
        // checking the reply would fail here.
        EXPECT_EQ(info.pPromDate.Get(), "");
    }
}

TEST(FingerReaderInfo, FlashVersionFromTheFirstFiveCharacters) {
    // The results fit the digits before the first dot times 100 plus the digits after it, with
    // other characters skipped: "2.3" gives 2 * 100 + 3 = 203, and "1.2.3" gives 100 + 23 = 123.
    // "12.345" is first cut to "12.34", which gives 1234.
    const std::pair<const char*, int32_t> cases[] = {
        {"00.20", 20}, {"00.21", 21}, {"01.05", 105}, {"2.3", 203},
        {"V1.2", 102}, {"", 0},       {"12.345", 1234}, {"1.2.3", 123},
    };
    for (const auto& [text, version] : cases) {
        KYR_ML_PROM_DATE d;
        d.Set(text);
        EXPECT_EQ(d.GetFlashVersion(), version) << text;
    }
}

// ---------------------------------------------------------------------------
// Date and time of the user records

TEST(FingerDateTime, KnownInstantsAsTheirEightBytes) {
    struct Case {
        int32_t y;
        uint32_t mo, d, h, mi, s;
        int64_t ticks;
    };
    // A tick is 100 nanoseconds, counted from 0001-01-01. 2000-01-01 lies 730119 days later, and
    // 730119 * 86400 * 10000000 is the value in the third row.
    const Case cases[] = {
        {1, 1, 1, 0, 0, 0, 0},
        {1970, 1, 1, 0, 0, 0, KYR_ML_DATE_TIME::kTicksAtUnixEpoch},
        {2000, 1, 1, 0, 0, 0, 630822816000000000},
        {2026, 12, 24, 16, 30, 15, 639337266150000000},
    };
    for (const Case& c : cases) {
        KYR_ML_DATE_TIME dt;
        ASSERT_TRUE(dt.SetDateTime(c.y, c.mo, c.d, c.h, c.mi, c.s));
        EXPECT_EQ(dt.GetTicks(), c.ticks) << c.y;
        uint64_t v = static_cast<uint64_t>(c.ticks);
        // Each pass compares the lowest byte of v and then shifts it out, so index 0 must hold the
        // least significant byte.
        for (size_t i = 0; i < 8; ++i, v >>= 8) EXPECT_EQ(dt.pArray[i], v & 0xFF) << c.y << " byte " << i;
        // Back to the calendar.
        const auto days = std::chrono::floor<std::chrono::days>(dt.GetDateTime());
        // Rounding down to days drops the time of day, so only the date is compared here; the tick
        // comparison above already covers the hours, minutes and seconds.
        const std::chrono::year_month_day ymd{days};
        EXPECT_EQ(static_cast<int>(ymd.year()), c.y);
        EXPECT_EQ(static_cast<unsigned>(ymd.month()), c.mo);
        EXPECT_EQ(static_cast<unsigned>(ymd.day()), c.d);
    }
    // 2000-01-01 low byte first.
    KYR_ML_DATE_TIME y2k;
    y2k.SetTicks(630822816000000000);
    EXPECT_EQ(Bytes(y2k.pArray.begin(), y2k.pArray.end()),
              (Bytes{0x00, 0x40, 0xE4, 0x47, 0x02, 0x22, 0xC1, 0x08}));
}

TEST(FingerDateTime, DatesThatDoNotExistChangeNothing) {
    KYR_ML_DATE_TIME dt;
    // 42 ticks is no whole second, so SetDateTime could not produce it, and any write by a refused
    // call would show.
    dt.SetTicks(42);
    EXPECT_FALSE(dt.SetDateTime(2025, 2, 29));
    EXPECT_FALSE(dt.SetDateTime(2024, 13, 1));
    EXPECT_FALSE(dt.SetDateTime(2024, 1, 1, 24));
    EXPECT_FALSE(dt.SetDateTime(0, 1, 1));
    EXPECT_EQ(dt.GetTicks(), 42);
    // The last second of a real leap day is accepted, which shows that the refusal of 2025-02-29
    // depends on the year.
    EXPECT_TRUE(dt.SetDateTime(2024, 2, 29, 23, 59, 59));
}

TEST(FingerDateTime, CodecCarriesTheBytesUnchanged) {
    KYR_ML_DATE_TIME dt;
    // The eight bytes all differ, so a wrong order or a lost byte would be visible in the encoded
    // result.
    dt.SetTicks(0x0102030405060708);
    CKyrMLDateTime codec(&dt);
    const Bytes out = Encode(codec);
    EXPECT_EQ(Head(out, 9), (Bytes{8, 7, 6, 5, 4, 3, 2, 1, 0xEE}));
    KYR_ML_DATE_TIME back;
    CKyrMLDateTime reader(&back);
    // Seven bytes are one too few, and the record stays at 0 ticks. Code 0 is no obstacle, as the
    // eight-byte reply below is accepted with it.
    EXPECT_EQ(Decode(reader, 0, Head(out, 7)), 0);
    EXPECT_EQ(reader.GetError(), KYR_ERROR_SHORTRSP);
    EXPECT_EQ(back.GetTicks(), 0);
    EXPECT_EQ(Decode(reader, 0, Head(out, 8)), 1);
    EXPECT_EQ(back, dt);
}
