// Modem channel: a remote line of readers reached through a dial-up data
// modem that speaks the Hayes AT command set on a serial device.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "rdraccess/event.h"
#include "rdraccess/serial.h"
#include "rdraccess/wait_object.h"

namespace Tarnwick::RdrAccess {

// A message of the telephony layer, as the message thread hands it to the
// modem objects (and to the host's hook, SetLineMessageCallback).
struct KYR_LINE_MESSAGE {
    uint32_t hDevice = 0;             // the call (or line) the message is about
    uint32_t dwMessageID = 0;         // KYR_LINE_REPLY or KYR_LINE_CALLSTATE
    int32_t dwCallbackInstance = -1;  // registry slot of the modem object
    uint32_t dwParam1 = 0;            // call state, or the request identifier of a reply
    int32_t dwParam2 = 0;             // result of a request; reason a call ended
    uint32_t dwParam3 = 0;
};

// Message identifiers.
constexpr uint32_t KYR_LINE_CALLSTATE = 2;
constexpr uint32_t KYR_LINE_REPLY = 12;
// Call states (dwParam1 of KYR_LINE_CALLSTATE).
constexpr uint32_t KYR_LINECALLSTATE_IDLE = 0x1;
constexpr uint32_t KYR_LINECALLSTATE_BUSY = 0x40;
constexpr uint32_t KYR_LINECALLSTATE_CONNECTED = 0x100;
constexpr uint32_t KYR_LINECALLSTATE_DISCONNECTED = 0x4000;

// Results of the telephony layer: the secondary code of every modem error
// (GetTAPIResult, GetErrorCode). 0 is success, a positive value a request
// identifier; a failed system call gives its errno negated (-1 .. -4095);
// the modem's own answers and the layer's refusals are the values below.
enum KYR_MODEM_RESULT : int32_t {
    KYR_MODEM_OK = 0,
    KYR_MODEM_NO_RESPONSE = -0x10001,   // no final result code within the bound
    KYR_MODEM_ERROR_REPLY = -0x10002,   // the modem answered ERROR
    KYR_MODEM_NO_DEVICE = -0x10003,     // no such modem in the list, or not a terminal
    KYR_MODEM_BUSY = -0x10004,          // the number was busy
    KYR_MODEM_NO_ANSWER = -0x10005,
    KYR_MODEM_NO_DIALTONE = -0x10006,
    KYR_MODEM_NO_CARRIER = -0x10007,    // the call failed, or the carrier was lost
    KYR_MODEM_LINE_BUSY = -0x10008,     // the line is still busy with the last call
    KYR_MODEM_NO_LINE = -0x10009,       // the line or call is not open
    KYR_MODEM_NOT_REGISTERED = -0x1000A,  // the object has no registry slot
    KYR_MODEM_TIMEOUT = -0x1000B,       // the hang-up ran out of its time-out
};

// A line of readers behind a dial-up modem.
//
// Modems are the serial devices the host names (SetModemDevices); nothing
// else is probed. When the first modem object of the process is made, each
// named device is opened and sent "AT"; those that answer "OK" within the
// discovery bound are the data modems, named by their identification
// ("ATI") or, without one, by their device path. Devices that do not answer
// are skipped without error.
//
// OpenLine opens and configures the selected modem's device and resets the
// modem (ATZ, echo off, verbose result codes, DCD following the carrier, DTR
// drop hanging up). MakeCall dials (ATD) and waits for the result code, at
// most the call time-out; once connected the device is the channel's handle
// (a duplicate of the line's descriptor) and the network engine talks
// through it as through a serial port. The connection type is MODEM.
// DropCall hangs up (DTR drop, or the escape sequence and ATH where DTR is
// not wired), at most the drop time-out, and returns to OPEN; CloseLine
// closes the device.
//
// One process-wide message thread ("CKyrComModem") reads the modems' result
// codes and carrier changes and applies them to the objects through the
// registry (100 slots). It runs from the first object's construction to the
// last registered object's disposal, when it is joined.
//
// While connected, the far end hanging up (carrier detect dropping, the
// device going away, or "NO CARRIER" arriving in the data) is the state
// DISCONNECTED: the transfer in progress and every later one end with
// KYR_ERROR_NOT_CONNECTED. From DISCONNECTED DropCall releases the call.
//
// The dial string is outside input that becomes a modem command: only
// digits, space, + * # , ( ) - . and the dial modifiers W w P p T t ! @ $,
// at most kMaxDialLength of them, are dialled; anything else fails with
// KYR_ERROR_INVALID_PARAMETER and nothing is sent.
class CKyrComModem : public CKyrComSerial {
public:
    enum STATE : int32_t {
        IDLE = 0,
        OPEN = 1,
        CALLING = 2,
        CONNECTED = 3,
        DISCONNECTED = 4,
        DROPPING = 5,
    };

    static constexpr uint32_t REQUIRED_VERSION = 0x20000;
    static constexpr uint32_t m_dwMediaMode = 16;
    static constexpr int32_t maxModemInstances = 100;
    static constexpr uint32_t dwMaxModems = 10;
    static constexpr size_t kMaxDialLength = 64;

    static inline std::atomic<uint32_t> dwDefaultCallTimeout{60000};
    static inline std::atomic<uint32_t> dwDefaultDropTimeout{60000};
    static inline std::atomic<uint32_t> dwDefaultReplyTimeout{10000};

    CKyrComModem();
    explicit CKyrComModem(const std::string& psApplicationName);
    CKyrComModem(uint32_t modemIndex, const std::string& phoneNumber);
    ~CKyrComModem() override;

    // --- The modem list (class-wide).
    static uint32_t GetNumModems();
    // The line name of modem `index`, or "" when there is none.
    static std::string GetModemName(uint32_t index);
    // The device path of modem `index`, or "" when there is none.
    static std::string GetModemDevice(uint32_t index);
    int32_t Select(uint32_t index);
    int32_t Select(const std::string& name);
    uint32_t GetSelectedIndex() const noexcept { return m_index.load(); }

    // --- Line and call.
    [[nodiscard]] int32_t OpenLine();
    [[nodiscard]] int32_t OpenLine(uint32_t index);
    [[nodiscard]] int32_t OpenLine(const std::string& name);
    [[nodiscard]] int32_t MakeCall(const std::string& phoneNumber);
    int32_t DropCall();
    int32_t CloseLine();
    STATE GetConnectionState() const noexcept { return m_state.load(); }
    int32_t IsConnected() override;
    // The call is down unless it is connected; reopening it hangs up what is
    // left of it and dials the number of the last call again, bounded by the
    // call time-out (the network's automatic reconnect).
    bool LibIsBroken() override;
    int32_t LibReopen() override;
    void SetCallTimeout(uint32_t ms) noexcept { m_dwCallTimeout.store(ms); }
    void SetDropTimeout(uint32_t ms) noexcept { m_dwDropTimeout.store(ms); }
    uint32_t GetCallTimeout() const noexcept { return m_dwCallTimeout.load(); }
    uint32_t GetDropTimeout() const noexcept { return m_dwDropTimeout.load(); }

    // Transfers run only while CONNECTED; otherwise they fail with
    // KYR_ERROR_NOT_CONNECTED and nothing reaches the modem (whose command
    // interpreter would otherwise read the data).
    using CKyrComSerial::RxBuf;
    using CKyrComSerial::RxByte;
    using CKyrComSerial::TxBuf;
    int32_t TxBuf(const uint8_t* data, uint32_t len) override;
    int32_t RxBuf(uint8_t* data, uint32_t maxlen) override;
    int32_t RxByte(uint8_t& b) override;
    // Input thrown away is looked at first: it may be the modem's report
    // that the carrier is gone.
    int32_t LibDiscardInput() override;
    int32_t PurgeRx() override;

    // --- Class-wide state.
    static int32_t GetTAPIResult() noexcept { return m_TAPIresult.load(); }
    static KYR_ERROR GetClassError() noexcept { return m_classError.load(); }
    static void SetLineMessageCallback(std::function<void(const KYR_LINE_MESSAGE*)> callback);
    static std::string GetApplicationName();
    // Registered modem objects, and whether the message thread runs.
    static int32_t GetInstanceCount();
    static bool LibMessageThreadRunning();
    int32_t GetRegistryIndex() const noexcept { return m_thisInstanceRegistryIndex.load(); }

    // The serial devices that may be modems, for the next discovery (made
    // when the first modem object of the process is created). At most 64
    // are kept.
    static void SetModemDevices(const std::vector<std::string>& devices);
    static std::vector<std::string> GetModemDevices();
    // How long discovery waits for a device's answer to "AT" (default 1000 ms).
    static void SetDiscoveryTimeout(uint32_t ms) noexcept;
    // The guard time around the escape sequence of a hang-up (default 1000 ms,
    // the modems' usual S12 setting) and the pause at the end of DropCall
    // (default 1500 ms). Tests shorten them together with the modem's.
    static void SetEscapeGuardTime(uint32_t ms) noexcept;
    static void SetDropSettleTime(uint32_t ms) noexcept;

    // A short text for a telephony result (GetTAPIResult, the secondary code
    // of a modem error): "busy", "no answer", a system error's text, ...
    // ResultText is the same under the name hosts use.
    static std::string LibResultText(int32_t result);
    static std::string ResultText(int32_t result) { return LibResultText(result); }

    // Whether `number` is a dial string this channel dials.
    static bool LibIsDialable(const std::string& number) noexcept;

    void Dispose() override;

protected:
    void StopWaiting(KYR_WAIT_RESULT result) override;
    int32_t _SetError(const char* file, int32_t line, KYR_ERROR err) noexcept override;
    int32_t _SetError(const char* file, int32_t line, KYR_ERROR err, int32_t code) noexcept override;

private:
    friend struct KyrModemDispatch;

    void CommonSetUp(const std::string* applicationName);
    void DialHandler(KYR_WAIT_RESULT result);
    void HangUpHandler(KYR_WAIT_RESULT result);
    // Records why no modem could be selected for the line; returns 0.
    int32_t NoModemSelected(int32_t line);
    // Record a failure of the dial or hang-up handler, and keep it for the
    // thread that waits for that dial or hang-up.
    void DialFailed(int32_t line, KYR_ERROR err);
    void HangUpFailed(int32_t line, KYR_ERROR err);
    // Applies one message of the message thread (registry lock held).
    void LibApplyMessage(const KYR_LINE_MESSAGE& msg);
    // Records a telephony result, class-wide and for this object.
    void StoreResult(int32_t result) noexcept;
    // Reads up to `want` bytes into the look-ahead (waiting as a read does),
    // or with `want` 0 only what is there now. False when the read failed.
    bool FillAhead(uint32_t want);
    // How many bytes from the head of the look-ahead are data for certain:
    // those before the modem's "NO CARRIER" (`lost` when it starts at the
    // head) or before a tail that may be its start (`open`).
    size_t SafeAhead(bool& lost, bool& open) const;
    // Waits until `deadline` for more input and reads it into the look-ahead.
    bool WaitForMore(int64_t deadline);
    // Whether the received data holds the carrier loss anywhere (for input
    // that is thrown away); true when the carrier is gone.
    bool CheckCarrier();
    void CarrierLost();
    // Starts the look-ahead of a new call (on the thread that transfers).
    void TakeNewCall();
    void SetHandler(WaitResultHandler handler);
    int32_t FailTransfer(int32_t line);

    static inline std::atomic<int32_t> m_TAPIresult{0};
    static inline std::atomic<KYR_ERROR> m_classError{KYR_ERROR_NONE};

    std::atomic<int32_t> m_thisInstanceRegistryIndex{-1};
    std::atomic<uint32_t> m_index{0xFFFFFFFFu};
    std::atomic<uint32_t> m_deviceID{0};
    std::atomic<STATE> m_state{IDLE};
    std::atomic<uint32_t> m_phLine{0};  // the open line of the telephony layer (0: none)
    std::atomic<uint32_t> m_phCall{0};  // the current call (0: none)
    std::atomic<uint32_t> m_request{0};   // the request whose reply is awaited
    std::atomic<int32_t> m_dropResult{0};  // result of the last hang-up request
    std::atomic<int32_t> m_ownResult{0};   // this object's last telephony result
    std::atomic<KYR_ERROR> m_dialOutcome{KYR_ERROR_NONE};  // what the dial handler recorded
    std::atomic<KYR_ERROR> m_dropOutcome{KYR_ERROR_NONE};  // what the hang-up handler recorded
    std::atomic<bool> m_dialing{false};    // a dial waits for its call to connect
    // Received and not yet delivered; the transfer thread's alone.
    std::vector<uint8_t> m_ahead;
    size_t m_aheadHead{0};
    std::vector<uint8_t> m_scratch;
    // Set by the caller before a wait, run by the wait thread when it ends.
    std::mutex m_handlerMutex;
    WaitResultHandler pfnWaitResultHandler;
    // The data that came with the result code of a new call, handed from the
    // dial's end (wait thread) to the thread that transfers.
    std::mutex m_leftoverMutex;
    std::vector<uint8_t> m_leftover;
    std::atomic<bool> m_newCall{false};
    std::mutex m_numberMutex;
    std::string m_lastNumber;  // the number of the last call dialled
    CKyrEvent m_pEvReply{false};
    CKyrEvent m_pEvCall{false};
    std::atomic<uint32_t> m_dwCallTimeout{60000};
    std::atomic<uint32_t> m_dwDropTimeout{60000};
    bool m_disposed{false};
};

}  // namespace Tarnwick::RdrAccess
