// Field lists of the host records, for the fuzz harnesses: one list per
// record, walked by a visitor that fills every field (with a pattern or with
// the fuzzer's bytes) or appends its bytes to a dump. Two dumps compare the
// records field for field, without looking at padding. Also the small
// helpers the harnesses share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include "rdraccess/datalog.h"
#include "rdraccess/ext_setup.h"
#include "rdraccess/finger_card_format.h"
#include "rdraccess/finger_keys.h"
#include "rdraccess/finger_reader_info.h"
#include "rdraccess/finger_status.h"
#include "rdraccess/finger_time.h"
#include "rdraccess/identifiers.h"
#include "rdraccess/reader_info.h"
#include "rdraccess/raw_data.h"
#include "rdraccess/setup.h"
#include "rdraccess/status.h"
#include "rdraccess/time.h"
#include "rdraccess/user.h"
#include "fuzz/fuzz_check.h"

namespace rdrfuzz {

namespace ra = Tarnwick::RdrAccess;

// Receives every scalar field of a record in list order.
class FieldVisitor {
public:
    // Virtual because the walk sees the visitors only through this base.
    virtual ~FieldVisitor() = default;
    // `field` points at `size` writable bytes: the field itself or, for a bool, a one-byte copy on
    // the walk's stack. A visitor may read or overwrite them during the call, but must not keep
    // the pointer.
    virtual void Scalar(void* field, size_t size) = 0;
};

// Selects the element-by-element branch of Visit. A built-in array matches neither this trait nor
// the scalar test, so listing one does not compile.
template <class T>
struct IsStdArray : std::false_type {};
template <class T, size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};

// Declared ahead of its definition because the walk is recursive: Visit calls VisitFields for a
// record, which calls VisitAll, which calls Visit for each listed field.
template <class T>
void Visit(FieldVisitor& v, T& x);

// The comma fold runs strictly left to right, which makes the written order of a list the order of
// the walk. Fields are bound by reference, so a bit-field cannot be listed.
template <class... T>
void VisitAll(FieldVisitor& v, T&... xs) {
    (Visit(v, xs), ...);
}

// ---- the field lists

inline void VisitFields(FieldVisitor& v, ra::KYR_STATUS& r) {
    // The order here decides which pattern or input byte lands in which field, so reordering a
    // list changes what a stored input means. A field left out of a list still compiles, but is
    // then neither filled nor compared.
    VisitAll(v, r.sysStat0, r.sysStat1, r.monStat, r.h_read, r.led1, r.led2, r.led3, r.led4,
             r.any_key, r.aux_out1, r.aux_out2, r.res_sys, r.verify_rdy, r.rslts_rdy, r.failed_cmd,
             r.dlog_rdy, r.id_nim, r.cmd_bsy, r.kp_id, r.tmpr_st, r.aux_in2, r.aux_st, r.aux_in1,
             r.door_st, r.rex_st, r.lock_st, r.auxo_st);
}
inline void VisitFields(FieldVisitor& v, ra::KYR_STATUS_WITH_DATA& r) {
    // The cast picks the overload for the base record. Without it the call would choose this same
    // function again and never end.
    VisitFields(v, static_cast<ra::KYR_STATUS&>(r));
    // The scan fields follow the status fields, so the front of this dump has the same layout as
    // the dump of a plain KYR_STATUS.
    VisitAll(v, r.scanLenInBits, r.scanLenInBytes, r.scanData);
}
inline void VisitFields(FieldVisitor& v, ra::KYR_TIME_DATE& r) {
    VisitAll(v, r.second, r.minute, r.hour, r.day, r.month, r.year);
}
inline void VisitFields(FieldVisitor& v, ra::KYR_TIME_ZONE_INTERVAL& r) {
    VisitAll(v, r.start, r.stop, r.dowMask);
}
inline void VisitFields(FieldVisitor& v, ra::KYR_TIME_ZONE_ELEMENT& r) { VisitAll(v, r.ptzInterval); }
inline void VisitFields(FieldVisitor& v, ra::KYR_HOLIDAY_ELEMENT& r) { VisitAll(v, r.day); }
inline void VisitFields(FieldVisitor& v, ra::KYR_TIME_ZONE_TABLE& r) {
    VisitAll(v, r.holiday, r.timeZone);
}
inline void VisitFields(FieldVisitor& v, ra::KYR_ID& r) { VisitAll(v, r.pBCD); }
inline void VisitFields(FieldVisitor& v, ra::KYR_BCD_4& r) { VisitAll(v, r.pBCD); }
inline void VisitFields(FieldVisitor& v, ra::KYR_NAME& r) { VisitAll(v, r.str); }
inline void VisitFields(FieldVisitor& v, ra::KYR_PASSWORD& r) { VisitAll(v, r.pwd); }
inline void VisitFields(FieldVisitor& v, ra::KYR_READY_STRING& r) { VisitAll(v, r.str); }
inline void VisitFields(FieldVisitor& v, ra::KYR_PROM_DATE& r) { VisitAll(v, r.str); }
inline void VisitFields(FieldVisitor& v, ra::KYR_PROM_NAME& r) { VisitAll(v, r.str); }
inline void VisitFields(FieldVisitor& v, ra::KYR_CONFIG_TEXT& r) { VisitAll(v, r.str); }
inline void VisitFields(FieldVisitor& v, ra::KYR_UDF& r) { VisitAll(v, r.pData); }
inline void VisitFields(FieldVisitor& v, ra::KYR_TEMPLATE& r) { VisitAll(v, r.str); }

inline void VisitFields(FieldVisitor& v, ra::KYR_SETUP_DATA& r) {
    // `raw` and `trailingBytes` are listed beside the single settings, so two records whose
    // settings agree but whose raw bytes differ still give different dumps.
    VisitAll(v, r.threshold, r.auxFlag, r.auxTimeout, r.printFlag, r.statusFlag, r.auxAlarmFlagD,
             r.auxAlarmFlagA, r.auxAlarmFlagI, r.auxAlarmFlagT, r.auxAlarmFlagP, r.lockTime,
             r.shuntTime, r.networkBaudIndex, r.printerBaudIndex, r.readerAddress, r.facilityCode,
             r.operatingMode, r.outputMode, r.beeperFlag, r.idLength, r.accountingMode,
             r.unlockTimeZone, r.auxTimeZone, r.auxDuressFlag, r.duressCharacter, r.numberOfTries,
             r.pDlsOn, r.pDlsOff, r.display12Hour, r.raw, r.passwords, r.trailingBytes);
}

inline void VisitFields(FieldVisitor& v, ra::KYR_AUX_EVENT_FLAGS& r) {
    VisitAll(v, r.tamper, r.tzviol, r.idref, r.duress, r.auxin1, r.auxin2, r.door, r.tryagain,
             r.f1key, r.f2key, r.power, r.unlock, r.auxkpd);
}
inline void VisitFields(FieldVisitor& v, ra::KYR_AUX_CLEAR_FLAG& r) { VisitAll(v, r.onverified); }
inline void VisitFields(FieldVisitor& v, ra::KYR_AUX_OUTPUT_SETUP& r) {
    VisitAll(v, r.pFlags, r.time, r.pClear, r.tz);
}
inline void VisitFields(FieldVisitor& v, ra::KYR_EXT_SETUP_DATA& r) {
    VisitAll(v, r.pReadyStr, r.serMode, r.pAux0Flags, r.pAux1, r.pAux2, r.orDlogFlag, r.timeScale,
             r.auxKpdCtrl, r.langType, r.dateFmt, r.ringCount, r.ringTimeout, r.ringDelay,
             r.defFKMasks, r.ruleFlag, r.enableTAStandoff, r.enable_PwL5Menu, r.out4C1, r.out4C2,
             r.out4C3, r.taSO1, r.taSO2, r.taSO3, r.taBC1, r.taBC2, r.taBC3, r.raw);
}

inline void VisitFields(FieldVisitor& v, ra::KYR_DATALOG& r) {
    // The list does not branch on `format`: fields that one kind of entry has no use for are
    // filled and compared too, so a stale value left in them shows up.
    VisitAll(v, r.address, r.pTimestamp, r.format, r.pRawData1, r.pRawData2, r.pOperand,
             r.pOperator, r.newThreshold, r.taCode, r.pDepartment, r.pMenuData, r.bitNumber,
             r.languageChanged, r.dateFormatChanged, r.linePowerLost, r.linePowerRestored,
             r.switchedToDaylightSavings, r.switchedFromDaylightSavings, r.unitWasReset,
             r.pResetCause, r.forcedColdBoot, r.forcedWarmBoot, r.forcedReboot, r.warmBoot,
             r.coldBoot, r.bootStatus, r.auxIn1Asserted, r.auxIn2Asserted,
             r.globalRestrictionsTurnedOn, r.globalRestrictionsTurnedOff, r.userDatabaseSaved,
             r.userDatabaseRestored, r.lockSetupChanged);
}

inline void VisitFields(FieldVisitor& v, ra::KYR_READER_INFO& r) {
    VisitAll(v, r.model, r.memory, r.pPromDate, r.pPromName, r.sn, r.snp, r.userCap, r.dlogCap,
             r.usersEnrolled, r.dlogsPresent, r.pConfig, r.adaptorType, r.altProm, r.UCapExtByte,
             r.UNumExtByte, r.raw);
}
inline void VisitFields(FieldVisitor& v, ra::KYR_RESULTS& r) { VisitAll(v, r.pID, r.score); }
inline void VisitFields(FieldVisitor& v, ra::KYR_LAST_TEMPLATE& r) {
    VisitAll(v, r.score, r.pTemplateVector);
}
inline void VisitFields(FieldVisitor& v, ra::KYR_CALIBRATION_DATA& r) {
    VisitAll(v, r.exposure, r.row, r.col);
}
inline void VisitFields(FieldVisitor& v, ra::KYR_OEM_CODE& r) { VisitAll(v, r.oem); }

inline void VisitFields(FieldVisitor& v, ra::KYR_USER_RECORD& r) {
    VisitAll(v, r.pID, r.pTemplateVector, r.authorityLevel, r.rejectThreshold, r.timeZone);
}
inline void VisitFields(FieldVisitor& v, ra::KYR_EXT_TIME_INTERVAL& r) {
    VisitAll(v, r.hour_beg, r.minute_beg, r.hour_end, r.minute_end, r.dow);
}
inline void VisitFields(FieldVisitor& v, ra::KYR_EXT_USER_DATA& r) {
    VisitAll(v, r.pTI, r.fkmask, r.pName, r.pUDF, r.amnesty, r.standoffEnd);
}
inline void VisitFields(FieldVisitor& v, ra::KYR_EXT_USER_RECORD& r) {
    // Base fields first, through the cast that keeps this overload from calling itself. A derived
    // record without an overload of its own would silently bind to its base's list, and its added
    // fields would be skipped.
    VisitFields(v, static_cast<ra::KYR_USER_RECORD&>(r));
    VisitAll(v, r.pXUD);
}

inline void VisitFields(FieldVisitor& v, ra::KYR_MESSAGE_TEXT& r) { VisitAll(v, r.str); }
inline void VisitFields(FieldVisitor& v, ra::USER_SPECIFIC& r) { VisitAll(v, r.halfsecs, r.pID); }
inline void VisitFields(FieldVisitor& v, ra::KYR_DISPLAY_MESSAGE& r) {
    // `pUserSpecificUnion` is visited whatever `userSpecific` holds, which keeps the length of the
    // dump the same for both settings.
    VisitAll(v, r.userSpecific, r.pUserSpecificUnion, r.pMsg);
}
inline void VisitFields(FieldVisitor& v, ra::KYR_USER_MESSAGE& r) { VisitAll(v, r.pID, r.pMsg); }
inline void VisitFields(FieldVisitor& v, ra::KYR_BELL_SCHEDULE_ELEMENT& r) {
    VisitAll(v, r.min, r.hour, r.dur, r.dowMask);
}
inline void VisitFields(FieldVisitor& v, ra::KYR_BELL_SCHEDULE_TABLE& r) { VisitAll(v, r.bell); }

// ---- finger-reader records

inline void VisitFields(FieldVisitor& v, ra::KYR_ML_STATUS& r) {
    VisitAll(v, r.sysStat0, r.sysStat1, r.sysStat2, r.fpt_coldBoot, r.fpt_hostLocked, r.tamper,
             r.dbase_full, r.dbase_empty, r.user_rec_mod, r.duress_detected, r.setups_modified,
             r.cmd_bsy);
}
inline void VisitFields(FieldVisitor& v, ra::KYR_ML_INFO_TEXT& r) { VisitAll(v, r.str); }
inline void VisitFields(FieldVisitor& v, ra::KYR_ML_MAC_ADDR& r) { VisitAll(v, r.addr); }
inline void VisitFields(FieldVisitor& v, ra::KYR_ML_READER_INFO& r) {
    VisitAll(v, r.readerInfoLen, r.mlModel, r.memoryConfig, r.pPromDate, r.pmlModelName,
             r.serialNumber, r.userCapacity, r.usersEnrolled, r.sensorType, r.maxUserTemplateCount,
             r.templateSize, r.sensorMemoryConfig, r.pSensorFirmwareVersion, r.pMACAddress,
             r.boardRevison, r.userDatabaseVersion, r.ethernetEnabled, r.pBootLoaderVersion,
             r.language, r.accessOuputType);
}
inline void VisitFields(FieldVisitor& v, ra::KYR_ML_DATE_TIME& r) { VisitAll(v, r.pArray); }
inline void VisitFields(FieldVisitor& v, ra::KYR_ML_WIEGAND_FORMAT& r) {
    VisitAll(v, r.formatNum, r.pFormatName, r.flags, r.bitCount, r.grid, r.mapping);
}
// The key bytes are reached directly through `pKeyValue.pArray`, so the type of `pKeyValue` needs
// no field list of its own. The two key records below do the same.
inline void VisitFields(FieldVisitor& v, ra::KYR_ML_ICLASS_KEY& r) { VisitAll(v, r.keyDesignator, r.pKeyValue.pArray); }
inline void VisitFields(FieldVisitor& v, ra::KYR_ML_DESFIRE_KEY& r) {
    VisitAll(v, r.keyDesignator, r.keyLevel, r.pKeyValue.pArray);
}
inline void VisitFields(FieldVisitor& v, ra::KYR_ML_MIFARE_KEY& r) {
    VisitAll(v, r.keyDesignator, r.keyType, r.pKeyValue.pArray);
}
inline void VisitFields(FieldVisitor& v, ra::KYR_ML_SMARTCARD_AUTO_UPDATES& r) {
    VisitAll(v, r.enable, r.cardCount, r.dayCount);
}

// The identifier plus data-field payloads name two host objects; the
// harnesses keep them side by side.
struct IdAndUdf {
    ra::KYR_ID id;
    ra::KYR_UDF udf;
};
struct IdAndExtData {
    ra::KYR_ID id;
    ra::KYR_EXT_USER_DATA data;
};
// The identifier comes first, so with InputFiller the leading input bytes choose the identifier
// and the following ones the data field.
inline void VisitFields(FieldVisitor& v, IdAndUdf& r) { VisitAll(v, r.id, r.udf); }
inline void VisitFields(FieldVisitor& v, IdAndExtData& r) { VisitAll(v, r.id, r.data); }

// ---- the walk

template <class T>
void Visit(FieldVisitor& v, T& x) {
    // Tested before the arithmetic branch because bool is arithmetic too, and would otherwise
    // receive raw bytes.
    if constexpr (std::is_same_v<T, bool>) {
        // Visited as a byte; only its lowest bit is kept, so that a filled
        // flag is always a valid bool.
        uint8_t b = x ? 1 : 0;
        v.Scalar(&b, 1);
        // Written back after every visit. A dump leaves the flag as it was, while a filled byte of
        // 0x3B gives true and 0x62 gives false.
        x = (b & 1) != 0;
    } else if constexpr (std::is_arithmetic_v<T> || std::is_enum_v<T>) {
        // Passes the value's bytes in host order. An enum takes whatever is written, so after a
        // fill it may hold a value that no enumerator names.
        v.Scalar(&x, sizeof x);
    } else if constexpr (IsStdArray<T>::value) {
        // Elements go by ascending index, and nested arrays or arrays of records recurse through
        // Visit.
        for (auto& e : x) Visit(v, e);
    } else {
        // Resolved when the template is instantiated, through the namespace of `v`, so an overload
        // may stand anywhere in this namespace. A type that matches no overload stops the build.
        VisitFields(v, x);
    }
}

// Appends the bytes of every field.
class Dumper final : public FieldVisitor {
public:
    void Scalar(void* field, size_t size) override {
        const auto* b = static_cast<const uint8_t*>(field);
        // No separators or lengths are stored. Scalars and std::array have fixed sizes, so two
        // dumps of one record type have equal length and line up byte for byte.
        bytes.insert(bytes.end(), b, b + size);
    }
    std::vector<uint8_t> bytes;
};

// Writes a repeating pattern into every field, so that a decoder that
// leaves a field alone is told apart from one that writes its default.
class Filler final : public FieldVisitor {
public:
    explicit Filler(uint8_t seed) : m_next(seed) {}
    void Scalar(void* field, size_t size) override {
        auto* b = static_cast<uint8_t*>(field);
        for (size_t i = 0; i < size; ++i) {
            b[i] = m_next;
            // Modulo 256 this step runs through all 256 byte values before repeating: seed 0x00
            // gives 0x00, 0x3B, 0x62, 0x25. Different seeds therefore differ at every position.
            // The lowest bit flips at each step, so two seeds fill the bools differently only when
            // one is even and the other odd.
            m_next = static_cast<uint8_t>(m_next * 5 + 0x3B);
        }
    }

private:
    // Carried over from field to field, so the pattern runs on through the record and does not
    // restart at each field.
    uint8_t m_next;
};

// Writes the input's bytes into the fields in list order (zeros once the
// input is used up), so that the fuzzer chooses every field's value.
class InputFiller final : public FieldVisitor {
public:
    InputFiller(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    void Scalar(void* field, size_t size) override {
        auto* b = static_cast<uint8_t*>(field);
        // The position persists between calls. With 5 input bytes, a one-byte field and a
        // four-byte field use them all, and a following two-byte field becomes zero. A bool uses
        // up a whole byte for its one bit.
        for (size_t i = 0; i < size; ++i) b[i] = m_pos < m_size ? m_data[m_pos++] : 0;
    }

private:
    // Not owned: the input must outlive the filler. It may be null when the size is 0, since it is
    // then never read.
    const uint8_t* m_data;
    size_t m_size;
    size_t m_pos = 0;
};

// Takes a non-const record because visitors receive writable pointers, although Dumper only reads
// through them.
template <class T>
std::vector<uint8_t> Dump(T& record) {
    Dumper d;
    Visit(d, record);
    // A member of a local object is not moved implicitly on return; without std::move the whole
    // vector would be copied.
    return std::move(d.bytes);
}

template <class T>
void Fill(T& record, uint8_t seed) {
    // Each call starts a new pattern, so equal seeds fill two records of one type identically.
    Filler f(seed);
    Visit(f, record);
}

}  // namespace rdrfuzz

namespace rdrfuzz {

// A heap block of exactly n bytes holding a copy of `src` (n may be 0; a
// null `src` leaves the block unset), so that a read or write past the
// n bytes is caught.
inline std::unique_ptr<uint8_t[]> HeapCopy(const uint8_t* src, size_t n) {
    // Plain new[] leaves the bytes uninitialised, where std::make_unique would zero them. For n =
    // 0 the pointer is not null but must not be dereferenced.
    std::unique_ptr<uint8_t[]> block(new uint8_t[n]);
    // memcpy must not be given a null pointer, even for zero bytes.
    if (n != 0 && src != nullptr) std::memcpy(block.get(), src, n);
    return block;
}

// Two dumps of a record are equal; otherwise names the first byte that differs.
inline void CheckSameDump(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b,
                          const char* what) {
    if (a == b) return;
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    // The offset counts dumped bytes in list order, without padding, so it is not an offset into
    // the struct. It equals a.size() when `a` is a prefix of `b`.
    std::fprintf(stderr, "record dumps differ at byte %zu of %zu\n", i, a.size());
    FUZZ_CHECK(a == b, what);
}

// Builds a codec around a record (or an empty reference).
template <class Codec, class Rec>
auto Maker() {
    // The codec is returned as a temporary and built directly in the caller's object, so Codec
    // need not be copyable or movable.
    return [](Rec* r) { return Codec(r); };
}
inline auto IdAndUdfMaker() {
    return [](IdAndUdf* r) {
        // One null stands for both halves. The test is needed for each member, because taking a
        // member's address through a null `r` is undefined and need not give null.
        return ra::CKyrIDandUserDataField(r ? &r->id : nullptr, r ? &r->udf : nullptr);
    };
}
inline auto IdAndExtDataMaker() {
    return [](IdAndExtData* r) {
        return ra::CKyrIDandExtUserData(r ? &r->id : nullptr, r ? &r->data : nullptr);
    };
}

}  // namespace rdrfuzz
