/*
 * Checks the fixed-layout codecs for reader information, several small replies and the two message
 * commands. A decoder is given type and length, then FromBinary fills the record its codec points
 * to; one parameterised suite puts five decoders through the same refusals and compares a Snapshot
 * of the records before and after. Reader information is more than a copy: model, date and
 * extension bytes are adjusted while decoding, and raw keeps the payload as it came. Encoders
 * write into buffers with a marker behind the payload, which shows where writing stopped.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rdraccess/protocol_codes.h"
#include "rdraccess/reader_info.h"

using namespace Tarnwick::RdrAccess;

namespace {

using Info = std::array<uint8_t, 102>;

// Clears the whole field, then copies at most N characters without the terminator. A text that
// fills the field therefore ends without a zero byte, and a shorter one is padded with zeros.
template <size_t N>
void PutText(std::array<uint8_t, N>& into, const char* text) {
    into.fill(0);
    std::memcpy(into.data(), text, std::min(N, std::strlen(text)));
}

// A reader-information payload written out from the layout by offset.
Info KnownInfo() {
    // The braces clear all 102 bytes, which also gives the reserved area from 70 to 101 its zeros.
    Info p{};
    p[0] = 0x03;  // model FINCH
    p[1] = 0x82;  // memory option C with the extension bytes present
    // Twenty characters fill bytes 2 to 21 completely, so the date has no terminator. Readers of
    // the field have to go by its size, not look for a zero.
    std::memcpy(&p[2], "Jun 15 2011 12:45:30", 20);
    std::memcpy(&p[22], "HGU-BASE-FW 4.2\0\0", 17);
    // Numbers are stored low byte first, here and in the fields below: 0x00, 0x02 is 0x0200 = 512,
    // and 0x88, 0x13 is 0x1388 = 5000.
    p[39] = 0x78; p[40] = 0x56; p[41] = 0x34; p[42] = 0x12;  // sn 0x12345678
    p[43] = 0x9A;                                            // snp
    p[44] = 0x00; p[45] = 0x02;                              // userCap 512
    p[46] = 0x88; p[47] = 0x13;                              // dlogCap 5000
    p[48] = 0x2A; p[49] = 0x01;                              // usersEnrolled 298
    p[50] = 0x07; p[51] = 0x00;                              // dlogsPresent 7
    std::memcpy(&p[52], "HK3.0217 EUR.1", 14);
    p[66] = 0x02;  // ethernet adaptor
    p[67] = 0x44;  // altProm
    p[68] = 0x01;  // user capacity extension
    p[69] = 0x03;  // enrolled-users extension
    return p;
}

// Code 83 is the reply type this decoder accepts. Type and length are set on the codec first,
// because FromBinary checks the payload against them.
int32_t DecodeInfo(KYR_READER_INFO& r, const Info& p, uint8_t code = 83) {
    std::vector<uint8_t> heap(p.begin(), p.end());  // exact size: overreads are caught
    CKyrReaderInfo codec(&r);
    codec.rspType = code;
    codec.rspLen = static_cast<uint16_t>(heap.size());
    return codec.FromBinary(heap.data());
}

}  // namespace

TEST(ReaderInfo, DecodesKnownPayload) {
    const Info p = KnownInfo();
    KYR_READER_INFO r;
    ASSERT_EQ(DecodeInfo(r, p), 1);
    EXPECT_EQ(r.model, KYR_MODEL_FINCH);
    EXPECT_EQ(r.memory, 0x82);
    EXPECT_EQ(r.pPromDate.str[0], 'J');
    EXPECT_EQ(std::string(r.pPromDate.str.begin(), r.pPromDate.str.end()), "Jun 15 2011 12:45:30");
    EXPECT_EQ(std::string(r.pPromName.str.begin(), r.pPromName.str.end()),
              std::string("HGU-BASE-FW 4.2\0\0", 17));
    EXPECT_EQ(r.sn, 0x12345678u);
    EXPECT_EQ(r.snp, 0x9A);
    EXPECT_EQ(r.userCap, 512);
    EXPECT_EQ(r.dlogCap, 5000);
    EXPECT_EQ(r.usersEnrolled, 298);
    EXPECT_EQ(r.dlogsPresent, 7);
    EXPECT_EQ(std::string(r.pConfig.str.begin(), r.pConfig.str.end()), "HK3.0217 EUR.1");
    EXPECT_EQ(r.adaptorType, KYR_ETHERNET_INSTALLED);
    EXPECT_EQ(r.altProm, 0x44);
    EXPECT_EQ(r.UCapExtByte, 1);
    EXPECT_EQ(r.UNumExtByte, 3);
    EXPECT_EQ(r.raw, p);
    EXPECT_EQ(r.GetPromVersion(), 217u);  // digits after the first full stop
}

TEST(ReaderInfo, ExtensionBytesOnlyWithMemoryBitSeven) {
    Info p = KnownInfo();
    p[1] = 0x02;
    KYR_READER_INFO r;
    // Old values are planted so that the decoder has to store zeros; merely skipping the fields
    // would leave the 9s.
    r.UCapExtByte = 9;
    r.UNumExtByte = 9;
    ASSERT_EQ(DecodeInfo(r, p), 1);
    EXPECT_EQ(r.UCapExtByte, 0);
    EXPECT_EQ(r.UNumExtByte, 0);
    EXPECT_EQ(r.raw[68], 1);  // still kept in the raw copy
}

TEST(ReaderInfo, DatePrefixIsDropped) {
    Info p = KnownInfo();
    std::memcpy(&p[2], "~cJun 15 2011 12:45", 20);  // 19 characters and a zero
    // Overwrites the zero just copied, so the last byte of the field carries a character that can
    // be followed through the shift.
    p[21] = 'X';
    KYR_READER_INFO r;
    // The question marks show whether the whole field is written. Dropping the two prefix bytes
    // leaves 18 of 20, so the last two have to be set to zero.
    r.pPromDate.str.fill('?');
    ASSERT_EQ(DecodeInfo(r, p), 1);
    const std::array<uint8_t, 20> want{'J', 'u', 'n', ' ', '1', '5', ' ', '2', '0', '1',
                                       '1', ' ', '1', '2', ':', '4', '5', 'X', 0,   0};
    EXPECT_EQ(r.pPromDate.str, want);
    // The fields behind the date are where the layout puts them.
    EXPECT_EQ(r.pPromName.str[0], 'H');
    EXPECT_EQ(r.sn, 0x12345678u);
}

TEST(ReaderInfo, DateWithoutFullPrefixIsKept) {
    Info p = KnownInfo();
    // Replaces the J only, and the byte after it is u. With the prefix incomplete nothing may be
    // shifted, so the last digit stays at index 19.
    p[2] = '~';  // only the first prefix byte
    KYR_READER_INFO r;
    ASSERT_EQ(DecodeInfo(r, p), 1);
    EXPECT_EQ(r.pPromDate.str[0], '~');
    EXPECT_EQ(r.pPromDate.str[1], 'u');
    EXPECT_EQ(r.pPromDate.str[19], '0');
}

TEST(ReaderInfo, ModelIsCorrectedFromConfigurationText) {
    struct Case {
        uint8_t model;
        const char* config;  // up to 14 characters
        KYR_MODEL want;
    };
    // Model byte and text decide together. Byte 2 becomes SWIFT only with QVM in front. Byte 0
    // with JWN becomes PIPIT if the number lies between 10960 and 11126, both included, and TERN
    // otherwise, also when there is no number. The character between JWN and the number is not
    // checked, and other model bytes ignore the text.
    const Case cases[] = {
        {2, "QVM2.11", KYR_MODEL_SWIFT},
        {3, "QVM2.11", KYR_MODEL_FINCH},
        {2, "QVX2.11", KYR_MODEL_ROBIN},
        {0, "QVM2.11", KYR_MODEL_LARK},
        {0, "JWN 11000", KYR_MODEL_PIPIT},
        {0, "JWNx11000.5", KYR_MODEL_PIPIT},
        {0, "JWN 10960", KYR_MODEL_PIPIT},
        {0, "JWN 11126", KYR_MODEL_PIPIT},
        {0, "JWN 10959", KYR_MODEL_TERN},
        {0, "JWN 11127", KYR_MODEL_TERN},
        {0, "JWN 12000", KYR_MODEL_TERN},
        {0, "JWN abcde", KYR_MODEL_TERN},
        {0, "JWN", KYR_MODEL_TERN},
        {0, "JWN  1100", KYR_MODEL_TERN},        // leading blank: the number is 1100
        {0, "JWN -11000", KYR_MODEL_TERN},
        // The number lies in positions 4 to 8 only; the digits after them
        // are not part of it.
        {0, "JWN 1100099999", KYR_MODEL_PIPIT},
        {2, "JWN 11000", KYR_MODEL_ROBIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.config) + " model " + std::to_string(c.model));
        Info p = KnownInfo();
        p[0] = c.model;
        // The known payload holds a longer text; without clearing, its rest would stand behind a
        // short one such as JWN and be read as the number.
        std::memset(&p[52], 0, 14);
        std::memcpy(&p[52], c.config, std::strlen(c.config));
        KYR_READER_INFO r;
        ASSERT_EQ(DecodeInfo(r, p), 1);
        EXPECT_EQ(r.model, c.want);
        // The correction goes to the decoded field only; raw keeps the byte as it was received.
        EXPECT_EQ(r.raw[0], c.model);
    }
}

TEST(ReaderInfo, FirmwareVersionFromConfigurationText) {
    struct Case {
        const char* name;
        std::array<uint8_t, 14> config;
        uint32_t want;
    };
    // Takes the length from the caller, as some texts contain a zero byte at which strlen would
    // stop.
    auto text = [](const char* s, size_t n) {
        std::array<uint8_t, 14> a{};
        std::memcpy(a.data(), s, n);
        return a;
    };
    // The search ends at a zero byte or after 14 characters, and so does the number. The literal
    // for zero_byte_ends_the_number is split because a zero escape followed directly by 34 would
    // be read as one octal character. In the last row 4294967297 is 2 to the power of 32 plus 1,
    // which leaves 1.
    const Case cases[] = {
        {"digits_after_first_stop", text("HK3.0217 EUR.1", 14), 217},
        {"only_first_stop_counts", text("A.5.6", 5), 5},
        {"stop_then_letter", text("HK.x12", 6), 0},
        {"no_stop", text("HANDKEY 300", 11), 0},
        {"stop_at_last_byte", text("ABCDEFGHIJKLM.", 14), 0},
        {"digits_run_to_end_of_text", text("ABCDEFGHI.9876", 14), 9876},
        {"zero_byte_ends_the_search", text("AB\0.5", 5), 0},
        {"zero_byte_ends_the_number", text("A.12\0" "34", 7), 12},
        {"empty", text("", 0), 0},
        {"wraps_modulo_two_to_32", text("A.4294967297", 12), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KYR_READER_INFO r;
        // The version is worked out from the text in the record at each call, so setting the field
        // is enough and no decoding is needed.
        r.pConfig.str = c.config;
        EXPECT_EQ(r.GetPromVersion(), c.want);
    }
}

TEST(ReaderInfo, EncodesTheLayout) {
    // A record decoded from the known payload, with memory bit 7 cleared:
    // the extension bytes go out as zeros, and the reserved area is zero.
    KYR_READER_INFO r;
    ASSERT_EQ(DecodeInfo(r, KnownInfo()), 1);
    // Two bytes longer than the payload; they must still hold the marker after encoding.
    std::array<uint8_t, 104> out;
    out.fill(0xA5);
    CKyrReaderInfo codec(&r);
    ASSERT_EQ(codec.ToBinary(out.data()), 1);
    // Model 3 is not corrected and the date has no prefix, so decoding and encoding must give back
    // the same 102 bytes, extension bytes 1 and 3 included.
    Info want = KnownInfo();
    EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
    EXPECT_EQ(out[102], 0xA5);
    EXPECT_EQ(out[103], 0xA5);

    r.memory = static_cast<KYR_MEMORY_OPTIONS>(0x02);
    ASSERT_EQ(codec.ToBinary(out.data()), 1);
    want[1] = 0x02;
    want[68] = 0;
    want[69] = 0;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
}

TEST(ReaderInfo, ReservedAreaIsIgnoredAndEncodedAsZeros) {
    Info p = KnownInfo();
    for (size_t i = 70; i < p.size(); ++i) p[i] = 0xEE;
    KYR_READER_INFO r;
    ASSERT_EQ(DecodeInfo(r, p), 1);
    EXPECT_EQ(r.raw[101], 0xEE);
    Info out{};
    // A filler other than zero makes sure that the encoder writes the reserved bytes itself; they
    // may come neither from the old buffer nor from the 0xEE kept in raw.
    out.fill(0x11);
    CKyrReaderInfo codec(&r);
    ASSERT_EQ(codec.ToBinary(out.data()), 1);
    for (size_t i = 70; i < out.size(); ++i) EXPECT_EQ(out[i], 0) << i;
}

TEST(ReaderInfo, NewRecordIsZero) {
    KYR_READER_INFO r;
    EXPECT_EQ(r.model, KYR_MODEL_LARK);
    EXPECT_EQ(r.raw, Info{});
    EXPECT_EQ(r.GetPromVersion(), 0u);
}

// ---------------------------------------------------------------------------
// Every decoder: wrong codes, short replies and null buffers leave the record
// as it was; bit 7 of the code is ignored; an empty reference accepts anything.

namespace {

// One record for each decoder under test, so a single Snapshot can compare them all. Each check
// starts from a new set.
struct Records {
    KYR_READER_INFO info;
    KYR_RESULTS results;
    KYR_LAST_TEMPLATE lastTemplate;
    KYR_CALIBRATION_DATA calibration;
    KYR_OEM_CODE oem;
};

// Flattens the records into bytes, so that two states can be compared with one vector comparison.
// A field added to one of these records has to be added here too, or a decoder that changes it
// while refusing a reply goes unnoticed.
std::vector<uint8_t> Snapshot(const Records& r) {
    std::vector<uint8_t> s;
    auto add = [&s](const auto& a) { s.insert(s.end(), a.begin(), a.end()); };
    add(r.info.raw);
    add(r.info.pPromDate.str);
    add(r.info.pPromName.str);
    add(r.info.pConfig.str);
    // Fields of different widths and enumerations are widened to 32 bits and then stored as four
    // bytes each, so no value is cut.
    const uint32_t infoNumbers[] = {static_cast<uint32_t>(r.info.model),
                                    static_cast<uint32_t>(r.info.memory),
                                    r.info.sn,
                                    r.info.snp,
                                    r.info.userCap,
                                    r.info.dlogCap,
                                    r.info.usersEnrolled,
                                    r.info.dlogsPresent,
                                    static_cast<uint32_t>(r.info.adaptorType),
                                    r.info.altProm,
                                    r.info.UCapExtByte,
                                    r.info.UNumExtByte};
    for (uint32_t v : infoNumbers)
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<uint8_t>(v >> (8 * i)));
    add(r.results.pID.pBCD);
    s.push_back(static_cast<uint8_t>(r.results.score));
    s.push_back(static_cast<uint8_t>(r.results.score >> 8));
    add(r.lastTemplate.pTemplateVector.str);
    s.push_back(static_cast<uint8_t>(r.lastTemplate.score));
    s.push_back(static_cast<uint8_t>(r.lastTemplate.score >> 8));
    // Row and column are signed and are cast because the list needs one common type; the bit
    // pattern is kept, so negative values still compare correctly.
    for (uint16_t v : {r.calibration.exposure, static_cast<uint16_t>(r.calibration.row),
                       static_cast<uint16_t>(r.calibration.col), r.oem.oem}) {
        s.push_back(static_cast<uint8_t>(v));
        s.push_back(static_cast<uint8_t>(v >> 8));
    }
    return s;
}

// What the shared tests need to know about a decoder. minLength is the shortest reply it accepts.
// make ties the codec to a record inside the Records passed in, which must outlive the codec,
// while makeEmpty builds one without a record.
struct DecoderCase {
    const char* name;
    uint8_t code;
    uint16_t minLength;
    std::function<std::unique_ptr<CKyrRspData>(Records&)> make;
    std::function<std::unique_ptr<CKyrRspData>()> makeEmpty;
};

// The lengths follow from the fields: results are 5 identifier bytes and a 2-byte score, the last
// template is a 2-byte score and 9 template bytes, and calibration is three 2-byte numbers. The
// OEM code may come as a single byte, hence its minimum of 1.
const DecoderCase kDecoders[] = {
    {"reader_info", KYR_RESP_HERE_IS_READER_INFO, 102,
     [](Records& r) { return std::make_unique<CKyrReaderInfo>(&r.info); },
     [] { return CKyrReaderInfo::GetNewInstance(); }},
    {"results", KYR_RESP_HERE_ARE_RESULTS, 7,
     [](Records& r) { return std::make_unique<CKyrResults>(&r.results); },
     [] { return CKyrResults::GetNewInstance(); }},
    {"last_template", KYR_RESP_HERE_IS_TEMPLATE_VECTOR, 11,
     [](Records& r) { return std::make_unique<CKyrLastTemplate>(&r.lastTemplate); },
     [] { return CKyrLastTemplate::GetNewInstance(); }},
    {"calibration", KYR_RESP_HERE_IS_CALIBRATION_DATA, 6,
     [](Records& r) { return std::make_unique<CKyrCalibrationData>(&r.calibration); },
     [] { return CKyrCalibrationData::GetNewInstance(); }},
    {"oem_code", KYR_RESP_HERE_IS_OEM_CODE, 1,
     [](Records& r) { return std::make_unique<CKyrOemCode>(&r.oem); },
     [] { return CKyrOemCode::GetNewInstance(); }},
};

// A reply with every byte set, so that any decoded field would change.
std::vector<uint8_t> Filled(size_t n) { return std::vector<uint8_t>(n, 0x3C); }

class Decoders : public ::testing::TestWithParam<DecoderCase> {};

}  // namespace

TEST_P(Decoders, ShortReplyIsRefusedAndRecordKept) {
    const DecoderCase& c = GetParam();
    // Tries each length below the minimum, so a decoder that checks only some of its fields is
    // caught wherever it would start reading too far.
    for (uint16_t n = 0; n < c.minLength; ++n) {
        SCOPED_TRACE(n);
        Records r;
        const auto before = Snapshot(r);
        auto codec = c.make(r);
        codec->rspType = c.code;
        codec->rspLen = n;
        std::vector<uint8_t> heap = Filled(n);
        // For length 0 the vector may hand out a null pointer, which would be reported as a null
        // buffer instead of a short reply. The address of this byte avoids that.
        const uint8_t one = 0x3C;
        EXPECT_EQ(codec->FromBinary(heap.empty() ? &one : heap.data()), 0);
        EXPECT_EQ(codec->GetError(), KYR_ERROR_SHORTRSP);
        EXPECT_EQ(codec->GetErrorFile(), "kyrdata");
        EXPECT_EQ(Snapshot(r), before);
    }
}

TEST_P(Decoders, WrongCodeOrNullBufferIsRefusedAndRecordKept) {
    const DecoderCase& c = GetParam();
    struct Bad {
        uint8_t code;
        bool null;
        KYR_ERROR want;
    };
    // Each row has one thing wrong while the length is sufficient, so the error is due to the code
    // or the pointer alone. The changed bit is 0x40 and not 0x80, because bit 7 is ignored and the
    // code would still match.
    const Bad bad[] = {
        {static_cast<uint8_t>(c.code + 1), false, KYR_ERROR_WRONGTYPE},
        {static_cast<uint8_t>(c.code ^ 0x40), false, KYR_ERROR_WRONGTYPE},
        {KYR_RESP_HERE_IS_STATUS, false, KYR_ERROR_WRONGTYPE},
        {c.code, true, KYR_ERROR_NULLBUFFER},
    };
    for (const Bad& b : bad) {
        // The cast prints the code as a number; an uint8_t would appear as a character.
        SCOPED_TRACE(int(b.code));
        Records r;
        const auto before = Snapshot(r);
        auto codec = c.make(r);
        codec->rspType = b.code;
        codec->rspLen = c.minLength;
        std::vector<uint8_t> heap = Filled(c.minLength);
        EXPECT_EQ(codec->FromBinary(b.null ? nullptr : heap.data()), 0);
        EXPECT_EQ(codec->GetError(), b.want);
        EXPECT_EQ(Snapshot(r), before);
    }
}

TEST_P(Decoders, AcceptsCodeWithBitSevenAtMinimumLength) {
    const DecoderCase& c = GetParam();
    Records r;
    const auto before = Snapshot(r);
    auto codec = c.make(r);
    codec->rspType = static_cast<uint8_t>(c.code | 0x80);
    codec->rspLen = c.minLength;
    // 0x3C in every byte differs from a new record, so the changed snapshot shows that the decoder
    // stored something and did not just return 1.
    std::vector<uint8_t> heap = Filled(c.minLength);
    EXPECT_EQ(codec->FromBinary(heap.data()), 1);
    EXPECT_EQ(codec->GetError(), KYR_ERROR_NONE);
    EXPECT_NE(Snapshot(r), before);
}

TEST_P(Decoders, EmptyReferenceAcceptsAnything) {
    auto codec = GetParam().makeEmpty();
    // Code 0, length 0 and a null buffer would each be refused with a record attached. Success
    // here means the test for a missing record comes before the other checks.
    codec->rspType = 0;
    codec->rspLen = 0;
    EXPECT_EQ(codec->FromBinary(nullptr), 1);
    EXPECT_EQ(codec->GetError(), KYR_ERROR_NONE);
}

// The case names become part of the test names, which is why they use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(All, Decoders, ::testing::ValuesIn(kDecoders),
                         [](const auto& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Small replies with known bytes

namespace {
// The codec type is named by the caller and the record type is deduced. The length is taken from
// the payload, so each test controls it through the number of bytes it lists.
template <typename Codec, typename Record>
int32_t DecodeSmall(Record& rec, uint8_t code, std::vector<uint8_t> payload) {
    Codec codec(&rec);
    codec.rspType = code;
    codec.rspLen = static_cast<uint16_t>(payload.size());
    return codec.FromBinary(payload.data());
}
}  // namespace

TEST(Results, DecodesIdentifierAndScore) {
    KYR_RESULTS r;
    // The identifier takes the first five bytes as they stand; the score follows low byte first,
    // 0xE8 + 0x03 * 256 = 1000.
    ASSERT_EQ((DecodeSmall<CKyrResults>(r, 53, {0x00, 0x00, 0x01, 0x23, 0x45, 0xE8, 0x03})), 1);
    EXPECT_EQ(r.pID.pBCD, (std::array<uint8_t, 5>{0x00, 0x00, 0x01, 0x23, 0x45}));
    EXPECT_EQ(r.score, 1000);
    EXPECT_EQ(CKyrResults(&r).GetSensitivity(), KYR_PAYLOAD_PERSONAL);
}

TEST(LastTemplate, DecodesScoreAndTemplateAndIsPersonal) {
    KYR_LAST_TEMPLATE t;
    // Here the score comes first: 0x2C + 0x01 * 256 = 300. The twelfth byte, 0xFF, lies behind the
    // 11 that are needed and is ignored.
    ASSERT_EQ((DecodeSmall<CKyrLastTemplate>(
                  t, 55, {0x2C, 0x01, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xFF})),
              1);
    EXPECT_EQ(t.score, 300);
    EXPECT_EQ(t.pTemplateVector.str,
              (std::array<uint8_t, 9>{0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90}));
    EXPECT_EQ(CKyrLastTemplate(&t).GetSensitivity(), KYR_PAYLOAD_PERSONAL);
}

TEST(CalibrationData, DecodesSignedRowAndColumn) {
    KYR_CALIBRATION_DATA c;
    // 0xFE, 0xFF is 0xFFFE, which as a signed 16-bit number is -2; read as unsigned it would be
    // 65534.
    ASSERT_EQ((DecodeSmall<CKyrCalibrationData>(c, 51, {0x10, 0x00, 0xFE, 0xFF, 0x05, 0x00})), 1);
    EXPECT_EQ(c.exposure, 16);
    EXPECT_EQ(c.row, -2);
    EXPECT_EQ(c.col, 5);
}

TEST(OemCode, DecodesOneOrTwoBytesAndFirstTwoOfLonger) {
    struct Case {
        std::vector<uint8_t> payload;
        uint16_t want;
    };
    const Case cases[] = {
        {{0x07}, 7},
        {{0x34, 0x12}, 0x1234},
        {{0x34, 0x12, 0x99}, 0x1234},
        {{0xFF, 0xFF, 0x00, 0x00}, 0xFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload.size());
        KYR_OEM_CODE o;
        // A non-zero start value shows that a one-byte reply replaces the whole number: 0x07 has
        // to give 7, not 0xAB07.
        o.oem = 0xABCD;
        ASSERT_EQ(DecodeSmall<CKyrOemCode>(o, 79, c.payload), 1);
        EXPECT_EQ(o.oem, c.want);
    }
}

// ---------------------------------------------------------------------------
// Messages

namespace {
// Returns the padded field by value, so that it can be assigned to a message in one expression.
template <size_t N>
std::array<uint8_t, N> Text(const char* s) {
    std::array<uint8_t, N> a{};
    PutText(a, s);
    return a;
}
}  // namespace

TEST(DisplayMessage, HeadFollowsTheTarget) {
    struct Case {
        const char* name;
        int32_t userSpecific;
        std::array<uint8_t, 5> head;
    };
    // With userSpecific 0 the head is 0xFF, the time in half seconds and three zeros. Any other
    // value, negative ones included, puts the five identifier bytes there instead.
    const Case cases[] = {
        {"timed", 0, {0xFF, 0x06, 0x00, 0x00, 0x00}},
        {"one_user", 1, {0x00, 0x00, 0x01, 0x23, 0x45}},
        {"any_other_value_names_the_user", 2, {0x00, 0x00, 0x01, 0x23, 0x45}},
        {"negative_names_the_user", -1, {0x00, 0x00, 0x01, 0x23, 0x45}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KYR_DISPLAY_MESSAGE m;
        m.userSpecific = c.userSpecific;
        // Both members are filled in each round, and the timed row still expects 6 after the
        // identifier has been set. They must therefore not share storage, despite the name.
        m.pUserSpecificUnion.halfsecs = 6;
        m.pUserSpecificUnion.pID.pBCD = {0x00, 0x00, 0x01, 0x23, 0x45};
        m.pMsg.str = Text<32>("DOOR OPEN");
        // One byte more than the 5 + 32 = 37 that are written; it has to keep the marker.
        std::array<uint8_t, 38> out;
        out.fill(0xA5);
        CKyrDisplayMessage codec(&m);
        EXPECT_EQ(codec.GetLen(), 37);
        ASSERT_EQ(codec.ToBinary(out.data()), 1);
        EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), out.begin()));
        const char msg[] = "DOOR OPEN";
        EXPECT_EQ(std::memcmp(out.data() + 5, msg, 9), 0);
        // The text ends at 5 + 9 = 14; the rest of the 32-byte field must go out as zeros.
        for (size_t i = 14; i < 37; ++i) EXPECT_EQ(out[i], 0) << i;
        EXPECT_EQ(out[37], 0xA5);
        // Only a message that carries a user's identifier counts as personal, so the answer has to
        // follow userSpecific and can't be fixed per type.
        EXPECT_EQ(codec.GetSensitivity(),
                  c.userSpecific == 0 ? KYR_PAYLOAD_PUBLIC : KYR_PAYLOAD_PERSONAL);
    }
}

TEST(UserMessage, IdentifierThenMessage) {
    KYR_USER_MESSAGE m;
    m.pID.pBCD = {0x12, 0x34, 0x56, 0x78, 0x90};
    m.pMsg.str.fill('M');  // all 32 bytes used, no terminator
    std::array<uint8_t, 38> out;
    out.fill(0xA5);
    CKyrUserMessage codec(&m);
    EXPECT_EQ(codec.GetLen(), 37);
    EXPECT_EQ(KYR_USER_MESSAGE::KYR_LEN_UM, 37);
    ASSERT_EQ(codec.ToBinary(out.data()), 1);
    const std::array<uint8_t, 5> id{0x12, 0x34, 0x56, 0x78, 0x90};
    EXPECT_TRUE(std::equal(id.begin(), id.end(), out.begin()));
    // A full text must go out with all 32 characters; an encoder that kept room for a terminator
    // would lose the last one.
    for (size_t i = 5; i < 37; ++i) EXPECT_EQ(out[i], 'M') << i;
    EXPECT_EQ(out[37], 0xA5);
    EXPECT_EQ(codec.GetSensitivity(), KYR_PAYLOAD_PERSONAL);
}

TEST(Encoders, RefuseNullBufferAndAcceptEmptyReference) {
    KYR_READER_INFO info;
    KYR_DISPLAY_MESSAGE display;
    KYR_USER_MESSAGE user;
    // Held through the common base, so one loop checks that each encoder reports the null buffer
    // itself.
    std::vector<std::unique_ptr<CKyrCmdData>> codecs;
    codecs.push_back(std::make_unique<CKyrReaderInfo>(&info));
    codecs.push_back(std::make_unique<CKyrDisplayMessage>(&display));
    codecs.push_back(std::make_unique<CKyrUserMessage>(&user));
    for (auto& c : codecs) {
        EXPECT_EQ(c->ToBinary(nullptr), 0);
        EXPECT_EQ(c->GetError(), KYR_ERROR_NULLBUFFER);
    }
    // Without a record there is nothing to write, and that is decided before the buffer is looked
    // at: the result is 1 even though the buffer is null.
    EXPECT_EQ(CKyrReaderInfo::GetNewInstance()->ToBinary(nullptr), 1);
    EXPECT_EQ(CKyrDisplayMessage(nullptr).ToBinary(nullptr), 1);
    EXPECT_EQ(CKyrUserMessage(nullptr).ToBinary(nullptr), 1);
}
