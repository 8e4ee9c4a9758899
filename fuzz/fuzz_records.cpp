// Fuzz harness of the reply decoders of the hand-reader and finger-reader
// records.
//
// Input: byte 0 picks the codec (low 5 bits) and the way the payload is given
// (high 3 bits); byte 1 is the reply code; the rest is the payload, handed
// over in a heap block of exactly its size so that any read past it is seen.
//
// Invariants checked for every input:
//  - a decode returns 1 exactly when the reply code is one the record accepts
//    and the payload is long enough for it;
//  - a refused decode returns 0 with NULLBUFFER, WRONGTYPE or SHORTRSP and
//    leaves the record (pre-filled with a pattern) unchanged field for field;
//  - a decoded record encodes without overrun into a block of exactly the
//    encoder's length, and decoding that block gives the record back; where
//    the layout is one to one the encoded bytes are the received ones;
//  - an encoder refused by a field check leaves the record unchanged;
//  - a codec with an empty reference accepts any reply.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/record_fields.h"
#include "rdraccess/finger_codes.h"
#include "rdraccess/finger_controls.h"
#include "rdraccess/globals.h"
#include "rdraccess/protocol_codes.h"
#include "rdraccess/raw_data.h"
#include "rdraccess/validators.h"

namespace rdrfuzz {
namespace {

using namespace Tarnwick::RdrAccess;

enum class Mode {
    Heap,          // FromBinary on a heap copy; re-encode with the checks off
    HeapVerified,  // the same, re-encode with the default checks
    Tail,          // FromBinary with rspLen short of the block by up to 8 bytes
    Array,         // FromBinaryArray
    Null,          // FromBinary(nullptr)
    Empty,         // a codec with an empty reference
};

Mode ModeOf(uint8_t selector) {
    switch (selector >> 5) {
    case 0:
    case 1:
        return Mode::Heap;
    case 2:
        return Mode::Tail;
    case 3:
    case 4:
        return Mode::HeapVerified;
    case 5:
        return Mode::Array;
    case 6:
        return Mode::Null;
    default:
        return Mode::Empty;
    }
}

struct Input {
    uint8_t type;
    const uint8_t* payload;
    size_t size;
    Mode mode;
};

bool IsDecodeError(KYR_ERROR e) {
    return e == KYR_ERROR_NULLBUFFER || e == KYR_ERROR_WRONGTYPE || e == KYR_ERROR_SHORTRSP;
}

// What a codec promises about its layout.
struct Traits {
    const char* name;
    bool (*accepts)(uint8_t type);
    uint16_t minLen;     // shortest payload it decodes
    uint16_t encLen;     // bytes its encoder writes; 0 when it does not encode
    uint16_t sameBytes;  // leading bytes an encode gives back unchanged
    // Reply codes a codec with an empty reference accepts; null: every code.
    bool (*emptyAccepts)(uint8_t type) = nullptr;
    // Whether a codec with an empty reference encodes (writing nothing) or
    // refuses with KYR_ERROR_INVALID_PARAMETER.
    bool emptyEncodes = true;
};

bool AnyType(uint8_t) { return true; }
template <uint8_t Code>
bool Low7(uint8_t t) {
    return (t & 0x7F) == Code;
}
template <uint8_t Code>
bool Exact(uint8_t t) {
    return t == Code;
}
bool StatusTypes(uint8_t t) { return t == 48 || t == 52 || t == 88; }
// A clock reply of either reader kind; bit 7 ignored.
bool ClockTypes(uint8_t t) {
    const uint8_t code = t & 0x7F;
    return code == KYR_RESP_HERE_IS_TIME || code == KYR_ML_CMD_GET_TIME;
}

// The payload length the decoder sees in each mode.
// Bytes of the block past rspLen in the tail mode.
size_t TailLength(size_t size) { return std::min<size_t>(size, 8); }

size_t DecodedLength(const Input& in, CKyrRspData& codec) {
    if (in.mode == Mode::Tail) return std::min<size_t>(in.size - TailLength(in.size), 0xFFFF);
    if (in.mode != Mode::Array) return std::min<size_t>(in.size, 0xFFFF);
    const uint16_t fixed = codec.GetLen();
    return std::min<size_t>(in.size, fixed != 0 ? fixed : CKyrRspData::kMaxPayload);
}

template <class Codec>
int32_t Decode(Codec& codec, const Input& in, const std::unique_ptr<uint8_t[]>& heap) {
    codec.rspType = in.type;
    switch (in.mode) {
    case Mode::Array:
        return codec.FromBinaryArray(std::span<const uint8_t>(in.payload, in.size));
    case Mode::Null:
        codec.rspLen = static_cast<uint16_t>(std::min<size_t>(in.size, 0xFFFF));
        return codec.FromBinary(nullptr);
    case Mode::Tail:
        codec.rspLen = static_cast<uint16_t>(std::min<size_t>(in.size - TailLength(in.size), 0xFFFF));
        return codec.FromBinary(heap.get());
    default:
        codec.rspLen = static_cast<uint16_t>(std::min<size_t>(in.size, 0xFFFF));
        return codec.FromBinary(heap.get());
    }
}

// What a codec's layout does on purpose, for the comparisons of RunRecord.
template <class Rec>
struct Hooks {
    // Clears what the layout cannot carry back (bits the encoder drops by
    // design) before two records are compared.
    void (*lossy)(Rec&) = [](Rec&) {};
    // True when a refusal may already have decoded part of the record.
    bool (*partial)(uint8_t type, size_t len) = [](uint8_t, size_t) { return false; };
    // Conditions beyond code and length for a payload to decode.
    bool (*extraAccepts)(const uint8_t* payload, size_t len) = [](const uint8_t*, size_t) {
        return true;
    };
    // Copies the fields a decode leaves as they were from `from` into `to`.
    void (*kept)(const Rec& from, Rec& to) = [](const Rec&, Rec&) {};
};

// Runs one record codec. `make(Rec*)` builds the codec around a record (or an
// empty reference).
template <class Rec, class Make>
void RunRecord(const Input& in, const Traits& t, Make make, Hooks<Rec> hooks = {}) {
    if (in.mode == Mode::Empty) {
        auto codec = make(nullptr);
        codec.rspType = in.type;
        codec.rspLen = static_cast<uint16_t>(std::min<size_t>(in.size, 0xFFFF));
        auto heap = HeapCopy(in.payload, in.size);
        const bool accepts = t.emptyAccepts == nullptr || t.emptyAccepts(in.type);
        FUZZ_CHECK(codec.FromBinary(heap.get()) == (accepts ? 1 : 0), t.name);
        FUZZ_CHECK(codec.FromBinary(nullptr) == (accepts ? 1 : 0), t.name);
        if (t.encLen != 0) {
            auto out = HeapCopy(nullptr, 0);
            const int32_t e = codec.ToBinary(out.get());
            FUZZ_CHECK(e == (t.emptyEncodes ? 1 : 0), t.name);
            FUZZ_CHECK(t.emptyEncodes || codec.GetError() == KYR_ERROR_INVALID_PARAMETER, t.name);
        }
        return;
    }

    auto heap = HeapCopy(in.payload, in.size);
    auto rec = std::make_unique<Rec>();
    Fill(*rec, static_cast<uint8_t>(0xA5 ^ in.type));
    const std::vector<uint8_t> before = Dump(*rec);

    auto codec = make(rec.get());
    const size_t len = DecodedLength(in, codec);
    const int32_t r = Decode(codec, in, heap);
    FUZZ_CHECK(r == 0 || r == 1, t.name);

    if (in.mode == Mode::Tail) {
        // The bytes past rspLen must not matter: the same decode with them
        // changed gives the same outcome and the same record.
        auto other = HeapCopy(in.payload, in.size);
        for (size_t i = len; i < in.size; ++i) other[i] = static_cast<uint8_t>(~other[i]);
        auto rec2 = std::make_unique<Rec>();
        Fill(*rec2, static_cast<uint8_t>(0xA5 ^ in.type));
        auto codec2 = make(rec2.get());
        FUZZ_CHECK(Decode(codec2, in, other) == r, t.name);
        FUZZ_CHECK(codec2.GetError() == codec.GetError(), t.name);
        CheckSameDump(Dump(*rec2), Dump(*rec), t.name);
    }

    const bool shapeOk = in.mode != Mode::Null && t.accepts(in.type) && len >= t.minLen &&
                         hooks.extraAccepts(in.payload, len);
    FUZZ_CHECK((r == 1) == shapeOk, t.name);
    if (r == 0) {
        FUZZ_CHECK(IsDecodeError(codec.GetError()), t.name);
        if (!hooks.partial(in.type, len)) CheckSameDump(Dump(*rec), before, t.name);
        return;
    }
    FUZZ_CHECK(codec.GetError() == KYR_ERROR_NONE, t.name);

    // What the record held before does not shape the decoded record, except
    // in the fields the codec leaves alone by design.
    {
        auto other = std::make_unique<Rec>();
        Fill(*other, static_cast<uint8_t>(0x3C ^ in.type));
        auto codec2 = make(other.get());
        FUZZ_CHECK(Decode(codec2, in, heap) == 1, t.name);
        hooks.kept(*rec, *other);
        CheckSameDump(Dump(*other), Dump(*rec), t.name);
    }
    if (t.encLen == 0) return;

    // Re-encode the decoded record into a block of exactly the encoder's length.
    const Rec decodedRec(*rec);
    const std::vector<uint8_t> decoded = Dump(*rec);
    auto out = HeapCopy(nullptr, t.encLen);
    std::memset(out.get(), 0xEE, t.encLen);
    auto encoder = make(rec.get());
    int32_t e = 0;
    if (in.mode == Mode::HeapVerified) {
        CKyrGlobals::verifications = 0xFFFFFFFEu;
        try {
            e = encoder.ToBinary(out.get());
        } catch (const CKyrDataErrorException&) {
            CKyrGlobals::verifications = 0;
            CheckSameDump(Dump(*rec), decoded, t.name);  // a refused encode changes nothing
            return;
        }
        CKyrGlobals::verifications = 0;
    } else {
        e = encoder.ToBinary(out.get());
    }
    FUZZ_CHECK(e == 1, t.name);
    FUZZ_CHECK(!encoder.Overrun(), t.name);
    if (t.sameBytes != 0 && in.mode != Mode::Array) {
        FUZZ_CHECK(std::memcmp(out.get(), in.payload, t.sameBytes) == 0, t.name);
    }

    // Decoding the encoded bytes gives the decoded record back (the encoder
    // may have normalised fields of the record in place: start from that).
    auto again = std::make_unique<Rec>(*rec);
    auto redecoder = make(again.get());
    redecoder.rspType = in.type;
    redecoder.rspLen = t.encLen;
    FUZZ_CHECK(redecoder.FromBinary(out.get()) == 1, t.name);
    Rec first(decodedRec);
    hooks.lossy(first);
    hooks.lossy(*again);
    CheckSameDump(Dump(*again), Dump(first), t.name);
}

// ---- codecs that hold their own buffer

void CheckRawBuffer(const Input& in, CKyrRawData& raw, const char* name) {
    Filler fill(static_cast<uint8_t>(0x5A ^ in.type));
    std::span<uint8_t> buf = raw.Data();
    for (uint8_t& b : buf) fill.Scalar(&b, 1);
    const std::vector<uint8_t> before(buf.begin(), buf.end());
    auto heap = HeapCopy(in.payload, in.size);
    const size_t len = DecodedLength(in, raw);
    const int32_t r = Decode(raw, in, heap);
    if (in.mode == Mode::Null) {
        FUZZ_CHECK(r == 0 && raw.GetError() == KYR_ERROR_NULLBUFFER, name);
        FUZZ_CHECK(std::equal(buf.begin(), buf.end(), before.begin()), name);
        return;
    }
    FUZZ_CHECK(r == 1, name);
    const size_t n = std::min(len, buf.size());
    FUZZ_CHECK(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n), in.payload), name);
    FUZZ_CHECK(std::equal(buf.begin() + static_cast<std::ptrdiff_t>(n), buf.end(),
                          before.begin() + static_cast<std::ptrdiff_t>(n)),
               name);
    FUZZ_CHECK(raw.GetRespDataAsByteArray() == std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), name);

    // Sending gives back the first userCmdLen bytes.
    const uint16_t sendLen = raw.GetLen();
    auto out = HeapCopy(nullptr, sendLen);
    FUZZ_CHECK(raw.ToBinary(out.get()) == 1, name);
    FUZZ_CHECK(sendLen == 0 || std::memcmp(out.get(), buf.data(), sendLen) == 0, name);
}

template <class UserRec, class GetCurrent, class SetCurrent>
void WalkBank(CKyrDataBank& bank, KYR_FAMILY family, int32_t maxUsers, GetCurrent get,
              SetCurrent set) {
    bank.ResetUserIterator(family);
    int32_t seen = 0;
    while (bank.HasNextUser()) {
        FUZZ_CHECK(++seen <= maxUsers, "data bank iterator");
        std::unique_ptr<UserRec> user = get(bank);
        FUZZ_CHECK(user != nullptr, "data bank user");
        // Writing a user back and reading it again gives the same record.
        FUZZ_CHECK(set(bank, *user), "data bank write-back");
        std::unique_ptr<UserRec> again = get(bank);
        FUZZ_CHECK(again != nullptr && Dump(*again) == Dump(*user), "data bank round trip");
    }
}

void CheckDataBank(const Input& in) {
    CKyrDataBank bank;
    const std::vector<uint8_t> before = bank.Get();
    auto heap = HeapCopy(in.payload, in.size);
    const size_t len = DecodedLength(in, bank);
    const int32_t r = Decode(bank, in, heap);
    if (in.mode == Mode::Null || len < CKyrDataBank::KYR_LEN_BANK) {
        FUZZ_CHECK(r == 0 && IsDecodeError(bank.GetError()), "data bank");
        FUZZ_CHECK(bank.Get() == before, "data bank");
        return;
    }
    FUZZ_CHECK(r == 1, "data bank");
    FUZZ_CHECK(std::equal(in.payload, in.payload + CKyrDataBank::KYR_LEN_BANK, bank.Get().begin()),
               "data bank");
    WalkBank<KYR_USER_RECORD>(
        bank, KYR_FAMILY_KESTREL, CKyrDataBank::kMaxBasicUsers,
        [](CKyrDataBank& b) { return b.GetCurrentBasicUser(); },
        [](CKyrDataBank& b, KYR_USER_RECORD& u) { return b.SetCurrentBasicUser(u); });
    FUZZ_CHECK(bank.Set(std::span<const uint8_t>(in.payload, CKyrDataBank::KYR_LEN_BANK)),
               "data bank");
    WalkBank<KYR_EXT_USER_RECORD>(
        bank, KYR_FAMILY_ORIOLE, CKyrDataBank::kMaxExtendedUsers,
        [](CKyrDataBank& b) { return b.GetCurrentExtendedUser(); },
        [](CKyrDataBank& b, KYR_EXT_USER_RECORD& u) { return b.SetCurrentExtendedUser(u); });
}

void CheckSpecial(const Input& in) {
    CKyrCmdDataSpecial special(std::span<const uint8_t>(in.payload, in.size));
    auto heap = HeapCopy(in.payload, in.size);
    special.rspLen = static_cast<uint16_t>(std::min<size_t>(in.size, 0xFFFF));
    FUZZ_CHECK(special.FromBinary(heap.get()) == 0, "special");
    FUZZ_CHECK(special.GetError() == KYR_ERROR_NOT_IMPLEMENTED, "special");
    if (in.size > CKyrRawData::kMaxCmdLen) return;
    auto out = HeapCopy(nullptr, special.GetLen());
    FUZZ_CHECK(special.ToBinary(out.get()) == 1, "special");
    FUZZ_CHECK(in.size == 0 || std::memcmp(out.get(), in.payload, in.size) == 0, "special");
}

// The finger test message: copies at most its own length from any reply,
// leaves the rest of the message as it was, and only a missing buffer for a
// payload of one byte or more is refused (an empty echo copies nothing).
void CheckTestMessage(const Input& in, int32_t length) {
    CKyrMLTestMsg msg(length);
    Filler fill(static_cast<uint8_t>(0x6B ^ in.type));
    for (uint8_t& b : msg.GetData()) fill.Scalar(&b, 1);
    const std::vector<uint8_t> before(msg.GetData().begin(), msg.GetData().end());
    auto heap = HeapCopy(in.payload, in.size);
    const size_t len = DecodedLength(in, msg);
    const int32_t r = Decode(msg, in, heap);
    const auto data = msg.GetData();
    if (in.mode == Mode::Null) {
        FUZZ_CHECK(r == (len == 0 ? 1 : 0), "test message");
        FUZZ_CHECK(r == 1 || msg.GetError() == KYR_ERROR_NULLBUFFER, "test message");
        FUZZ_CHECK(std::equal(data.begin(), data.end(), before.begin()), "test message");
        return;
    }
    FUZZ_CHECK(r == 1, "test message");
    const size_t n = std::min(len, data.size());
    FUZZ_CHECK(std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n), in.payload),
               "test message");
    FUZZ_CHECK(std::equal(data.begin() + static_cast<std::ptrdiff_t>(n), data.end(),
                          before.begin() + static_cast<std::ptrdiff_t>(n)),
               "test message");
}

// ---- the table

constexpr Traits kStatus{"status", StatusTypes, 3, 3, 0};
constexpr Traits kScan{"status with scan data", Exact<52>, 4, 0, 0, Exact<52>};
constexpr Traits kTimeDate{"time and date", ClockTypes, 6, 6, 6};
constexpr Traits kTimeZones{"time zone table", Low7<36>, 768, 768, 0};
constexpr Traits kSetup{"setup", Low7<57>, 128, 128, 0};
constexpr Traits kExtSetup{"extended setup", Low7<65>, 128, 128, 0};
constexpr Traits kDatalog{"datalog", Low7<56>, 18, 18, 18};
constexpr Traits kReaderInfo{"reader info", Low7<83>, 102, 102, 0};
constexpr Traits kResults{"results", Low7<53>, 7, 0, 0};
constexpr Traits kLastTemplate{"last template", Low7<55>, 11, 0, 0};
constexpr Traits kCalibration{"calibration", Low7<51>, 6, 0, 0};
constexpr Traits kOem{"oem code", Low7<79>, 1, 0, 0};
constexpr Traits kUser{"user record", Low7<50>, 16, 16, 0};
constexpr Traits kExtData{"extended user data", AnyType, 61, 61, 59};
constexpr Traits kExtUser{"extended user record", Low7<49>, 77, 77, 0};
constexpr Traits kUdf{"user data field", AnyType, 24, 24, 24};
constexpr Traits kIdUdf{"id and user data field", AnyType, 29, 29, 29};
constexpr Traits kIdExt{"id and extended user data", AnyType, 66, 66, 64};

// Finger-reader records.
bool MLStatusTypes(uint8_t t) { return t == 48 || t == 88; }
constexpr Traits kMLStatus{"finger status", MLStatusTypes, 3, 3, 3};
// The reserved tail is written as zeros.
constexpr Traits kMLReaderInfo{"finger reader info", Low7<59>, 256, 256, 113};
constexpr Traits kMLDateTime{"finger date", AnyType, 8, 8, 8};
// The format's first byte is not read back and its flags go out with bits 3
// and 4 set; the name follows the first byte.
// A format codec needs a record to encode.
constexpr Traits kMLCardFormat{"card format", AnyType, 194, 194, 0, nullptr, false};

constexpr int kCodecCount = 28;

void Run(int which, const Input& in) {
    switch (which) {
    case 0:
        // Bit 5 of the monitor byte is not used: the encoder rebuilds the
        // byte from the flags and drops it.
        return RunRecord<KYR_STATUS>(
            in, kStatus, Maker<CKyrStatus, KYR_STATUS>(),
            {.lossy = [](KYR_STATUS& s) { s.monStat = static_cast<uint8_t>(s.monStat & ~0x20); }});
    case 1:
        // A reply 48 or 88 is refused after its status bytes were decoded
        // (the reply carried them); the scan fields stay as they were. Scan
        // bytes past the announced count keep their values, and so do all
        // of them when they are not printable (the lengths say 0).
        return RunRecord<KYR_STATUS_WITH_DATA>(
            in, kScan, Maker<CKyrStatusWithScanData, KYR_STATUS_WITH_DATA>(),
            {.partial = [](uint8_t type, size_t len) { return len >= 3 && (type == 48 || type == 88); },
             .extraAccepts =
                 [](const uint8_t* p, size_t len) {
                     const unsigned bits = p[3];
                     return len >= 4 + (bits + 7) / 8;
                 },
             .kept =
                 [](const KYR_STATUS_WITH_DATA& from, KYR_STATUS_WITH_DATA& to) {
                     const size_t n = from.scanLenInBytes;
                     std::copy(from.scanData.begin() + static_cast<std::ptrdiff_t>(n),
                               from.scanData.end(),
                               to.scanData.begin() + static_cast<std::ptrdiff_t>(n));
                 }});
    case 2:
        return RunRecord<KYR_TIME_DATE>(in, kTimeDate, Maker<CKyrTimeDate, KYR_TIME_DATE>());
    case 3:
        return RunRecord<KYR_TIME_ZONE_TABLE>(in, kTimeZones,
                                              Maker<CKyrTimeZoneTable, KYR_TIME_ZONE_TABLE>());
    case 4:
        // `raw` keeps the payload as received (bytes after a password's end
        // marker included), not as the record would send it. A password is
        // its text: the bytes before the first zero or end marker within the
        // 11 a block can carry.
        RunRecord<KYR_SETUP_DATA>(
            in, kSetup, Maker<CKyrSetup, KYR_SETUP_DATA>(),
            {.lossy = [](KYR_SETUP_DATA& r) {
                r.raw.fill(0);
                for (KYR_PASSWORD& pw : r.passwords) {
                    size_t e = 0;
                    while (e < 11 && pw.pwd[e] != 0 && pw.pwd[e] != '#') ++e;
                    std::fill(pw.pwd.begin() + static_cast<std::ptrdiff_t>(e), pw.pwd.end(),
                              uint8_t{0});
                }
            }});
        {
            // The process-wide copy of the last setup never keeps a password.
            const auto last = CKyrSetup::LastSetupPayload();
            FUZZ_CHECK(std::all_of(last.begin() + 2, last.begin() + 62, [](uint8_t b) { return b == 0; }),
                       "last setup payload");
        }
        return;
    case 5:
        // As for the setup, `raw` keeps the payload as received.
        return RunRecord<KYR_EXT_SETUP_DATA>(
            in, kExtSetup, Maker<CKyrExtSetup, KYR_EXT_SETUP_DATA>(),
            {.lossy = [](KYR_EXT_SETUP_DATA& r) { r.raw.fill(0); }});
    case 6:
        // Four flags no event format sets are left to the host.
        return RunRecord<KYR_DATALOG>(
            in, kDatalog, Maker<CKyrDatalog, KYR_DATALOG>(),
            {.kept = [](const KYR_DATALOG& from, KYR_DATALOG& to) {
                to.unitWasReset = from.unitWasReset;
                to.userDatabaseSaved = from.userDatabaseSaved;
                to.userDatabaseRestored = from.userDatabaseRestored;
                to.lockSetupChanged = from.lockSetupChanged;
            }});
    case 7:
        // `raw` keeps the payload as received, reserved bytes included.
        return RunRecord<KYR_READER_INFO>(
            in, kReaderInfo, Maker<CKyrReaderInfo, KYR_READER_INFO>(),
            {.lossy = [](KYR_READER_INFO& r) { r.raw.fill(0); }});
    case 8:
        return RunRecord<KYR_RESULTS>(in, kResults, Maker<CKyrResults, KYR_RESULTS>());
    case 9:
        return RunRecord<KYR_LAST_TEMPLATE>(in, kLastTemplate,
                                            Maker<CKyrLastTemplate, KYR_LAST_TEMPLATE>());
    case 10:
        return RunRecord<KYR_CALIBRATION_DATA>(
            in, kCalibration, Maker<CKyrCalibrationData, KYR_CALIBRATION_DATA>());
    case 11:
        return RunRecord<KYR_OEM_CODE>(in, kOem, Maker<CKyrOemCode, KYR_OEM_CODE>());
    case 12:
        return RunRecord<KYR_USER_RECORD>(in, kUser, Maker<CKyrUserRecord, KYR_USER_RECORD>());
    case 13:
        return RunRecord<KYR_EXT_USER_DATA>(in, kExtData,
                                            Maker<CKyrExtUserData, KYR_EXT_USER_DATA>());
    case 14:
        return RunRecord<KYR_EXT_USER_RECORD>(in, kExtUser,
                                              Maker<CKyrExtUserRecord, KYR_EXT_USER_RECORD>());
    case 15:
        return RunRecord<KYR_UDF>(in, kUdf, Maker<CKyrUserDataField, KYR_UDF>());
    case 16:
        return RunRecord<IdAndUdf>(in, kIdUdf, IdAndUdfMaker());
    case 17:
        return RunRecord<IdAndExtData>(in, kIdExt, IdAndExtDataMaker());
    case 18: {
        CKyrRawData raw(CKyrRawData::kMaxCmdLen, 0);
        return CheckRawBuffer(in, raw, "raw data 4096");
    }
    case 19: {
        CKyrRawData raw(40, 40);
        return CheckRawBuffer(in, raw, "raw data 40");
    }
    case 20: {
        CKyrFkeyData fkey;
        return CheckRawBuffer(in, fkey, "function-key data");
    }
    case 21:
        return CheckDataBank(in);
    case 22:
        return CheckSpecial(in);
    case 23:
        return RunRecord<KYR_ML_STATUS>(
            in, kMLStatus, [](KYR_ML_STATUS* r) { return CKyrMLStatus(r, 48); });
    case 24:
        return RunRecord<KYR_ML_READER_INFO>(in, kMLReaderInfo,
                                             Maker<CKyrMLReaderInfo, KYR_ML_READER_INFO>());
    case 25:
        return RunRecord<KYR_ML_DATE_TIME>(in, kMLDateTime, Maker<CKyrMLDateTime, KYR_ML_DATE_TIME>());
    case 26:
        RunRecord<KYR_ML_WIEGAND_FORMAT>(
            in, kMLCardFormat, Maker<CKyrMLWiegandFormat, KYR_ML_WIEGAND_FORMAT>(),
            {.lossy = [](KYR_ML_WIEGAND_FORMAT& f) { f.flags |= CKyrMLWiegandFormat::kFlagsSent; }});
        return;
    default:
        // A message of 0 to 31 bytes, chosen by the reply code's low bits.
        return CheckTestMessage(in, in.type & 0x1F);
    }
}

}  // namespace
}  // namespace rdrfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace rdrfuzz;
    if (size < 2) return 0;
    // Encoders run with the field checks off, so that every decoded record can
    // be sent back; the verified mode switches them on for one encode.
    ra::CKyrGlobals::verifications = 0;
    const Input in{data[1], data + 2, size - 2, ModeOf(data[0])};
    Run((data[0] & 0x1F) % kCodecCount, in);
    return 0;
}
