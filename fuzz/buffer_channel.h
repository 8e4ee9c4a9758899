// A channel for the scanner harnesses that serves the fuzzer's bytes one read
// at a time; once they are used up, a read receives nothing (what a receive
// time-out looks like to a scanner). The scan runs on the calling thread; the
// channel's own wait thread stays idle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "rdraccess/handle_channel.h"

namespace rdrfuzz {

class BufferChannel final : public Tarnwick::RdrAccess::CKyrComHandle {
public:
    BufferChannel() : CKyrComHandle(Tarnwick::RdrAccess::SERIAL) {}
    ~BufferChannel() override { Dispose(); }

    void Load(const uint8_t* data, size_t size) {
        m_data = data;
        m_size = size;
        m_pos = 0;
        m_rxActual = 0;
    }

    int32_t RxByte(uint8_t& b) override {
        if (m_pos >= m_size) {
            m_rxActual = 0;
            return 1;
        }
        b = m_data[m_pos++];
        m_rxActual = 1;
        return 1;
    }

    // Bytes read so far.
    size_t Consumed() const noexcept { return m_pos; }

private:
    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_pos = 0;
};

}  // namespace rdrfuzz
