// The AT dialogue of a modem line, the same on every platform: command and
// result lines, the reset, the dial, the call states and the steps of a
// hang-up. Private to the library.
//
// The platform's telephony layer (modem_service) owns the devices, the lines
// and the message thread; it hands the dialogue each byte the modem sent and
// the time, and the dialogue reaches the device only through `Device`. The
// messages it produces go to the layer's queue. The layer holds its lock
// around every call on a line's state.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "rdraccess/modem.h"

namespace Tarnwick::RdrAccess::modem_dialogue {

// How long a modem may take to answer a command of the reset (ATZ takes a
// while on some modems).
constexpr uint32_t kCommandMs = 3000;
// After DTR drops, how long to wait for the modem to confirm the hang-up
// before the escape sequence is tried.
constexpr uint32_t kDtrWaitMs = 2000;
// Bound of writing one command.
constexpr uint32_t kWriteMs = 1000;
// How long CloseLine waits at most for the message thread's round to end
// (it is woken at once; this bounds a thread that is not running).
constexpr uint32_t kClosePollWaitMs = 2000;
// How often the carrier-detect line of a connected call is looked at.
constexpr int64_t kCarrierCheckMs = 50;
// Longest result line kept; the rest of a longer line is dropped.
constexpr size_t kMaxResultLine = 256;
// Bytes read from one line per round of the message thread.
constexpr int kMaxReadsPerRound = 512;
// Longest identification kept.
constexpr size_t kMaxIdent = 64;
// Discovery and reset talk to the modem at this rate (modems follow the
// rate of the AT they receive).
constexpr uint32_t kProbeRate = 9600;
// How long the LF after the CR of "CONNECT" is waited for.
constexpr int64_t kLfWaitMs = 100;

// What the dialogue needs of a line's device.
class Device {
public:
    // Writes all of `text` within kWriteMs: KYR_MODEM_OK or a negative result.
    virtual int32_t Write(const std::string& text) = 0;
    // Up to `len` bytes within `boundMs`: the count, 0 when nothing came
    // (yet), or a negative result when the device hung up or failed.
    virtual int64_t Read(uint8_t* data, size_t len, int64_t boundMs) = 0;
    // Raises or drops DTR; false where the device cannot.
    virtual bool SetDtr(bool on) = 0;
    // Whether the carrier-detect line is up.
    virtual bool CarrierDetect() = 0;
    // Drops what the modem sent and nobody read (before a dial).
    virtual void FlushInput() = 0;

protected:
    ~Device() = default;
};

enum class Phase { None, Dialing, Online, Lost, Ended, Dropping };
enum class Step { None, Abort, DtrLow, GuardBefore, GuardAfter, Ath };

// The dialogue's state of one line.
struct Call {
    int32_t slot = -1;  // the callback value of the line's messages
    bool modemLines = false;
    bool dead = false;  // the device hung up or failed: no longer read
    uint32_t call = 0;
    Phase phase = Phase::None;
    std::string text;      // the result line being received
    std::string leftover;  // data read with the result code of the call
    bool carrierSeen = false;
    // "CONNECT" ended at its CR: the LF that follows is the modem's too.
    bool awaitLf = false;
    int64_t lfDeadline = 0;
    int64_t nextCarrierCheck = 0;
    // Hang-up.
    uint32_t dropRequest = 0;
    Step step = Step::None;
    int64_t stepDeadline = 0;
    int64_t dropDeadline = 0;
    bool dtrDropped = false;
};

using Queue = std::deque<KYR_LINE_MESSAGE>;

// Guard time of the escape sequence (for every line).
void SetGuardTime(uint32_t ms) noexcept;

std::string Trim(const std::string& s);

// Sends `command` and reads lines until a final result code or `boundMs`.
// The echo of the command is skipped; the other lines before the result go
// to `info`. Returns the final result code, or "" on time-out or failure.
std::string Command(Device& device, const std::string& command, uint32_t boundMs,
                    std::vector<std::string>* info = nullptr);
// Discovery: "AT" answered "OK" within `boundMs` makes a data modem
// (KYR_MODEM_OK, its identification from "ATI" in `ident`, printable and
// bounded, possibly empty); otherwise KYR_MODEM_NO_RESPONSE.
int32_t Identify(Device& device, uint32_t boundMs, std::string& ident);
// A known state: defaults, no echo, verbose result codes, DCD following the
// carrier and DTR drop hanging up (the last two only where the modem knows
// them). KYR_MODEM_OK, KYR_MODEM_ERROR_REPLY or KYR_MODEM_NO_RESPONSE.
int32_t Reset(Device& device);

// Queues a message of the line.
void Post(Queue& queue, const Call& line, uint32_t id, uint32_t device, uint32_t p1, int32_t p2);

// The caller's requests (on a line that exists).
// Dials `number` as call `call`: KYR_MODEM_OK with the reply to `request`
// queued, KYR_MODEM_LINE_BUSY, or the failed write's result.
int32_t Dial(Queue& queue, Call& line, Device& device, uint32_t call, uint32_t request, const std::string& number);
// Hangs call `call` up within `boundMs`: KYR_MODEM_OK (the reply to
// `request` and the idle state follow, at once where the call has already
// ended) or KYR_MODEM_LINE_BUSY while a hang-up runs.
int32_t Hangup(Queue& queue, Call& line, Device& device, uint32_t call, uint32_t request, uint32_t boundMs);
// Forgets call `call` (after its hang-up, or after it ended).
void Release(Call& line, Device& device, uint32_t call);
// The channel saw "NO CARRIER" in the data of call `call`.
void CarrierLost(Queue& queue, Call& line, uint32_t call);

// The message thread's side.
// One byte the modem sent while the line is in command mode; false when the
// byte ended the modem's part (the call is up: what follows is the call's).
bool OnByte(Queue& queue, Call& line, Device& device, uint8_t b);
// The time-outs of the line that are due at `now`.
void OnTimers(Queue& queue, Call& line, Device& device, int64_t now);
// The device of the line hung up or failed.
void OnDeviceGone(Queue& queue, Call& line, Device& device);
// The shorter of `wait` and the time until the line's next time-out.
int64_t NextDue(const Call& line, int64_t now, int64_t wait);

}  // namespace Tarnwick::RdrAccess::modem_dialogue
