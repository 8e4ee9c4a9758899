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

// Noise before a reply's frame may not hold the line for ever, whether it
// streams or trickles: skipped bytes are allowed for maxGarbageTime from the
// first one.
class KyrNoiseBound {
public:
    // Counts one skipped byte; false once the bound has passed.
    bool Skip() noexcept {
        if (m_skipped++ == 0) {
            m_start = KyrScanTick();
            return true;
        }
        return KyrScanTick() - m_start < CKyrGlobals::maxGarbageTime.load(std::memory_order_relaxed);
    }

private:
    uint32_t m_skipped = 0;
    uint32_t m_start = 0;
};

// A reply that trickles in is bounded as a whole: from its first frame byte
// on it may take CKyrNetwork::ReplyBoundMs of the frame it declares (of the
// longest header until its length is read). Checked at each byte, so a
// trickle ends at most one receive time-out past the bound.
class KyrReplyBound {
public:
    KyrReplyBound(CKyrComHandle& com, uint32_t headerBytes) noexcept
        // The per-byte wait: the receive time-out, or the fail-safe bound
        // where a channel keeps it there alone.
        : m_rxTimeout(std::max(com.LibGetRxTimeout(), com.LibGetRxFailSafeTimeout())),
          m_rate(com.GetDataRate()),
          m_bound(CKyrNetwork::ReplyBoundMs(headerBytes, m_rxTimeout, m_rate)) {}

    // The frame's first byte came.
    void Start() noexcept {
        m_start = KyrScanTick();
        m_started = true;
    }
    // The frame's length is known: `frameBytes` on the wire in all.
    void Declare(uint32_t frameBytes) noexcept {
        m_bound = CKyrNetwork::ReplyBoundMs(frameBytes, m_rxTimeout, m_rate);
    }
    bool Passed() const noexcept { return m_started && KyrScanTick() - m_start > m_bound; }

private:
    uint32_t m_rxTimeout;
    uint32_t m_rate;
    uint32_t m_bound;
    uint32_t m_start = 0;
    bool m_started = false;
};

}  // namespace Tarnwick::RdrAccess
