// Fuzz harness of the payload encoders of the hand-reader records and of the
// finger readers' card formats, keys and auto updates, with every field of the
// host's record chosen by the fuzzer.
//
// Input: byte 0 picks the codec (low 5 bits) and whether the field checks
// run (bit 7); the rest fills the record's fields in their list order.
//
// Invariants checked:
//  - an encoder writes into a heap block of exactly its payload length
//    without overrun, and returns 1 with no error;
//  - with the checks on, a refused field raises a data error and leaves the
//    record unchanged;
//  - where the codec also decodes, the encoded payload decodes, and encoding
//    the decoded record gives the same bytes again (what goes out is what a
//    reader reading it back would see).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <memory>
#include <type_traits>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/record_fields.h"
#include "rdraccess/globals.h"
#include "rdraccess/protocol_codes.h"
#include "rdraccess/validators.h"

namespace rdrfuzz {
namespace {

using namespace Tarnwick::RdrAccess;

struct Input {
    const uint8_t* fields;
    size_t size;
    bool checked;
};

struct Traits {
    const char* name;
    uint16_t len;        // bytes the encoder writes
    int32_t replyCode;   // code the encoded payload is read back under; -1: command only
};

// Encodes `rec` into an exact-size block. Returns the bytes, or an empty
// vector when a field check refused the record.
template <class Rec, class Make>
std::vector<uint8_t> Encode(Rec& rec, const Traits& t, Make make, bool checked) {
    const std::vector<uint8_t> before = Dump(rec);
    auto out = HeapCopy(nullptr, t.len);
    std::memset(out.get(), 0xEE, t.len);
    auto codec = make(&rec);
    CKyrGlobals::verifications = checked ? 0xFFFFFFFEu : 0;
    int32_t r = 0;
    try {
        r = codec.ToBinary(out.get());
    } catch (const CKyrDataErrorException& e) {
        CKyrGlobals::verifications = 0;
        FUZZ_CHECK(checked && e.GetDataError() != KYR_DATA_ERROR_NONE, t.name);
        CheckSameDump(Dump(rec), before, t.name);  // a refused encode changes nothing
        return {};
    }
    CKyrGlobals::verifications = 0;
    FUZZ_CHECK(r == 1 && codec.GetError() == KYR_ERROR_NONE, t.name);
    FUZZ_CHECK(!codec.Overrun(), t.name);
    return std::vector<uint8_t>(out.get(), out.get() + t.len);
}

template <class Rec, class Make>
void RunEncoder(const Input& in, const Traits& t, Make make) {
    auto rec = std::make_unique<Rec>();
    InputFiller fill(in.fields, in.size);
    Visit(fill, *rec);
    const std::vector<uint8_t> sent = Encode(*rec, t, make, in.checked);
    using Codec = decltype(make(nullptr));
    if constexpr (std::is_base_of_v<CKyrRspData, Codec>) {
        if (sent.empty() || t.replyCode < 0) return;
        // Read back as a reply, into a record that starts as the one sent.
        auto back = std::make_unique<Rec>(*rec);
        auto decoder = make(back.get());
        decoder.rspType = static_cast<uint8_t>(t.replyCode);
        decoder.rspLen = t.len;
        auto block = HeapCopy(sent.data(), sent.size());
        FUZZ_CHECK(decoder.FromBinary(block.get()) == 1, t.name);
        const std::vector<uint8_t> again = Encode(*back, t, make, false);
        FUZZ_CHECK(again == sent, t.name);
    }
}

constexpr Traits kStatus{"status", 3, KYR_RESP_HERE_IS_STATUS};
constexpr Traits kTimeDate{"time and date", 6, KYR_RESP_HERE_IS_TIME};
constexpr Traits kTimeZones{"time zone table", 768, KYR_RESP_HERE_ARE_TIME_ZONES};
constexpr Traits kBells{"bell schedule", 300, -1};
constexpr Traits kSetup{"setup", 128, KYR_RESP_HERE_IS_SETUP};
constexpr Traits kExtSetup{"extended setup", 128, KYR_RESP_HERE_IS_EXT_SETUP};
constexpr Traits kDatalog{"datalog", 18, KYR_RESP_HERE_IS_NEXT_DATALOG};
constexpr Traits kReaderInfo{"reader info", 102, KYR_RESP_HERE_IS_READER_INFO};
constexpr Traits kDisplay{"display message", 37, -1};
constexpr Traits kUserMessage{"user message", 37, -1};
constexpr Traits kUser{"user record", 16, KYR_RESP_HERE_IS_USER_RECORD};
constexpr Traits kExtData{"extended user data", 61, KYR_RESP_HERE_IS_EXT_USER_RECORD};
constexpr Traits kExtUser{"extended user record", 77, KYR_RESP_HERE_IS_EXT_USER_RECORD};
constexpr Traits kUdf{"user data field", 24, 0};
constexpr Traits kIdUdf{"id and user data field", 29, 0};
constexpr Traits kIdExt{"id and extended user data", 66, 0};

constexpr Traits kMLCardFormat{"card format", 194, 0};
constexpr Traits kMLIClassKey{"iclass key", 9, -1};
constexpr Traits kMLDesfireKey{"desfire key", 18, -1};
constexpr Traits kMLMifareKey{"mifare key", 8, -1};
constexpr Traits kMLAutoUpdates{"auto updates", 5, -1};

// The finger codecs' checks run only through Verify(): with the checks on,
// a refused record raises a data error there and leaves the record as it was;
// the encoder itself sends whatever the record holds.
template <class Rec, class Codec>
void RunFingerEncoder(const Input& in, const Traits& t) {
    auto rec = std::make_unique<Rec>();
    InputFiller fill(in.fields, in.size);
    Visit(fill, *rec);
    if (in.checked) {
        const std::vector<uint8_t> before = Dump(*rec);
        CKyrGlobals::mlVerifications = 0xFFFFFFFFu;
        try {
            Codec(rec.get()).Verify();
        } catch (const CKyrDataErrorException& e) {
            FUZZ_CHECK(e.GetDataError() != KYR_DATA_ERROR_NONE, t.name);
        }
        CheckSameDump(Dump(*rec), before, t.name);
    }
    // Keys: the key bytes travel after the designator (and level or type)
    // exactly as the record holds them.
    const std::vector<uint8_t> sent = Encode(*rec, t, Maker<Codec, Rec>(), false);
    if constexpr (requires { rec->pKeyValue; }) {
        const auto& key = rec->pKeyValue.pArray;
        FUZZ_CHECK(std::equal(key.begin(), key.end(), sent.end() - static_cast<std::ptrdiff_t>(key.size())), t.name);
        FUZZ_CHECK(sent[0] == rec->keyDesignator, t.name);
    }
}

constexpr int kCodecCount = 21;

void Run(int which, const Input& in) {
    switch (which) {
    case 0:
        return RunEncoder<KYR_STATUS>(in, kStatus, Maker<CKyrStatus, KYR_STATUS>());
    case 1:
        return RunEncoder<KYR_TIME_DATE>(in, kTimeDate, Maker<CKyrTimeDate, KYR_TIME_DATE>());
    case 2:
        return RunEncoder<KYR_TIME_ZONE_TABLE>(in, kTimeZones,
                                               Maker<CKyrTimeZoneTable, KYR_TIME_ZONE_TABLE>());
    case 3:
        return RunEncoder<KYR_BELL_SCHEDULE_TABLE>(
            in, kBells, Maker<CKyrBellScheduleTable, KYR_BELL_SCHEDULE_TABLE>());
    case 4:
        return RunEncoder<KYR_SETUP_DATA>(in, kSetup, Maker<CKyrSetup, KYR_SETUP_DATA>());
    case 5:
        return RunEncoder<KYR_EXT_SETUP_DATA>(in, kExtSetup,
                                              Maker<CKyrExtSetup, KYR_EXT_SETUP_DATA>());
    case 6:
        return RunEncoder<KYR_DATALOG>(in, kDatalog, Maker<CKyrDatalog, KYR_DATALOG>());
    case 7:
        return RunEncoder<KYR_READER_INFO>(in, kReaderInfo,
                                           Maker<CKyrReaderInfo, KYR_READER_INFO>());
    case 8:
        return RunEncoder<KYR_DISPLAY_MESSAGE>(in, kDisplay,
                                               Maker<CKyrDisplayMessage, KYR_DISPLAY_MESSAGE>());
    case 9:
        return RunEncoder<KYR_USER_MESSAGE>(in, kUserMessage,
                                            Maker<CKyrUserMessage, KYR_USER_MESSAGE>());
    case 10:
        return RunEncoder<KYR_USER_RECORD>(in, kUser, Maker<CKyrUserRecord, KYR_USER_RECORD>());
    case 11:
        return RunEncoder<KYR_EXT_USER_DATA>(in, kExtData,
                                             Maker<CKyrExtUserData, KYR_EXT_USER_DATA>());
    case 12:
        return RunEncoder<KYR_EXT_USER_RECORD>(in, kExtUser,
                                               Maker<CKyrExtUserRecord, KYR_EXT_USER_RECORD>());
    case 13:
        return RunEncoder<KYR_UDF>(in, kUdf, Maker<CKyrUserDataField, KYR_UDF>());
    case 14:
        return RunEncoder<IdAndUdf>(in, kIdUdf, IdAndUdfMaker());
    case 15:
        return RunEncoder<IdAndExtData>(in, kIdExt, IdAndExtDataMaker());
    case 16:
        // Sent with bits 3 and 4 of the flags set; read back and sent again,
        // the same bytes.
        return RunEncoder<KYR_ML_WIEGAND_FORMAT>(in, kMLCardFormat, Maker<CKyrMLWiegandFormat, KYR_ML_WIEGAND_FORMAT>());
    case 17:
        return RunFingerEncoder<KYR_ML_ICLASS_KEY, CKyrMLiClassKey>(in, kMLIClassKey);
    case 18:
        return RunFingerEncoder<KYR_ML_DESFIRE_KEY, CKyrMLDESFireKey>(in, kMLDesfireKey);
    case 19:
        return RunFingerEncoder<KYR_ML_MIFARE_KEY, CKyrMLMifareKey>(in, kMLMifareKey);
    default:
        return RunFingerEncoder<KYR_ML_SMARTCARD_AUTO_UPDATES, CKyrMLSmartCardAutoUpdates>(in, kMLAutoUpdates);
    }
}

}  // namespace
}  // namespace rdrfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace rdrfuzz;
    if (size < 1) return 0;
    const Input in{data + 1, size - 1, (data[0] & 0x80) != 0};
    Run((data[0] & 0x1F) % kCodecCount, in);
    return 0;
}
