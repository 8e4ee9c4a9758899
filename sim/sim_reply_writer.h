// What the servers' connections share, whatever the platform: a planned
// reply written at the line's pace, noise, the line dropped by a fault, and
// the backlog of what the host sent while a reply was on the line.
//
// `Io` (the connection, deriving from SimReplyWriter<Io>) supplies
//   bool WriteAll(const uint8_t* data, size_t n)   all bytes, or false
//   bool WaitUntil(Clock::time_point, bool keep)   false once the server stops;
//                                                  input meanwhile goes to the
//                                                  backlog when `keep`
//   void TakeWaitingInput()                        input already waiting when
//                                                  the reply starts
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "sim/sim_internal.h"

namespace Tarnwick::RdrAccess::Sim {

template <class Io>
class SimReplyWriter {
public:
    using Clock = std::chrono::steady_clock;

    // Whether a fault had the line closed, and for how long it stays away.
    bool Dropped() const noexcept { return m_dropped; }
    uint32_t AwayMs() const noexcept { return m_awayMs; }

protected:
    explicit SimReplyWriter(SimLine& line) : m_line(line), m_session(line) {}

    void DrainBacklog(const SimLine::Session::Emit& emit) {
        // Bytes that arrived while a reply was on the line, in arrival order.
        for (int guard = 0; guard < 1000 && !m_backlog.empty(); ++guard) {
            std::vector<uint8_t> bytes;
            bytes.swap(m_backlog);
            m_session.Feed(bytes.data(), bytes.size(), emit, true);
        }
    }

    void Send(const SimReplyPlan& plan) {
        SendBytes(plan);
        if (plan.dropLine) {
            m_dropped = true;
            m_awayMs = plan.awayMs;
        }
    }

    SimLine& m_line;
    SimLine::Session m_session;
    std::vector<uint8_t> m_backlog;
    bool m_dropped = false;
    uint32_t m_awayMs = 0;

private:
    Io& io() { return static_cast<Io&>(*this); }

    void SendBytes(const SimReplyPlan& plan) {
        if (m_dropped) return;
        const uint32_t rate = m_line.GetLineRate();
        // On a paced line the host frame takes its wire time to arrive.
        if (rate != 0 && !io().WaitUntil(plan.notBefore, true)) return;
        if (plan.delayMs != 0 && !io().WaitUntil(Clock::now() + std::chrono::milliseconds(plan.delayMs), true))
            return;
        io().TakeWaitingInput();
        const int64_t byteNs = rate == 0 ? 0 : static_cast<int64_t>(10'000'000'000LL / rate);
        const int64_t periodNs = byteNs + static_cast<int64_t>(plan.perByteDelayUs) * 1000;
        const size_t total = plan.bytes.size();
        if (periodNs == 0) {
            if (!io().WriteAll(plan.bytes.data(), total)) return;
        } else {
            // Byte i is complete at the far end (i + 1) periods after the start.
            const auto t0 = Clock::now();
            size_t sent = 0;
            while (sent < total) {
                const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
                const size_t due = std::min(total, static_cast<size_t>(elapsed / periodNs));
                if (due > sent) {
                    if (!io().WriteAll(plan.bytes.data() + sent, due - sent)) return;
                    sent = due;
                    continue;
                }
                if (!io().WaitUntil(t0 + std::chrono::nanoseconds(periodNs * static_cast<int64_t>(sent + 1)), true))
                    return;
            }
        }
        if (plan.garbageMs != 0) SendGarbage(plan.garbageMs, rate);
    }

    void SendGarbage(uint32_t ms, uint32_t rate) {
        // Noise without a pause long enough for any receive time-out: a chunk
        // every millisecond (or a byte at a time at the line rate). What the
        // host sends meanwhile is lost in the noise.
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        const size_t chunk = rate == 0 ? 16 : std::max<size_t>(1, rate / 10 / 1000);
        std::vector<uint8_t> noise(chunk);
        auto next = Clock::now();
        while (Clock::now() < end) {
            m_line.NoiseBytes(noise);
            if (!io().WriteAll(noise.data(), noise.size())) return;
            next += std::chrono::milliseconds(1);
            if (!io().WaitUntil(std::min(next, end), false)) return;
        }
    }
};

}  // namespace Tarnwick::RdrAccess::Sim
