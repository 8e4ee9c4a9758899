// Network channel in RFC 2217 mode: Telnet with COM Port Control on top of
// the handle channel's transfers (the same on every platform; the codec is
// in rfc2217.cpp).
#include <algorithm>

#include "channels/clock.h"
#include "channels/rfc2217.h"
#include "rdraccess/network_channel.h"

namespace Tarnwick::RdrAccess {

namespace {

// Runs a network channel through Telnet framing: outgoing data is escaped before the base class
// sends it, and incoming bytes pass through a decoder that separates data from commands.
// SetRfc2217 has to create the decoder before StartRfc2217 negotiates the option and sends the
// line settings. Decoded bytes wait in m_rfcData, with m_rfcHead marking the next one to deliver,
// and RxBuf hands them out before it reads the line again. The decoder and that buffer are used
// under m_rfcMutex, while the mode, carrier and rate flags are atomics that can be read without
// it.
constexpr const char* kModule = "CKyrComWinsock";
constexpr size_t kRawChunk = 512;
// Bounds of a drain of the input (reads that each find something).
constexpr int kDrainReads = 256;

}  // namespace

void CKyrComWinsock::SetRfc2217(bool on) {
    std::lock_guard lock(m_rfcMutex);
    // The decoder is made once and stays when the mode is switched off. It exists before the flag
    // is stored, because ReadRaw uses m_rfc without a null check.
    if (on && !m_rfc) m_rfc = std::make_shared<Rfc2217::Decoder>();
    m_rfc2217.store(on);
}

// Sends bytes that are already framed, so it calls the base TxBuf directly; this class's own TxBuf
// would double their IAC bytes. An empty vector counts as success, which lets ReadRaw pass its
// replies on unconditionally.
int32_t CKyrComWinsock::SendRaw(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return 1;
    const uint32_t actual = m_txActual.load();
    const int32_t rc =
        CKyrComHandle::TxBuf(bytes.data(), static_cast<uint32_t>(bytes.size()));
    // Protocol traffic must not show up in the count of the caller's last transmission.
    m_txActual.store(actual);
    return rc;
}

// Does one base read and decodes it, with m_rfcMutex held by the caller. Returns -1 on failure, 0
// when nothing came, otherwise the raw count, which can be positive while m_rfcData gained
// nothing. With ms 0 no limit is set for this read.
int64_t CKyrComWinsock::ReadRaw(uint32_t ms) {
    uint8_t raw[kRawChunk];
    if (ms != 0) LibLimitNextRead(ms);
    const int32_t rc = CKyrComHandle::RxBuf(raw, sizeof raw);
    LibLimitNextRead(0);
    if (rc == 0) return -1;
    const uint32_t got = m_rxActual.load();
    if (got == 0) return 0;
    std::vector<uint8_t> replies;
    m_rfc->Feed(std::span<const uint8_t>(raw, got), m_rfcData, replies);
    if (m_rfc->CarrierLost()) m_carrierLost.store(true);
    SendRaw(replies);
    return got;
}

// With waitMs 0 it takes only input already waiting; otherwise each read may wait that long.
// Either way it stops after 256 reads of at most 512 bytes, 131072 in all, so a server that keeps
// sending cannot hold it forever.
void CKyrComWinsock::DrainRaw(uint32_t waitMs) {
    for (int n = 0; n < kDrainReads; ++n) {
        if (waitMs == 0 && !LibInputWaiting()) break;
        if (ReadRaw(waitMs == 0 ? 1 : waitMs) <= 0) break;
    }
}

int32_t CKyrComWinsock::StartRfc2217() {
    std::lock_guard lock(m_rfcMutex);
    // State of an earlier connection goes before the offer is sent, since Reset also marks the
    // options of Opening() as pending.
    m_rfc->Reset();
    m_rfcData.clear();
    m_rfcHead = 0;
    m_carrierLost.store(false);
    m_lineRate.store(0);
    if (SendRaw(Rfc2217::Opening()) != 1) return 0;
    const uint32_t bound = std::min(connectTimeout.load(), kRfc2217AnswerMs);
    const int64_t deadline = clock::NowMs() + bound;
    while (!m_rfc->ComPortAccepted() && !m_rfc->ComPortRefused()) {
        // The remaining time is worked out anew on each pass, so unrelated traffic from the server
        // cannot stretch the wait past the deadline.
        const int64_t left = deadline - clock::NowMs();
        if (left <= 0) break;
        if (ReadRaw(static_cast<uint32_t>(left)) < 0) {
            Disconnect();
            return 0;
        }
    }
    if (!m_rfc->ComPortAccepted()) {
        const bool refused = m_rfc->ComPortRefused();
        Disconnect();
        return _SetError(kModule, __LINE__, refused ? KYR_ERROR_RESPONSE : KYR_ERROR_RXTIMEOUT,
                         Rfc2217::kOptComPort);
    }
    // One copy serves both the command and m_lineRate, so the two agree even if m_dataRate changes
    // meanwhile.
    const uint32_t rate = m_dataRate.load();
    // All settings are gathered into one write, and success means they were sent: the server's
    // answers are decoded by later reads.
    std::vector<uint8_t> settings = Rfc2217::SetBaudrate(rate);
    for (const auto& [command, value] :
         {std::pair{Rfc2217::kSetDatasize, uint8_t{8}},
          std::pair{Rfc2217::kSetParity, Rfc2217::kParityNone},
          std::pair{Rfc2217::kSetStopsize, Rfc2217::kStopsize1},
          std::pair{Rfc2217::kSetControl, Rfc2217::kControlNoFlow},
          std::pair{Rfc2217::kSetControl, Rfc2217::kControlDtrOff},
          std::pair{Rfc2217::kSetControl, Rfc2217::kControlRtsOn},
          std::pair{Rfc2217::kSetModemstateMask,
                    static_cast<uint8_t>(Rfc2217::kModemCarrier | Rfc2217::kModemCarrierDelta)}}) {
        const auto sub = Rfc2217::SetByte(command, value);
        settings.insert(settings.end(), sub.begin(), sub.end());
    }
    if (SendRaw(settings) != 1) return 0;
    // Recorded only after the send succeeded, because LibSetDataRate skips a rate equal to this
    // one.
    m_lineRate.store(rate);
    return 1;
}

int32_t CKyrComWinsock::LibSetDataRate(uint32_t rate) {
    CKyrComHandle::LibSetDataRate(rate);
    if (!m_rfc2217.load() || !IsConnected() || rate == 0 || rate == m_lineRate.load()) return 1;
    if (SendRaw(Rfc2217::SetBaudrate(rate)) != 1) return 0;
    m_lineRate.store(rate);
    return 1;
}

int32_t CKyrComWinsock::SetLineControl(uint8_t value) {
    if (!m_rfc2217.load() || !IsConnected()) {
        return _SetError(kModule, __LINE__, KYR_ERROR_WRONG_STATE);
    }
    return SendRaw(Rfc2217::SetByte(Rfc2217::kSetControl, value));
}

uint32_t CKyrComWinsock::LibGetServerRate() {
    std::lock_guard lock(m_rfcMutex);
    return m_rfc ? m_rfc->ServerRate() : 0;
}

uint8_t CKyrComWinsock::LibGetModemState() {
    std::lock_guard lock(m_rfcMutex);
    return m_rfc ? m_rfc->ModemState() : 0;
}

// The escaped copy can be longer than the input, so the base class's count has to be translated
// back before the caller sees it.
int32_t CKyrComWinsock::TxBuf(const uint8_t* data, uint32_t len) {
    if (!m_rfc2217.load() || data == nullptr) return CKyrComHandle::TxBuf(data, len);
    std::vector<uint8_t> escaped;
    Rfc2217::AppendEscaped(std::span<const uint8_t>(data, len), escaped);
    const int32_t rc = CKyrComHandle::TxBuf(escaped.data(), static_cast<uint32_t>(escaped.size()));
    // The count is of the caller's bytes: those whose escaped form went out whole.
    uint32_t sent = m_txActual.load();
    uint32_t counted = 0;
    for (uint32_t i = 0; i < len && sent > 0; ++i) {
        const uint32_t width = data[i] == Rfc2217::kIac ? 2 : 1;
        // For 41 FF 42 the wire form is 41 FF FF 42. If 2 bytes went out, 41 uses one and the one
        // left does not cover the pair, so the count is 1.
        if (sent < width) break;
        sent -= width;
        ++counted;
    }
    m_txActual.store(counted);
    return rc;
}

int32_t CKyrComWinsock::RxBuf(uint8_t* data, uint32_t maxlen) {
    if (!m_rfc2217.load()) return CKyrComHandle::RxBuf(data, maxlen);
    if (data == nullptr || maxlen == 0) return CKyrComHandle::RxBuf(data, maxlen);
    std::lock_guard lock(m_rfcMutex);
    // A line whose carrier the server reported lost passes no read until it
    // is opened again, not even of data decoded before the report was seen.
    if (m_carrierLost.load()) {
        m_rxActual.store(0);
        return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONNECTED);
    }
    // The line is read only once all decoded bytes are delivered. With 10 decoded and maxlen 4,
    // three calls return 4, 4 and 2 without touching the line in between.
    if (m_rfcHead >= m_rfcData.size()) {
        m_rfcData.clear();
        m_rfcHead = 0;
        // Input that held only Telnet commands is answered and read past,
        // within the receive fail-safe time.
        const int64_t deadline = clock::NowMs() + rxFailSafeTimeout.load();
        for (;;) {
            const int64_t got = ReadRaw(0);
            if (m_carrierLost.load()) {
                m_rxActual.store(0);
                return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONNECTED);
            }
            if (got < 0) {
                m_rxActual.store(0);
                return 0;
            }
            // An empty read ends the loop too, and the call then returns 1 with m_rxActual at 0.
            if (got == 0 || !m_rfcData.empty() || clock::NowMs() >= deadline) break;
        }
    }
    const size_t n = std::min<size_t>(maxlen, m_rfcData.size() - m_rfcHead);
    std::copy_n(m_rfcData.begin() + static_cast<std::ptrdiff_t>(m_rfcHead), n, data);
    m_rfcHead += n;
    m_rxActual.store(static_cast<uint32_t>(n));
    return 1;
}

int32_t CKyrComWinsock::RxByte(uint8_t& b) {
    if (!m_rfc2217.load()) return CKyrComHandle::RxByte(b);
    // The byte is written only if m_rxActual ends at 1; a result of 1 alone does not show that one
    // arrived.
    return RxBuf(&b, 1);
}

int32_t CKyrComWinsock::PurgeRx() {
    if (!m_rfc2217.load()) return CKyrComHandle::PurgeRx();
    std::lock_guard lock(m_rfcMutex);
    // Read through the decoder rather than dropped raw, so a Telnet command
    // that straddles the purge is still read as one.
    DrainRaw(10);
    m_rfcData.clear();
    m_rfcHead = 0;
    return 1;
}

int32_t CKyrComWinsock::LibDiscardInput() {
    if (!m_rfc2217.load()) return CKyrComHandle::LibDiscardInput();
    std::lock_guard lock(m_rfcMutex);
    // Unlike PurgeRx this does not wait for bytes still on their way.
    DrainRaw(0);
    m_rfcData.clear();
    m_rfcHead = 0;
    return 1;
}

bool CKyrComWinsock::LibIsBroken() {
    if (m_rfc2217.load() && m_carrierLost.load()) return true;
    return CKyrComHandle::LibIsBroken();
}

}  // namespace Tarnwick::RdrAccess
