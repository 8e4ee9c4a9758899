// What the scanner harnesses share: a channel that serves the fuzzer's bytes
// one read at a time (once they are used up, a read receives nothing: what a
// receive time-out looks like to a scanner; the scan runs on the calling
// thread and the channel's own wait thread stays idle), and the errors a
// scanner may end a refused reply with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "rdraccess/errors.h"
#include "rdraccess/handle_channel.h"

namespace rdrfuzz {

inline bool IsScanError(Tarnwick::RdrAccess::KYR_ERROR e) {
    using namespace Tarnwick::RdrAccess;
    return e == KYR_ERROR_RESPONSE || e == KYR_ERROR_RXTIMEOUT || e == KYR_ERROR_NULLBUFFER ||
           e == KYR_ERROR_WRONGTYPE || e == KYR_ERROR_SHORTRSP;
}

class BufferChannel final : public Tarnwick::RdrAccess::CKyrComHandle {
public:
    BufferChannel() : CKyrComHandle(Tarnwick::RdrAccess::SERIAL) {}
    ~BufferChannel() override { Dispose(); }

    // Serves a copy of the bytes, held in a heap block of exactly their
    // size, so that a read past them is caught.
    void Load(const uint8_t* data, size_t size) {
        m_copy.reset(new uint8_t[size]);
        if (size != 0) std::memcpy(m_copy.get(), data, size);
        m_data = m_copy.get();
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
    std::unique_ptr<uint8_t[]> m_copy;
    const uint8_t* m_data = nullptr;
    size_t m_size = 0;
    size_t m_pos = 0;
};

}  // namespace rdrfuzz
