// What both reply scanners need beside their state machines: the masking
// of the traffic-log dumps of a reply's payload, the bound on noise before a
// reply and the bound on a reply as a whole. Private to the library.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "core/thread.h"
#include "rdraccess/globals.h"
#include "rdraccess/handle_channel.h"
#include "rdraccess/network.h"
#include "rdraccess/payload.h"

namespace Tarnwick::RdrAccess {

namespace detail {
// Clock reads of the reply scanners so far (for the benchmarks).
inline std::atomic<uint64_t> g_scanClockReads{0};
uint64_t KyrScanClockReads() noexcept;
}  // namespace detail

// The millisecond clock as the reply scanners read it.
inline uint32_t KyrScanTick() noexcept {
    detail::g_scanClockReads.fetch_add(1, std::memory_order_relaxed);
    return KyrTickCount();
}

// The dumps of received payload bytes are masked as the reply's codec asks;
// the bytes around the payload stay visible.
class KyrRxDumpGate {
public:
    KyrRxDumpGate(CKyrComHandle& com, const CKyrRspData* rsp) noexcept
        : m_com(com), m_payload(rsp ? rsp->GetSensitivity() : KYR_PAYLOAD_PUBLIC) {
        m_com.LibSetRxDumpSensitivity(KYR_PAYLOAD_PUBLIC);
    }
    KyrRxDumpGate(const KyrRxDumpGate&) = delete;
    KyrRxDumpGate& operator=(const KyrRxDumpGate&) = delete;

    // Before each read: whether the byte read next is payload.
    void Next(bool payloadNext) noexcept {
        if (m_payload == KYR_PAYLOAD_PUBLIC) return;
        Use(payloadNext ? m_payload : KYR_PAYLOAD_PUBLIC);
    }

    // When the scan ends. What follows a broken reply (drained from the
    // line) may still be its payload: its dumps stay masked until the next
    // scan starts.
    void End(bool accepted) noexcept {
        if (m_payload == KYR_PAYLOAD_PUBLIC) return;
        Use(accepted ? KYR_PAYLOAD_PUBLIC : m_payload);
    }

private:
    void Use(KYR_PAYLOAD_SENSITIVITY s) noexcept {
        if (s == m_now) return;
        m_com.LibSetRxDumpSensitivity(s);
        m_now = s;
    }

    CKyrComHandle& m_com;
    const KYR_PAYLOAD_SENSITIVITY m_payload;
    KYR_PAYLOAD_SENSITIVITY m_now = KYR_PAYLOAD_PUBLIC;
};

// The reply scanners' clock: read when a read has had to refill the receive
// buffer from the line, not for every byte taken from it. Bytes taken from the
// buffer came with the refill that brought them, so they share its time.
class KyrScanClock {
public:
    // Before each read.
    void BeforeRead(const CKyrComHandle& com) noexcept { m_dry = !m_read || com.LibGetRxBuffered() == 0; }
    // After each read that brought a byte.
    void AfterRead() noexcept {
        if (!m_dry) return;
        m_now = KyrScanTick();
        m_read = true;
    }
    uint32_t Now() const noexcept { return m_now; }

private:
    uint32_t m_now = 0;
    bool m_dry = true;
    bool m_read = false;
};

// Noise before a reply's frame may not hold the line for ever, whether it
// streams or trickles: skipped bytes are allowed for maxGarbageTime from the
// first one.
class KyrNoiseBound {
public:
    // Counts one skipped byte that came at `now`; false once the bound has passed.
    bool Skip(uint32_t now) noexcept {
        if (m_skipped++ == 0) {
            m_start = now;
            return true;
        }
        return now - m_start < CKyrGlobals::maxGarbageTime.load(std::memory_order_relaxed);
    }

private:
    uint32_t m_skipped = 0;
    uint32_t m_start = 0;
};

// A reply that trickles in is bounded as a whole: from its first frame byte
// on it may take CKyrNetwork::ReplyBoundMs of the frame it declares (of the
// longest header until its length is read). Checked at each refill of the
// receive buffer, so a trickle ends at most one receive time-out past the
// bound. What the frame still holds is announced to the channel
// (LibExpectInput), which then takes it with one wake-up where the line
// paces it.
class KyrReplyBound {
public:
    KyrReplyBound(CKyrComHandle& com, uint32_t headerBytes) noexcept
        // The per-byte wait: the receive time-out, or the fail-safe bound
        // where a channel keeps it there alone.
        : m_com(com),
          m_rxTimeout(std::max(com.LibGetRxTimeout(), com.LibGetRxFailSafeTimeout())),
          m_rate(com.GetDataRate()),
          m_bound(CKyrNetwork::ReplyBoundMs(headerBytes, m_rxTimeout, m_rate)) {}
    ~KyrReplyBound() { m_com.LibExpectInput(0); }
    KyrReplyBound(const KyrReplyBound&) = delete;
    KyrReplyBound& operator=(const KyrReplyBound&) = delete;

    // A byte came before the frame's first (a lead byte or noise): a frame
    // of at least `following` more bytes may follow. Announced once.
    void Lead(uint32_t following) noexcept {
        if (m_led || m_started) return;
        m_led = true;
        m_com.LibExpectInput(following);
    }
    // The frame's first byte came at `now`; at least `following` more bytes
    // of it are read.
    void Start(uint32_t now, uint32_t following) noexcept {
        m_start = now;
        m_started = true;
        m_com.LibExpectInput(following);
    }
    // The frame's length is known: `frameBytes` on the wire in all, of which
    // `following` are still to be read.
    void Declare(uint32_t frameBytes, uint32_t following) noexcept {
        m_bound = CKyrNetwork::ReplyBoundMs(frameBytes, m_rxTimeout, m_rate);
        m_com.LibExpectInput(following);
    }
    bool Passed(uint32_t now) const noexcept { return m_started && now - m_start > m_bound; }

private:
    CKyrComHandle& m_com;
    uint32_t m_rxTimeout;
    uint32_t m_rate;
    uint32_t m_bound;
    uint32_t m_start = 0;
    bool m_started = false;
    bool m_led = false;
};

}  // namespace Tarnwick::RdrAccess
