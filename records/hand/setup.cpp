/*
 * Converts the reader's setup between a record and a fixed-length payload that includes the
 * passwords. ToBinary verifies the record, clamps its threshold and writes the fields; FromBinary
 * reads the same order into a temporary record and commits it once the whole payload has been
 * read. Both leave an image of the payload in the record's raw. A successful decode also replaces
 * a process-wide copy, guarded by a mutex and stripped of the passwords, which LastSetupPayload
 * hands out.
 */
#include "rdraccess/setup.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "rdraccess/globals.h"
#include "rdraccess/protocol_codes.h"
#include "rdraccess/validators.h"

namespace Tarnwick::RdrAccess {

namespace {

constexpr uint16_t kThresholdMin = 30;
constexpr uint16_t kThresholdMax = 250;
constexpr size_t kPasswordStart = 2;   // passwords[4] first, passwords[0] last
// One past the last password byte: five blocks of 12 bytes fill positions 2 to 61.
constexpr size_t kPasswordEnd = 62;
// The first byte after display12Hour, which sits at position 104.
constexpr size_t kTrailingStart = 105;
constexpr uint8_t kEndMarker = '#';

// Moves a value to the nearest limit: 20 becomes 30, 300 becomes 250, and 100 stays.
uint16_t ClampThreshold(uint16_t t) noexcept { return std::clamp(t, kThresholdMin, kThresholdMax); }

// Zeroes a buffer in a way the optimiser may not drop.
void Wipe(uint8_t* p, size_t n) noexcept {
    // Writes through a volatile pointer count as observable, so they remain even if the buffer is
    // never read again.
    volatile uint8_t* v = p;
    for (size_t i = 0; i < n; ++i) v[i] = 0;
}

// Where a password's text ends inside its first 11 bytes: at the first end
// marker or zero byte, or 11 when there is neither.
size_t PasswordEnd(const KYR_PASSWORD& pw) noexcept {
    for (size_t i = 0; i <= 10; ++i) {
        if (pw.pwd[i] == kEndMarker || pw.pwd[i] == 0) return i;
    }
    return 11;
}

// The process-wide copy of the last decoded setup payload.
struct LastSetup {
    // Must be held for each access to bytes, since decodes and readers may run on different
    // threads.
    std::mutex lock;
    std::array<uint8_t, CKyrSetup::kLen> bytes{};
};

LastSetup& Last() {
    // Created on first use, and the language makes that creation thread-safe. Bytes start as
    // zeros.
    static LastSetup last;
    return last;
}

}  // namespace

// ---------------------------------------------------------------- record

KYR_SETUP_DATA::KYR_SETUP_DATA() {
    for (size_t i = 0; i < passwords.size(); ++i) {
        // Each default is loaded atomically by itself. Relaxed order gives no consistent snapshot
        // across the set if another thread is changing them.
        const uint8_t c = CKyrGlobals::setupDefaultPasswords[i].load(std::memory_order_relaxed);
        passwords[i].pwd[0] = c;
    }
}

KYR_SETUP_DATA::~KYR_SETUP_DATA() { Dispose(); }

// After an encode or decode, raw contains the passwords in clear, so it is wiped when the record
// goes away. Calling this more than once does no harm.
void KYR_SETUP_DATA::Dispose() noexcept { Wipe(raw.data(), raw.size()); }

// Compares the decoded settings. raw and trailingBytes are left out, so two records can be
// equivalent and still encode to different payloads.
bool KYR_SETUP_DATA::IsEquivalentTo(const KYR_SETUP_DATA& o) const noexcept {
    for (size_t i = 0; i < passwords.size(); ++i) {
        if (!passwords[i].IsEquivalentTo(o.passwords[i])) return false;
    }
    if (!pDlsOn.IsEquivalentTo(o.pDlsOn) || !pDlsOff.IsEquivalentTo(o.pDlsOff)) return false;
    return threshold == o.threshold && auxFlag == o.auxFlag && auxTimeout == o.auxTimeout &&
           printFlag == o.printFlag && statusFlag == o.statusFlag &&
           auxAlarmFlagD == o.auxAlarmFlagD && auxAlarmFlagA == o.auxAlarmFlagA &&
           auxAlarmFlagI == o.auxAlarmFlagI && auxAlarmFlagT == o.auxAlarmFlagT &&
           auxAlarmFlagP == o.auxAlarmFlagP && lockTime == o.lockTime &&
           shuntTime == o.shuntTime && networkBaudIndex == o.networkBaudIndex &&
           printerBaudIndex == o.printerBaudIndex && readerAddress == o.readerAddress &&
           facilityCode == o.facilityCode && operatingMode == o.operatingMode &&
           outputMode == o.outputMode && beeperFlag == o.beeperFlag && idLength == o.idLength &&
           accountingMode == o.accountingMode && unlockTimeZone == o.unlockTimeZone &&
           auxTimeZone == o.auxTimeZone && auxDuressFlag == o.auxDuressFlag &&
           duressCharacter == o.duressCharacter && numberOfTries == o.numberOfTries &&
           display12Hour == o.display12Hour;
}

// ---------------------------------------------------------------- codec

CKyrSetup::CKyrSetup(KYR_SETUP_DATA* rec) noexcept : CKyrRspData(kLen), s(rec) {
    // The payload contains passwords, hence the mark for secret rather than merely personal data.
    SetSensitivity(KYR_PAYLOAD_SECRET);
}

std::unique_ptr<CKyrSetup> CKyrSetup::GetNewInstance() {
    return std::make_unique<CKyrSetup>(nullptr);
}

// Returns a copy made under the lock, so a later decode cannot alter it in the caller's hands. It
// is all zeros until a first decode succeeds, and the password positions are zero even then.
std::array<uint8_t, CKyrSetup::kLen> CKyrSetup::LastSetupPayload() {
    LastSetup& last = Last();
    std::lock_guard<std::mutex> hold(last.lock);
    return last.bytes;
}

void CKyrSetup::Verify() const {
    if (s == nullptr) return;
    for (const KYR_PASSWORD& pw : s->passwords) VerifyPassword(pw);
    // ToBinary calls Verify before it clamps, so this check sees the threshold the caller set.
    VerifyThreshold(s->threshold);
    VerifyTime20K(s->auxTimeout);
    VerifyTime20K(s->lockTime);
    VerifyTime20K(s->shuntTime);
    VerifyAddress(s->readerAddress);
    VerifyFacilityCode(s->facilityCode);
    VerifyIDLength(s->idLength);
    VerifyTimeZone(s->unlockTimeZone);
    VerifyTimeZone(s->auxTimeZone);
    VerifyDuress(s->duressCharacter);
    VerifyNumTries(s->numberOfTries);
    // Year and second are not checked because the payload has no room for them.
    for (const KYR_TIME_DATE* d : {&s->pDlsOn, &s->pDlsOff}) {
        VerifyMonth(d->month);
        VerifyDay(d->day);
        VerifyHour(d->hour);
        VerifyMinute(d->minute);
    }
}

int32_t CKyrSetup::ToBinary(uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    Verify();
    KYR_SETUP_DATA& r = *s;
    // The clamped value is stored in the record as well, so the caller can see what was sent.
    r.threshold = ClampThreshold(r.threshold);

    Init(buf, kLen);
    Skip(2);
    // Counts from the last password down to the first. The index is unsigned, so it is tested
    // before the decrement; a test for i >= 0 would always hold.
    for (size_t i = r.passwords.size(); i-- > 0;) {
        // The block is the text, the end marker and zeros; built here so
        // that the record's own password keeps its content.
        std::array<uint8_t, KYR_PASSWORD::KYR_LEN_PASSWORD> block{};
        // For the text "AB", e is 2 and the block becomes 'A', 'B', '#' and zeros. Eleven bytes of
        // text leave no marker, just a zero behind them.
        const size_t e = PasswordEnd(r.passwords[i]);
        std::memcpy(block.data(), r.passwords[i].pwd.data(), e);
        if (e <= 10) block[e] = kEndMarker;
        Put(block.data(), static_cast<uint16_t>(block.size()));
        // The block is a clear copy of the password on the stack, so it is erased before the next
        // round.
        Wipe(block.data(), block.size());
    }
    Put(r.threshold);
    Put(static_cast<uint8_t>(r.auxFlag));
    Put(r.auxTimeout);
    Put(static_cast<uint8_t>(r.printFlag));
    Put(static_cast<uint8_t>(r.statusFlag));
    Put(static_cast<uint8_t>(r.auxAlarmFlagD));
    Put(static_cast<uint8_t>(r.auxAlarmFlagA));
    Put(static_cast<uint8_t>(r.auxAlarmFlagI));
    Put(static_cast<uint8_t>(r.auxAlarmFlagT));
    Put(static_cast<uint8_t>(r.auxAlarmFlagP));
    Put(r.lockTime);
    Put(r.shuntTime);
    Put(static_cast<uint8_t>(r.networkBaudIndex));
    Put(static_cast<uint8_t>(r.printerBaudIndex));
    Put(r.readerAddress);
    Put(r.facilityCode);
    // Position 83 is reserved; facilityCode occupies 81 and 82.
    Skip(1);
    Put(static_cast<uint8_t>(r.operatingMode));
    Put(static_cast<uint8_t>(r.outputMode));
    Put(static_cast<uint8_t>(r.beeperFlag));
    Put(r.idLength);
    Put(r.accountingMode);
    Put(r.unlockTimeZone);
    Put(r.auxTimeZone);
    Put(static_cast<uint8_t>(r.auxDuressFlag));
    Put(r.duressCharacter);
    Put(r.numberOfTries);
    Skip(2);
    for (const KYR_TIME_DATE* d : {&r.pDlsOn, &r.pDlsOff}) {
        Put(d->month);
        Put(d->day);
        Put(d->hour);
        Put(d->minute);
    }
    Put(static_cast<uint8_t>(r.display12Hour));
    Put(r.trailingBytes.data(), static_cast<uint16_t>(r.trailingBytes.size()));
    // Here raw matches the sent payload byte for byte, whereas FromBinary zeroes the reserved and
    // trailing positions.
    std::memcpy(r.raw.data(), buf, kLen);
    return 1;
}

int32_t CKyrSetup::FromBinary(const uint8_t* buf) {
    if (s == nullptr) return 1;
    if (buf == nullptr) return _SetError(kModule, __LINE__, KYR_ERROR_NULLBUFFER);
    // Bit 7 of the received code is ignored.
    if ((rspType & 0x7F) != KYR_RESP_HERE_IS_SETUP) {
        return _SetError(kModule, __LINE__, KYR_ERROR_WRONGTYPE);
    }
    if (rspLen < kLen) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);

    // Decode into a copy and commit it only once every byte was read.
    KYR_SETUP_DATA t(*s);
    InitRead(buf, kLen);
    Skip(2);
    // Must run in the same descending order as in ToBinary, or the passwords would change places.
    for (size_t i = t.passwords.size(); i-- > 0;) {
        KYR_PASSWORD& pw = t.passwords[i];
        Get(pw.pwd.data(), static_cast<uint16_t>(pw.pwd.size()));
        // The text ends at its end marker; nothing after it is kept.
        const auto marker = std::find(pw.pwd.begin(), pw.pwd.end(), kEndMarker);
        // The marker itself is cleared too. If there is none, find returns the end, the range is
        // empty and all bytes are kept.
        std::fill(marker, pw.pwd.end(), uint8_t{0});
    }
    // A reply outside the limits is accepted and its threshold brought into range; raw keeps the
    // received value.
    t.threshold = ClampThreshold(GetWord());
    t.auxFlag = GetByte();
    t.auxTimeout = GetWord();
    t.printFlag = GetByte();
    t.statusFlag = GetByte();
    t.auxAlarmFlagD = GetByte();
    t.auxAlarmFlagA = GetByte();
    t.auxAlarmFlagI = GetByte();
    t.auxAlarmFlagT = GetByte();
    t.auxAlarmFlagP = GetByte();
    t.lockTime = GetWord();
    t.shuntTime = GetWord();
    t.networkBaudIndex = static_cast<KYR_BAUD>(GetByte());
    t.printerBaudIndex = static_cast<KYR_BAUD>(GetByte());
    t.readerAddress = GetByte();
    t.facilityCode = GetWord();
    Skip(1);
    t.operatingMode = static_cast<KYR_OPERATING_MODE>(GetByte());
    t.outputMode = static_cast<KYR_OUTPUT_MODE>(GetByte());
    t.beeperFlag = GetByte();
    t.idLength = GetByte();
    t.accountingMode = GetByte();
    t.unlockTimeZone = GetByte();
    t.auxTimeZone = GetByte();
    t.auxDuressFlag = GetByte();
    t.duressCharacter = GetByte();
    t.numberOfTries = GetByte();
    Skip(2);
    for (KYR_TIME_DATE* d : {&t.pDlsOn, &t.pDlsOff}) {
        d->month = GetByte();
        d->day = GetByte();
        d->hour = GetByte();
        d->minute = GetByte();
        // t began as a copy of the old record, so fields the payload does not carry are reset
        // instead of keeping stale values.
        d->year = 0;
        d->second = 0;
    }
    t.display12Hour = GetByte();
    Get(t.trailingBytes.data(), static_cast<uint16_t>(t.trailingBytes.size()));
    if (Overrun()) return _SetError(kModule, __LINE__, KYR_ERROR_SHORTRSP);

    // raw keeps the payload with its reserved and trailing bytes zeroed.
    std::memcpy(t.raw.data(), buf, kLen);
    // These are the positions passed over by Skip: 0 and 1 at the start, 83 after facilityCode, 94
    // and 95 after numberOfTries.
    for (size_t i : {size_t{0}, size_t{1}, size_t{83}, size_t{94}, size_t{95}}) t.raw[i] = 0;
    std::fill(t.raw.begin() + kTrailingStart, t.raw.end(), uint8_t{0});
    *s = t;

    // The shared copy changes only after the record is committed, so a refused reply leaves the
    // previous one in place.
    LastSetup& last = Last();
    std::lock_guard<std::mutex> hold(last.lock);
    std::memcpy(last.bytes.data(), buf, kLen);
    // Done under the same lock as the copy, so no reader of the shared bytes can catch them with
    // the passwords still in.
    std::fill(last.bytes.begin() + kPasswordStart, last.bytes.begin() + kPasswordEnd, uint8_t{0});
    return 1;
}

}  // namespace Tarnwick::RdrAccess
