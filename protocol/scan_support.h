// What both reply scanners need beside their state machines: the masking
// of the traffic-log dumps of a reply's payload and the bound on noise
// before a reply. Private to the library.
#pragma once

#include <cstdint>

#include "core/thread.h"
#include "rdraccess/globals.h"
#include "rdraccess/handle_channel.h"
#include "rdraccess/payload.h"

namespace Tarnwick::RdrAccess {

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
            m_start = KyrTickCount();
            return true;
        }
        return KyrTickCount() - m_start < CKyrGlobals::maxGarbageTime.load(std::memory_order_relaxed);
    }

private:
    uint32_t m_skipped = 0;
    uint32_t m_start = 0;
};

}  // namespace Tarnwick::RdrAccess
