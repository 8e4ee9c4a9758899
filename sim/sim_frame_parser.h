// Push parsers of the two host frame kinds, one object per kind. Bytes go in
// one at a time through Push; the parser says when a frame is complete and
// keeps counters of what it saw. The parsers know nothing of readers, clocks
// or replies: a line's session runs them and dispatches the frames.
//
//   hand:   0A, address, code, length (two bytes when bit 7 of the code is
//           set), payload, check (CRC low byte first, or the checksum byte)
//   finger: 0C 0A 3E, address, two fragment digits, then in ASCII hex the
//           length, the code (fragment 1 only), the payload and the check
//           (CRC high byte first, or the checksum byte)
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "rdraccess/fcs.h"

namespace Tarnwick::RdrAccess::Sim {

// What the parsers count over their life.
struct SimParserStats {
    uint64_t frames = 0;     // frames complete with a good check
    uint64_t badCheck = 0;   // frames whose check did not match
    uint64_t truncated = 0;  // frames abandoned part way (silence, impossible length)
    uint64_t malformed = 0;  // finger frames with a character that is no hex digit
};

// What one byte did to a parser.
enum class SimPush : uint8_t {
    More,   // taken (or skipped between frames); no frame yet
    Frame,  // this byte completed a frame with a good check: see Frame()
    // Finger parser only: 0C 0A and then not 3E. The 0C was noise before a
    // hand frame: the 0A is its start and this byte its address.
    HandStart,
};

// The end of a frame at its check: counted as a frame or as a bad check.
inline SimPush CountCheck(bool good, SimParserStats& stats) noexcept {
    ++(good ? stats.frames : stats.badCheck);
    return good ? SimPush::Frame : SimPush::More;
}

// The check a reader at an address expects; CRC where no reader of the kind sits.
using SimCheckOf = std::function<KYR_FCS_TYPE(uint8_t address)>;

// A hand host frame after its check.
struct SimHandFrame {
    uint8_t address = 0;
    uint8_t wireCode = 0;  // as sent: bit 7 set for the long length form
    uint8_t code = 0;      // the command (bit 7 of a long frame removed)
    uint32_t length = 0;
    KYR_FCS_TYPE check = KYR_CRC;
    std::vector<uint8_t> payload;

    // Bytes the frame took on the wire, lead and trailer bytes included.
    uint64_t WireBytes() const noexcept;
};

class SimHandFrameParser {
public:
    // Largest payload accepted: the host's 8400-byte output buffer less the
    // framing bytes of a long frame.
    static constexpr uint32_t kMaxPayload = 8400 - 9;

    explicit SimHandFrameParser(SimCheckOf checkOf);

    SimPush Push(uint8_t b);
    // The line fell silent: a partial frame is dropped (and counted).
    void Idle();
    bool InFrame() const noexcept { return m_state != State::Sync; }
    // The last frame completed; valid until the next Push.
    const SimHandFrame& Frame() const noexcept { return m_frame; }
    const SimParserStats& Stats() const noexcept { return m_stats; }

private:
    enum class State : uint8_t { Sync, Address, Code, LengthLow, LengthHigh, Data, CheckLow, CheckHigh };

    SimPush OnSync(uint8_t b);
    SimPush OnAddress(uint8_t b);
    SimPush OnCode(uint8_t b);
    SimPush OnLengthLow(uint8_t b);
    SimPush OnLengthHigh(uint8_t b);
    SimPush OnData(uint8_t b);
    SimPush OnCheckLow(uint8_t b);
    SimPush OnCheckHigh(uint8_t b);
    // The state after the length: the payload, or the check at once.
    State AfterLength() const noexcept { return m_frame.length == 0 ? State::CheckLow : State::Data; }
    SimPush Checked(bool good);

    SimCheckOf m_checkOf;
    State m_state = State::Sync;
    SimHandFrame m_frame;
    CKyrFCS m_fcs;
    uint8_t m_checkLow = 0;
    SimParserStats m_stats;
};

// A finger host frame after its check.
struct SimFingerFrame {
    uint8_t address = 0;
    uint8_t totalFragments = 1;  // the fragment digits less 0x30
    uint8_t fragment = 1;
    uint8_t code = 0;     // fragment 1 only; 0 in later fragments
    uint32_t length = 0;  // the length field (the code counts in fragment 1)
    KYR_FCS_TYPE check = KYR_CRC;
    std::vector<uint8_t> payload;

    uint64_t WireBytes() const noexcept;
};

class SimFingerFrameParser {
public:
    // Largest length field: the host's 4200-byte build buffer less the
    // header, length and CRC bytes.
    static constexpr uint32_t kMaxLength = 4200 - 7 - 2 - 2;
    static constexpr uint8_t kStart = 0x0C;

    explicit SimFingerFrameParser(SimCheckOf checkOf);

    SimPush Push(uint8_t b);
    void Idle();
    bool InFrame() const noexcept { return m_state != State::Sync; }
    const SimFingerFrame& Frame() const noexcept { return m_frame; }
    const SimParserStats& Stats() const noexcept { return m_stats; }

private:
    enum class State : uint8_t {
        Sync,
        Start2,  // after 0C: waits for 0A
        Start3,  // after 0C 0A: waits for 3E
        Address,
        Total,
        Fragment,
        // From here on every byte travels as two hex characters.
        LengthHigh,
        LengthLow,
        Code,
        Data,
        CheckHigh,  // CRC high byte, or the checksum byte
        CheckLow,
    };

    SimPush OnSync(uint8_t b);
    SimPush OnStart2(uint8_t b);
    SimPush OnStart3(uint8_t b);
    SimPush OnAddress(uint8_t b);
    SimPush OnTotal(uint8_t b);
    SimPush OnFragment(uint8_t b);
    // One hex character; every second one completes a byte for the state.
    SimPush OnHex(uint8_t c);
    SimPush OnLengthHigh(uint8_t d);
    SimPush OnLengthLow(uint8_t d);
    SimPush OnCode(uint8_t d);
    SimPush OnData(uint8_t d);
    SimPush OnCheckHigh(uint8_t d);
    SimPush OnCheckLow(uint8_t d);
    uint32_t PayloadLength() const noexcept { return m_frame.fragment == 1 ? m_frame.length - 1 : m_frame.length; }
    SimPush Checked(bool good);

    SimCheckOf m_checkOf;
    State m_state = State::Sync;
    SimFingerFrame m_frame;
    CKyrFCS m_fcs;
    int m_nibble = -1;  // the pending high nibble of a hex pair
    uint8_t m_checkHigh = 0;
    SimParserStats m_stats;
};

}  // namespace Tarnwick::RdrAccess::Sim
