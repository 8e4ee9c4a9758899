// The telephony layer behind the modem channel: AT-command modems on serial
// devices. Private to the library.
//
// The layer keeps the open lines of the process. The caller's thread opens,
// resets and closes a line and starts dials and hang-ups; the message
// thread (Pump) reads the result codes, watches the carrier, runs the steps
// of a hang-up and queues the messages that tell the modem objects what
// happened (GetMessage). Every operation is safe from any thread.
#pragma once

#include <cstdint>
#include <string>

#include "rdraccess/modem.h"

namespace Tarnwick::RdrAccess::modem_service {

// Discovery of one device: opens it, sends "AT" and waits up to `boundMs` for
// "OK"; then asks for the identification ("ATI"). Returns KYR_MODEM_OK for a
// data modem (`ident` is its identification, possibly empty) or a negative
// result. The device is closed again.
int32_t Probe(const std::string& device, uint32_t boundMs, std::string& ident);

// Opens `device`, configures it (raw, 8N1, `rate`, hardware flow control
// where the device has modem-control lines) and resets the modem. `slot` is
// the callback value of the line's messages. Returns the line (> 0) in
// `line` and KYR_MODEM_OK, or a negative result (nothing stays open).
int32_t OpenLine(const std::string& device, uint32_t rate, int32_t slot, uint32_t& line);
// Closes the line (any call on it is dropped without waiting).
int32_t CloseLine(uint32_t line);

// Dials `number` (already checked) as call `call` and queues the reply to
// request `request`. Returns `request`, or a negative result when the dial
// could not be started (nothing queued then).
int32_t MakeCall(uint32_t line, uint32_t call, uint32_t request, const std::string& number);
// Hangs call `call` up within `boundMs`; the reply to `request` (with the
// hang-up's result) and the idle call state follow. Returns `request` or a
// negative result.
int32_t Drop(uint32_t line, uint32_t call, uint32_t request, uint32_t boundMs);
// Forgets call `call` (after its hang-up, or after it ended).
int32_t Deallocate(uint32_t line, uint32_t call);
// A duplicate of the line's descriptor for the connected call (the caller
// owns it), and the data that came with the result code, or a negative result.
int32_t GetCommHandle(uint32_t line, uint32_t call, KyrNativeHandle& fd, std::string& leftover);
// The device path of the line, or "".
std::string GetPortName(uint32_t line);
// The channel saw "NO CARRIER" in the data of call `call`.
void CarrierLost(uint32_t line, uint32_t call);

// Guard time of the escape sequence.
void SetGuardTime(uint32_t ms) noexcept;

// Start and end of the layer, with the message thread: the wake-up event
// is made at the start; the end closes every line still open.
void Startup();
void Shutdown();

// Message thread side.
// Waits up to `timeoutMs` (-1: until something happens) for the lines, the
// queue or `stopFd`, and does the line work that is due. Returns false when
// `stopFd` is readable.
bool Pump(KyrNativeHandle stopFd, int timeoutMs);
// Takes the next queued message; false when the queue is empty.
bool GetMessage(KYR_LINE_MESSAGE& msg);
// Lines open now (for tests of the clean-up).
size_t OpenLineCount();
// Queues `msg` as if a line had sent it, and wakes the message thread (for
// tests of the dispatch).
void LibPostMessage(const KYR_LINE_MESSAGE& msg);

// Unique request and call numbers (never 0).
uint32_t NextId() noexcept;

}  // namespace Tarnwick::RdrAccess::modem_service
