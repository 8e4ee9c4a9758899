// Channel base: trivial transfers, settings, counters and the static conversions.
#include "rdraccess/channel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "channels/channel_log.h"
#include "rdraccess/digits.h"

namespace Tarnwick::RdrAccess {

// Supplies the default behaviour of a channel: byte, text and span transfers all funnel into the
// pointer forms of TxBuf and RxBuf, which a transport such as CKyrComHandle replaces with real
// I/O. A transfer's return code and its byte count are separate, so callers here read
// LibGetRxCount right after a read to learn whether anything came. Settings are plain atomics,
// while the capture object and the dump masks have a mutex each. A dump mask is set before the
// write it covers, and TakeTxMask fetches it during that write. The static helpers convert between
// bytes and hex text without touching channel state.
CKyrComBase::CKyrComBase() = default;

// The derived part is already gone here, so only the base clean-up can run; a derived class calls
// its own Dispose from its own destructor, as CKyrComHandle does.
CKyrComBase::~CKyrComBase() { CKyrComBase::Dispose(); }

void CKyrComBase::Dispose() {
    // GetCapture hands out a shared copy, so the flush runs without m_captureMutex held and the
    // object stays alive even if SetCapture replaces it meanwhile.
    if (const auto capture = GetCapture()) capture->Flush();
    CKyrWaitObject::Dispose();
}

void CKyrComBase::SetCapture(std::shared_ptr<CKyrCapture> capture) {
    std::lock_guard lock(m_captureMutex);
    // The outgoing capture is flushed before the channel gives up its reference. Passing null
    // therefore flushes and then turns capturing off.
    if (m_capture) m_capture->Flush();
    m_capture = std::move(capture);
    m_capturing.store(m_capture != nullptr, std::memory_order_release);
}

std::shared_ptr<CKyrCapture> CKyrComBase::GetCapture() const {
    std::lock_guard lock(m_captureMutex);
    return m_capture;
}

void CKyrComBase::CaptureTx(const uint8_t* data, uint32_t len, const CKyrDumpMask& mask) {
    if (!Capturing() || data == nullptr) return;
    // The pointer is tested again because the capture may be removed between the Capturing() check
    // and this call.
    if (const auto capture = GetCapture()) capture->Sent(std::span<const uint8_t>(data, len), mask);
}

void CKyrComBase::CaptureRx(const uint8_t* data, uint32_t len) {
    // Null data with length 0 is let through, so a read that brought nothing can still be
    // recorded; CaptureTx drops null whatever the length.
    if (!Capturing() || (data == nullptr && len > 0)) return;
    if (const auto capture = GetCapture()) {
        capture->Received(std::span<const uint8_t>(data, len), m_rxSensitivity.load());
    }
}

int32_t CKyrComBase::IsConnected() { return 0; }

int32_t CKyrComBase::TxByte(char c) {
    const auto b = static_cast<uint8_t>(c);
    return TxBuf(&b, 1);
}

int32_t CKyrComBase::TxByte(uint8_t b) { return TxBuf(&b, 1); }

int32_t CKyrComBase::RxByte(char& c) {
    // Seeded with the caller's value, so a read that stores no byte leaves c as it was.
    uint8_t b = static_cast<uint8_t>(c);
    const int32_t rc = RxByte(b);
    c = static_cast<char>(b);
    return rc;
}

uint8_t CKyrComBase::RxByte() {
    uint8_t b = 0xFF;
    // A read can succeed and still bring no byte, as on a time-out, so the count is checked as
    // well, and only after the read has set it. A result of 0xFF may thus be a received byte or no
    // byte at all; callers that must tell them apart use the reference form.
    if (RxByte(b) == 0 || LibGetRxCount() == 0) {
        return 0xFF;
    }
    return b;
}

int32_t CKyrComBase::RxByte(uint8_t& b) { return RxBuf(&b, 1); }

void CKyrComBase::TxBuf(std::span<const uint8_t> data) {
    TxBuf(data.data(), static_cast<uint32_t>(data.size()));
}

void CKyrComBase::TxBuf(const std::string& text) {
    TxBuf(reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
}

int32_t CKyrComBase::TxBuf(const uint8_t* data, uint32_t len) {
    const CKyrDumpMask mask = TakeTxMask(data);
    std::string text;
    if (data != nullptr) {
        text.assign(reinterpret_cast<const char*>(data), len);
    }
    // Bytes the write mask hides are not printed.
    if (CKyrTrafficLog::MasksPayload(mask.sensitivity)) {
        // Comparing the distance from the offset avoids adding offset and length, which could
        // overflow. Offset 5 and length 3 hide positions 5, 6 and 7; an offset past the end hides
        // nothing.
        for (size_t i = mask.payloadOffset;
             i < text.size() && i - mask.payloadOffset < mask.payloadLength; ++i) {
            text[i] = '*';
        }
    }
    channel_log::Console("CKyrComBase::TxBuf(): Should be overridden in derived object. data = " +
                         text);
    m_txActual.store(len, std::memory_order_relaxed);
    return 1;
}

int32_t CKyrComBase::RxBuf(std::span<uint8_t> data, int32_t* count) {
    const int32_t rc = RxBuf(data.data(), static_cast<uint32_t>(data.size()));
    if (count != nullptr) {
        // The count never exceeds what the array holds.
        *count = static_cast<int32_t>(
            std::min<uint32_t>(LibGetRxCount(), static_cast<uint32_t>(data.size())));
    }
    return rc;
}

std::string CKyrComBase::RxBuf(uint32_t maxlen) {
    // The text is built in memory: one read returns at most 64 KiB of it.
    maxlen = std::min<uint32_t>(maxlen, 65536);
    std::string out(maxlen, '\0');
    // The return code is not passed on. The string is cut to the reported count, so a caller sees
    // a short or empty text rather than an error.
    RxBuf(reinterpret_cast<uint8_t*>(out.data()), maxlen);
    out.resize(std::min<uint32_t>(LibGetRxCount(), maxlen));
    return out;
}

int32_t CKyrComBase::RxBuf(uint8_t* data, uint32_t maxlen) {
    if (data != nullptr && maxlen > 0) {
        data[0] = 0x23;
    }
    m_rxActual.store(1, std::memory_order_relaxed);
    return 1;
}

namespace {
constexpr const char* kModule = "CKyrComBase";
}  // namespace

// Reads two characters, high digit first: '3' then '7' give 3 * 16 + 7 = 55, or 0x37. b is written
// only after both digits decode, so a failure leaves it unchanged, but characters already read are
// not put back.
int32_t CKyrComBase::RxAsciiHexByte(uint8_t& b) {
    uint8_t digits[2] = {0, 0};
    for (uint8_t& d : digits) {
        uint8_t c = 0;
        if (RxByte(c) == 0) {
            return 0;
        }
        // A missing character is not the digit 0: decoding it so would
        // shift every later byte of the frame.
        if (LibGetRxCount() == 0) {
            return _SetError(kModule, __LINE__, KYR_ERROR_RXTIMEOUT);
        }
        const int nibble = KyrNibbleOf(static_cast<char>(c));
        if (nibble < 0) {
            return _SetError(kModule, __LINE__, KYR_ERROR_RESPONSE);
        }
        d = static_cast<uint8_t>(nibble);
    }
    b = static_cast<uint8_t>(digits[0] * 16 + digits[1]);
    return 1;
}

int32_t CKyrComBase::Purge() {
    // A failed receive purge ends the call, leaving the transmit side untouched. Any result other
    // than 1 counts as failure.
    if (PurgeRx() != 1) {
        return 0;
    }
    return PurgeTx() == 1 ? 1 : 0;
}

uint32_t CKyrComBase::GetDataRate() { return m_dataRate.load(std::memory_order_relaxed); }

int32_t CKyrComBase::PurgeRx() { return 1; }

int32_t CKyrComBase::PurgeTx() { return 1; }

// CKyrComHandle overrides this and keeps its value in rxFailSafeTimeout instead of m_rxTimeout.
int32_t CKyrComBase::SetRxTimeout(uint32_t ms) {
    m_rxTimeout.store(ms, std::memory_order_relaxed);
    return 1;
}

uint32_t CKyrComBase::LibGetRxTimeout() { return m_rxTimeout.load(std::memory_order_relaxed); }

// Only stores the rate. CKyrComHandle::AwaitExpected reads it through GetDataRate to estimate how
// long missing bytes take, and skips that wait when it is 0.
int32_t CKyrComBase::LibSetDataRate(uint32_t rate) {
    m_dataRate.store(rate, std::memory_order_relaxed);
    return 1;
}

uint32_t CKyrComBase::LibGetTxTimeoutConstant() {
    return m_txConstant.load(std::memory_order_relaxed);
}

uint32_t CKyrComBase::LibGetTxTimeoutMult() { return m_txMult.load(std::memory_order_relaxed); }

int32_t CKyrComBase::LibSetTxTimeout(uint32_t mult, uint32_t constant) {
    m_txMult.store(mult, std::memory_order_relaxed);
    m_txConstant.store(constant, std::memory_order_relaxed);
    return 1;
}

int32_t CKyrComBase::CancelIo() { return 1; }

void CKyrComBase::ImplementRxTimeout(uint32_t /*ms*/) {}

int32_t CKyrComBase::SetName(const std::string& name) {
    m_sName = name;
    return 1;
}

std::string CKyrComBase::GetName() const { return m_sName; }

std::string CKyrComBase::ErrorSubject() const { return GetName(); }

std::string CKyrComBase::ToHex(uint8_t b, bool noPrefix) {
    std::string out = noPrefix ? "" : "0x";
    out += hexTable[b >> 4];
    out += hexTable[b & 0x0F];
    return out;
}

// Accepts digits and upper-case A to F only. Everything else, lower case included, gives 0, which
// the caller cannot tell from the character '0'.
uint8_t CKyrComBase::FromAsciiHex(uint8_t c) noexcept {
    if (c >= '0' && c <= '9') {
        return static_cast<uint8_t>(c - '0');
    }
    if (c >= 'A' && c <= 'F') {
        return static_cast<uint8_t>(c - 'A' + 10);
    }
    return 0;
}

// length is the end index in from, not a count after start. Bytes before start are copied
// unchanged and the rest become two characters each: start 1 and length 3 copy one byte, write
// four characters and return 5. This form cannot check the room in to; the caller must provide at
// least the returned size.
int32_t CKyrComBase::ToAsciiHex(uint8_t* to, const uint8_t* from, int32_t start, int32_t length) {
    if (to == nullptr || from == nullptr || start < 0 || length < start) {
        return 0;
    }
    // `to` and `from` are separate buffers: the hex text is longer than its source.
    std::memmove(to, from, static_cast<size_t>(start));
    uint8_t* out = to + start;
    for (int32_t i = start; i < length; ++i) {
        const uint8_t b = from[i];
        *out++ = static_cast<uint8_t>(hexTable[b >> 4]);
        *out++ = static_cast<uint8_t>(hexTable[b & 0x0F]);
    }
    return start + 2 * (length - start);
}

int32_t CKyrComBase::ToAsciiHex(std::span<uint8_t> to, std::span<const uint8_t> from,
                                int32_t start, int32_t length) {
    // The sign checks come first, since a negative value cast to size_t would become huge.
    if (start < 0 || length < start || static_cast<size_t>(length) > from.size()) {
        return 0;
    }
    // Computed in size_t so that doubling a large length cannot overflow int32_t.
    const size_t produced =
        static_cast<size_t>(start) + 2 * static_cast<size_t>(length - start);
    if (produced > to.size()) {
        return 0;
    }
    return ToAsciiHex(to.data(), from.data(), start, length);
}

int32_t CKyrComBase::ToAsciiHexBlock(std::span<uint8_t> to, std::span<const uint8_t> from,
                                     int32_t start, int32_t length) {
    return ToAsciiHex(to, from, start, length);
}

void CKyrComBase::DumpBuf(const uint8_t* data, uint32_t len) {
    if (data == nullptr) {
        return;
    }
    CKyrTrafficLog::Dump(std::span<const uint8_t>(data, len));
}

void CKyrComBase::DumpBuf(std::span<const uint8_t> data) { CKyrTrafficLog::Dump(data); }

std::string CKyrComBase::DumpBufPtrToString(const uint8_t* data, int32_t length) {
    // A negative length must be turned away before the cast to size_t below.
    if (data == nullptr || length <= 0) {
        return {};
    }
    return CKyrTrafficLog::DumpToString(
        std::span<const uint8_t>(data, static_cast<size_t>(length)));
}

std::string CKyrComBase::DumpBufToString(std::span<const uint8_t> data, int32_t length) {
    if (length <= 0) {
        return {};
    }
    // Never past the array, whatever length the caller gives.
    return CKyrTrafficLog::DumpToString(
        data.first(std::min(data.size(), static_cast<size_t>(length))));
}

// Applies to the next write only, whatever buffer it sends. A second call before that write
// replaces the first mask.
void CKyrComBase::LibSetTxDumpMask(const CKyrDumpMask& mask) {
    std::lock_guard lock(m_maskMutex);
    m_txMask = mask;
    m_txMaskSet = true;
}

void CKyrComBase::LibSetRxDumpSensitivity(KYR_PAYLOAD_SENSITIVITY sensitivity) {
    m_rxSensitivity.store(sensitivity);
}

// Ties a mask to a buffer address, and it stays in force for every write starting there until
// another call replaces it. Only the address is compared, so new contents in the same buffer get
// the same mask; a null frame ends it.
void CKyrComBase::LibSetFrameDumpMask(const uint8_t* frame, const CKyrDumpMask& mask) {
    std::lock_guard lock(m_maskMutex);
    m_frameMask = mask;
    m_frameMaskStart.store(frame, std::memory_order_release);
}

// Picks the mask for one write. A pending one-shot mask wins and is used up, even if the write
// then fails; the frame mask is left in place for later writes.
CKyrDumpMask CKyrComBase::TakeTxMask(const uint8_t* data) {
    const bool oneShot = m_txMaskSet.load(std::memory_order_acquire);
    const uint8_t* frame = m_frameMaskStart.load(std::memory_order_acquire);
    // Writes with no mask to apply leave here without taking the lock.
    if (!oneShot && (frame == nullptr || frame != data)) {
        return {};
    }
    std::lock_guard lock(m_maskMutex);
    // Checked again under the lock, because another write may have taken the one-shot mask since
    // the first look.
    if (m_txMaskSet) {
        m_txMaskSet = false;
        return m_txMask;
    }
    if (data != nullptr && m_frameMaskStart.load(std::memory_order_relaxed) == data) {
        return m_frameMask;
    }
    return {};
}

void CKyrComBase::DumpTx(const uint8_t* data, uint32_t len, const CKyrDumpMask& mask) {
    if (data != nullptr) {
        CKyrTrafficLog::Dump(std::span<const uint8_t>(data, len), &mask);
    }
}

void CKyrComBase::DumpRx(const uint8_t* data, uint32_t len) {
    if (data == nullptr) {
        return;
    }
    // The mask spans the whole read, from offset 0 to len, and the sensitivity stays set until
    // changed, unlike the one-shot transmit mask.
    const CKyrDumpMask mask{0, len, m_rxSensitivity.load()};
    CKyrTrafficLog::Dump(std::span<const uint8_t>(data, len), &mask);
}

// Integer division gives whole units per rate step, with 1 as the floor: 2400 gives 4, 9600 gives
// 1, and 19200 would give 0 and is raised to 1. A rate of 0 is treated as 9600, which also avoids
// dividing by zero.
uint32_t CKyrComBase::LibRateToMult(uint32_t rate) noexcept {
    if (rate == 0) {
        rate = 9600;
    }
    const uint32_t mult = 10000 / rate;
    return mult == 0 ? 1 : mult;
}

}  // namespace Tarnwick::RdrAccess
