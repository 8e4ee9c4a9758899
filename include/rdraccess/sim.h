// A simulated line of readers: the readers' side of both protocols, for
// tests, examples and tools that have no hardware at hand.
//
// A SimLine carries any number of simulated hand readers and finger readers,
// each at its own address. Host frames of either kind are fed to it byte by
// byte (Session::Feed); the line tells the two frame kinds apart by their
// start bytes, and a reader answers only frames of its own kind addressed to
// it, with the reply frame its protocol prescribes, keeping real state
// (status bits, setup, clock, users, datalog, ...). A SimServer puts a line
// on a pseudo-terminal or on a TCP listener on 127.0.0.1, serving it from a
// thread of its own.
//
// Thread safety: every public operation of SimLine, SimHandReader,
// SimFingerReader and SimServer may be called from any thread; the line's
// state is guarded by one lock, so a test can inspect a reader while a host
// talks to it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "rdraccess/fcs.h"  // KYR_FCS_TYPE of the readers' configurations
#include "rdraccess/native_handle.h"
#include "rdraccess/protocol_codes.h"

namespace Tarnwick::RdrAccess::Sim {

// Faults a line can be told to commit on its next replies.
enum class SimFaultKind : uint8_t {
    Noise,      // `value` bytes of noise (never a start byte, 0x0A or 0x0D) before the reply
    BadCheck,   // the reply's frame check is corrupted
    Silence,    // no reply at all
    CutReply,   // the reply stops after `value` payload bytes (no check follows)
    Garbage,    // instead of the reply, noise without pause for `value` milliseconds
    SlowReply,  // the reply's bytes are sent `value` microseconds apart
    WrongCode,  // the reply carries the response code `value` instead of its own
    AlterByte,  // payload byte `value` is inverted (the check still matches)
    Trickle,    // the reply's bytes are sent `value` milliseconds apart
    LateReply,  // the whole reply is sent `value` milliseconds late
    // The transport sends the first `value` bytes of the reply frame, then
    // closes the line: the TCP connection, or the terminal (a pty served
    // under a link path comes back at once under the same path).
    CloseMidReply,
    // Instead of the reply, the line adaptor restarts: the connection (or
    // the terminal) is closed and the transport serves again at once.
    AdaptorRestart,
    // Instead of the reply, the device goes away for `value` milliseconds:
    // the connection is closed and nothing listens on the port (a pty's link
    // path is removed), then the transport serves again.
    DeviceGone,
    // Finger readers only: a NAK with reason `value` instead of the reply
    // (the reader does not carry the command out). A hand reader answers as usual.
    Nak,
    // Finger readers only: the reply keeps its code and carries no payload.
    EmptyReply,
};

struct SimFault {
    SimFaultKind kind = SimFaultKind::Silence;
    // Number of replies (frames addressed to an existing reader) affected.
    uint32_t count = 1;
    // Meaning depends on the kind (see SimFaultKind).
    uint32_t value = 0;
    // Only frames to this address are affected; -1 for any reader.
    int32_t address = -1;
    // Replies (to the affected addresses) that go out clean before the
    // fault starts: a fault in the middle of a run of commands.
    uint32_t after = 0;
};

// Counters of one line, over its life.
struct SimLineStats {
    uint64_t bytesIn = 0;        // host bytes fed to the line
    uint64_t bytesOut = 0;       // reply bytes produced (noise and garbage included)
    uint64_t frames = 0;         // complete host frames with a good check
    uint64_t answered = 0;       // frames that got a reply
    uint64_t notForUs = 0;       // frames to an address where no reader sits
    uint64_t badCheck = 0;       // host frames whose check did not match
    uint64_t truncated = 0;      // host frames abandoned part way (silence on the line)
    uint64_t unableToComplete = 0;  // replies "unable to complete" (88)
    uint64_t naks = 0;           // finger replies that were a NAK (injected ones included)
    uint64_t malformed = 0;      // finger host frames with a character that is no hex digit
    uint64_t faultsApplied = 0;  // replies altered or withheld by an injected fault
    // Host frames that started while the reply to an earlier frame was still
    // due or being sent: two frames overlapping on the line.
    uint64_t overlaps = 0;
};

// How a hand reader's previous-record command (SEND_PREV_DATALOG) treats its
// read pointer. Either way it answers the record the reader most recently
// sent ("buffer empty" before any record was read).
enum class SimPrevDatalog {
    Keeps,    // the pointer stays: the next SEND_DATALOG answers the record after it
    Rewinds,  // the pointer moves back one record: the next SEND_DATALOG answers it again
};

// How a simulated hand reader is built.
struct SimReaderConfig {
    uint8_t address = 0;
    KYR_FAMILY family = KYR_FAMILY_KESTREL;
    KYR_FCS_TYPE fcs = KYR_CRC;
    uint16_t userCapacity = 512;
    uint16_t datalogCapacity = 5000;
    uint8_t model = 0;
    uint32_t serialNumber = 100001;
    // The reader's 14-byte configuration text; the number after its first
    // "." is the firmware version a host derives from it.
    std::string configText = "HKS.0212";
    std::string promName = "SIMULATED READER";
    std::string promDate = "Jan 01 2024 12:00";
    uint16_t oemCode = 1;
    SimPrevDatalog prevDatalog = SimPrevDatalog::Keeps;
};

// One stored user: the 16-byte user record followed by the 61 bytes of
// extended user data, as the reader holds them.
using SimUserImage = std::array<uint8_t, 77>;
using SimId = std::array<uint8_t, 5>;

class SimLine;

// Events a host wants a simulated reader to produce, as if they happened at
// the reader: each logs its datalog record at the reader's clock (so the
// status shows dlog_rdy), and the door and tamper events also move the
// monitored inputs the status reports.
enum class SimEventKind : uint8_t {
    Verified,         // an enrolled user verified: "identity verified" with the user's ID
    Denied,           // an enrolled user's hand was refused: "access denied" with the ID
    Unknown,          // an ID that is not enrolled was entered: "identity unknown" with it
    TimeZone,         // an enrolled user outside the time zone: "access refused (time zone)"
    Duress,           // an enrolled user entered the duress code: "duress alarm" with the ID
    DoorForced,       // "door forced open"; the door input becomes active
    DoorOpenTooLong,  // "door open too long"; the door input is active
    DoorClosed,       // the door input goes inactive again (no record)
    Tamper,           // "tamper activated"; the tamper input becomes active
    RequestToExit,    // "request to exit"
};

struct SimEvent {
    SimEventKind kind = SimEventKind::Verified;
    // The user of Verified, Denied, Unknown, TimeZone and Duress (packed
    // digits, as a KYR_ID holds them).
    SimId id{};
    // Verified: the time-and-attendance code entered with the punch (a
    // KYR_DATALOG_DATA_TYPE value: 1 in, 3 out, ...); 0 for none.
    uint8_t taCode = 0;
};

// The event's name in an events file ("verified", "door-forced", ...).
const char* SimEventName(SimEventKind kind) noexcept;

// A reply as a reader builds it, before framing and faults.
struct SimReply {
    uint8_t code = 0;
    std::vector<uint8_t> payload;
};

// What the line knows of every simulated reader, whatever its family: the
// frame kind it speaks and its frame check. Readers are owned by their line;
// a reference stays valid as long as the line lives.
class SimReaderBase {
public:
    virtual ~SimReaderBase() = default;
    SimReaderBase(const SimReaderBase&) = delete;
    SimReaderBase& operator=(const SimReaderBase&) = delete;

    virtual uint8_t GetAddress() const = 0;
    virtual KYR_FAMILY GetFamily() const = 0;
    // Frames this reader answered, per command code, and in all.
    virtual uint64_t GetCommandCount(uint8_t code) const = 0;
    virtual uint64_t GetTotalCommandCount() const = 0;

    // True for a reader that speaks finger frames (ASCII hex, fragments).
    bool SpeaksFingerFrames() const noexcept { return m_finger; }
    KYR_FCS_TYPE GetFcsType() const noexcept { return m_fcs; }

protected:
    SimReaderBase(bool finger, KYR_FCS_TYPE fcs) noexcept : m_finger(finger), m_fcs(fcs) {}

private:
    const bool m_finger;
    const KYR_FCS_TYPE m_fcs;
};

// A simulated hand reader.
class SimHandReader : public SimReaderBase {
public:
    uint8_t GetAddress() const override;
    KYR_FAMILY GetFamily() const override;

    // The three status bytes as the reader would answer now.
    std::array<uint8_t, 3> GetStatusBytes() const;
    // Monitor inputs a test can drive (tamper, door, request-to-exit, aux
    // inputs): the bits of the monitor byte that the reader does not drive.
    void SetMonitorInputs(uint8_t bits);

    // The stored setup and extended setup payloads (128 bytes each).
    std::vector<uint8_t> GetSetupBytes() const;
    std::vector<uint8_t> GetExtSetupBytes() const;
    std::vector<uint8_t> GetTimeZoneBytes() const;
    std::vector<uint8_t> GetBellScheduleBytes() const;
    std::vector<uint8_t> GetFkeyBytes() const;
    // Second, minute, hour, day, month, year of the reader's clock now.
    std::array<uint8_t, 6> GetClock() const;
    void SetClock(const std::array<uint8_t, 6>& secMinHourDayMonYear);

    // Users in database order.
    size_t GetUserCount() const;
    std::vector<SimUserImage> GetUsers() const;
    std::optional<SimUserImage> FindUser(const SimId& id) const;
    // Stores a user directly (no datalog entry); false when the database is full.
    bool AddUser(const SimUserImage& image);
    // The last record written to a smart card, if any.
    std::optional<std::vector<uint8_t>> GetSmartcardRecord() const;

    // Datalog: every entry (18 bytes each) and how many wait to be read.
    std::vector<std::array<uint8_t, 18>> GetDatalog() const;
    size_t GetUnreadDatalogCount() const;
    // How the previous-record command treats the read pointer from now on.
    void SetPrevDatalogMode(SimPrevDatalog mode);
    SimPrevDatalog GetPrevDatalogMode() const;
    // Appends an entry as the reader would log an event.
    void LogEvent(uint8_t format, const SimId& raw1, const std::array<uint8_t, 5>& raw2);
    // Produces `event` (see SimEventKind). Verified, Denied, TimeZone and
    // Duress need `event.id` enrolled, Unknown needs it not enrolled: false,
    // with nothing logged, otherwise.
    bool InjectEvent(const SimEvent& event);
    // A verification of an enrolled user picked at random: that user's ID,
    // or empty (nothing logged) when nobody is enrolled.
    std::optional<SimId> PunchRandomUser();
    // Enrols `count` made-up users with the IDs firstId, firstId + 1, ...
    // (authority none, time zone 0 "always", a template of their own),
    // replacing users with the same IDs. Returns how many fit.
    size_t EnrollUsers(uint32_t count, uint32_t firstId = 1);

    // The hand a verification or enrolment reads next (9 template bytes).
    // Without one, a verification presents the template of the user asked for.
    void PresentHand(const std::array<uint8_t, 9>& tmpl);
    // The data of the next scan, reported by the status with scan data.
    void SetScanData(uint8_t bits, std::span<const uint8_t> bytes);
    void SetInternalErrorLog(std::span<const uint8_t> bytes);
    void SetCalibration(uint16_t exposure, int16_t row, int16_t col);

    // Messages and outputs the host sent.
    std::vector<uint8_t> GetDisplayMessage() const;
    std::vector<std::vector<uint8_t>> GetUserMessages(const SimId& id) const;
    size_t GetUserMessageCount() const;
    std::vector<uint8_t> GetPrinterOutput() const;
    std::optional<SimId> GetLastKeypadOutput() const;
    // Last beep (length, count) and coded message (code, time), if any.
    std::optional<std::array<uint8_t, 2>> GetLastBeep() const;
    std::optional<std::array<uint8_t, 2>> GetLastCodedMessage() const;

    // Frames this reader answered, per command code (the code as in the
    // command table, bit 7 of a long frame removed).
    uint64_t GetCommandCount(uint8_t code) const override;
    uint64_t GetTotalCommandCount() const override;

    ~SimHandReader() override;

private:
    friend class SimLine;
    struct State;
    struct Call;  // one command and its handlers (sim/sim_hand_reader.cpp)
    SimHandReader(SimLine& line, const SimReaderConfig& config);
    // Runs one command under the line's lock and returns the reply.
    SimReply Handle(uint8_t code, const std::vector<uint8_t>& payload);

    SimLine& m_line;
    std::unique_ptr<State> m_state;
};

// A finger host frame and the reply to it, as the line and the finger reader
// exchange them (defined in sim/sim_internal.h).
struct SimFingerRequest;
struct SimFingerReply;

// How a simulated finger reader is built.
struct SimFingerReaderConfig {
    uint8_t address = 1;  // 0 to 32
    KYR_FCS_TYPE fcs = KYR_CRC;
    // The firmware text of the reader information; its leading "major.minor"
    // is the flash version a host derives from it (above 20 here, so a host
    // uses the smaller fragments).
    std::string promDate = "01.05 2024-01-01";
    std::string modelName = "SIMULATED FINGER";
    uint8_t model = 0;
    uint32_t serialNumber = 200001;
    uint16_t userCapacity = 3000;
    uint8_t maxTemplatesPerUser = 2;
    uint16_t templateSize = 384;
    std::array<uint8_t, 6> macAddress{0x02, 0x00, 0x5E, 0x10, 0x00, 0x01};
    std::string sensorVersion = "SENSOR 1.0";
    std::string bootLoaderVersion = "BOOT 1.0";
    uint8_t language = 1;          // English
    uint8_t accessOutputType = 2;  // card-format output
    // Card formats the reader stores; one more new number is refused with the
    // database-full NAK.
    uint16_t cardFormatCapacity = 16;

    // Faults of a misbehaving reader, for tests of hosts (all off by default):
    // a get by identifier of a stored user answers with the record of the
    // next user stored (when there is another);
    bool answersForAnotherUser = false;
    // the request for fragment `breakOffFragment` (2 or more) of every user
    // reply is refused with a NAK of `breakOffReason`, ending the reply;
    uint8_t breakOffFragment = 0;
    uint8_t breakOffReason = 0;
    // the first `putNakTimes` puts of a user are refused at their fragment
    // `putNakFragment` (1 or more) with a NAK of `putNakReason`, as a reader
    // does when another host's command came between the fragments;
    uint8_t putNakFragment = 0;
    uint8_t putNakReason = 0;
    uint32_t putNakTimes = 0;
    // the command code that NAK names: 0 for the put's own, another code as
    // a reader answers when another host's exchange took the put's place;
    uint8_t putNakCommand = 0;
    // every reply goes out this many milliseconds late.
    uint32_t replyDelayMs = 0;
};

// The smart-card keys a simulated finger reader loads.
enum class SimKeyKind : uint8_t { IClass, DESFire, Mifare };

// One user of a simulated finger reader as it stores it: its sequence
// number, the 46-byte header (identifier first, then flags, threshold,
// authority, time zone and the two dates) and the two 800-byte templates.
struct SimFingerUserImage {
    uint16_t seqNum = 0;
    std::array<uint8_t, 46> header{};
    std::array<uint8_t, 1600> templates{};
    // Stored or enrolled since the last clear of the user-modified status.
    bool modified = false;
};

// A simulated finger reader. Its commands are answered by the handlers in
// sim/sim_finger_reader.cpp, one per command code.
class SimFingerReader : public SimReaderBase {
public:
    // Bits of status byte 0.
    static constexpr uint8_t kColdBoot = 0x01;
    static constexpr uint8_t kHostLocked = 0x02;  // idle mode: the host holds the reader
    static constexpr uint8_t kTamper = 0x04;
    static constexpr uint8_t kDatabaseFull = 0x08;
    static constexpr uint8_t kDatabaseEmpty = 0x10;
    static constexpr uint8_t kUserModified = 0x20;
    static constexpr uint8_t kDuress = 0x40;
    static constexpr uint8_t kSetupsModified = 0x80;

    uint8_t GetAddress() const override;
    KYR_FAMILY GetFamily() const override;
    uint64_t GetCommandCount(uint8_t code) const override;
    uint64_t GetTotalCommandCount() const override;

    // The three status bytes as the reader would answer now.
    std::array<uint8_t, 3> GetStatusBytes() const;
    // Raises conditions of status byte 0 (tamper, duress, ...) as the reader
    // would on an event; the database bits follow the user database and are
    // not raised here. Status-clear commands take them down again.
    void RaiseStatus(uint8_t bits);

    // The firmware text of the reader information (at most 20 characters kept).
    std::string GetPromDate() const;
    void SetPromDate(const std::string& text);

    // Second, minute, hour, day, month, year of the reader's clock now.
    std::array<uint8_t, 6> GetClock() const;
    void SetClock(const std::array<uint8_t, 6>& secMinHourDayMonYear);

    // Last beeper command (duration, count) and LED command (operation, flash
    // rate, seconds), if any.
    std::optional<std::array<uint8_t, 2>> GetLastBeep() const;
    std::optional<std::array<uint8_t, 3>> GetLastLed() const;
    // Idle mode: on since the last set-idle command until a resume; the
    // seconds that command asked for.
    bool IsIdle() const;
    uint16_t GetIdleSeconds() const;
    // The payload of the last test message (echoed back to the host).
    std::vector<uint8_t> GetLastTestMessage() const;
    // The command and reason of the last NAK this reader sent (0, 0 for none).
    std::array<uint8_t, 2> GetLastNak() const;

    // Card formats: the 194-byte payload stored under a number, and the
    // numbers stored, in order.
    std::optional<std::vector<uint8_t>> GetCardFormat(uint16_t number) const;
    std::vector<uint16_t> GetCardFormatNumbers() const;
    // Keys are never read back, by the host or here: a test can only ask
    // whether the key payload it sent (designator first) is the one loaded
    // under that designator.
    bool HasKey(SimKeyKind kind, std::span<const uint8_t> payload) const;
    // The last auto-update setting (enable, card count, day count as sent).
    std::optional<std::array<uint8_t, 5>> GetAutoUpdates() const;
    // The time-out of the last MAD scan, as the reader read it (low byte first).
    std::optional<uint16_t> GetLastMadScanTimeout() const;
    // The MIFARE application directory sector (97 bytes) the reader holds;
    // a new reader holds a fixed pattern.
    std::vector<uint8_t> GetMad() const;

    // The user database: users in sequence-number order; the capacity (a
    // put of a new user beyond it is refused with the database-full NAK).
    size_t GetUserCount() const;
    std::vector<SimFingerUserImage> GetUsers() const;
    std::optional<SimFingerUserImage> FindUser(const std::string& id) const;
    void SetUserCapacity(uint16_t capacity);
    // The template enrolment produces for `id` and finger 0 or 1: it depends
    // on the identifier alone.
    static std::array<uint8_t, 800> EnrolTemplate(const std::string& id, int finger);
    // The stored setup (256 bytes as the host would read it).
    std::vector<uint8_t> GetSetupBytes() const;

    ~SimFingerReader() override;

private:
    friend class SimLine;
    struct State;
    SimFingerReader(SimLine& line, const SimFingerReaderConfig& config);
    // Runs one host frame under the line's lock and returns the reply.
    SimFingerReply Handle(const SimFingerRequest& request);
    // The NAK this reader sends when it refuses `request` for `reason`.
    SimFingerReply Nak(const SimFingerRequest& request, uint8_t reason);
    // How late every reply goes out (under the line's lock).
    uint32_t ReplyDelayMs() const;

    SimLine& m_line;
    std::unique_ptr<State> m_state;
};

// What a transport must put on the line for one reply.
struct SimReplyPlan {
    std::vector<uint8_t> bytes;   // everything to send, in order
    uint32_t perByteDelayUs = 0;  // extra pause before each byte (slow reply)
    uint32_t garbageMs = 0;       // after `bytes`, noise without pause for this long
    // On a paced line: the host frame's own wire time ends here; the reply
    // does not start before it.
    std::chrono::steady_clock::time_point notBefore{};
    uint32_t delayMs = 0;  // the reply starts this much later (late reply)
    // After `bytes`, the transport closes the line; it serves again after
    // `awayMs` (0: at once).
    bool dropLine = false;
    uint32_t awayMs = 0;
};

// A simulated multi-drop line.
class SimLine {
public:
    SimLine();
    ~SimLine();
    SimLine(const SimLine&) = delete;
    SimLine& operator=(const SimLine&) = delete;

    // Adds a hand reader; throws std::invalid_argument when the address is
    // taken or is 170 (broadcast) or 255 (host).
    SimHandReader& AddReader(const SimReaderConfig& config);
    // Adds a finger reader; throws std::invalid_argument when the address is
    // taken or above 32.
    SimFingerReader& AddFingerReader(const SimFingerReaderConfig& config);
    // The hand reader (or finger reader) at `address` now, or null.
    SimHandReader* FindReader(uint8_t address);
    SimFingerReader* FindFingerReader(uint8_t address);
    // Readers of both families.
    size_t GetReaderCount() const;

    void InjectFault(const SimFault& fault);
    void ClearFaults();
    size_t GetPendingFaultCount() const;

    // Line rate in bit/s (10 bits per byte) that transports pace bytes at,
    // in both directions; 0 (the default) sends as fast as the transport can.
    void SetLineRate(uint32_t bitsPerSecond);
    uint32_t GetLineRate() const;
    // Microseconds of line silence after which a partly received host frame
    // is abandoned (default 200000).
    void SetFrameGapUs(uint32_t us);
    uint32_t GetFrameGapUs() const;

    SimLineStats GetStats() const;

    // Fills `out` with line noise (any byte but the start byte 0x0A).
    void NoiseBytes(std::span<uint8_t> out);

    // One host connection's view of the line: the frame parser. A transport
    // makes one per connection; tests may drive one directly.
    class Session {
    public:
        using Emit = std::function<void(SimReplyPlan&&)>;
        explicit Session(SimLine& line);
        // Parses host bytes; every reply due is handed to `emit` at once, in
        // order. `lineBusy` tells that these bytes arrived while a reply was
        // being sent (a start of frame among them is an overlap). `arrived`,
        // when known (a receive time stamp of the transport), is when these
        // bytes were handed to the link: a frame starting among them is
        // timed from then rather than from when this thread got to them.
        void Feed(const uint8_t* data, size_t n, const Emit& emit, bool lineBusy = false,
                  std::chrono::steady_clock::time_point arrived = {});
        // The line has been silent for the frame gap: a partial frame is dropped.
        void Idle();
        bool InFrame() const noexcept;

        ~Session();
        Session(const Session&) = delete;
        Session& operator=(const Session&) = delete;

    private:
        // The two frame kinds' parsers and the frame in progress.
        struct Impl;
        std::unique_ptr<Impl> m_impl;
    };

    // Feeds host bytes through a fresh session and returns every reply byte
    // (faults included; a garbage fault yields `value` noise bytes). For
    // tests of the simulator itself.
    std::vector<uint8_t> Process(std::span<const uint8_t> hostBytes);

    // Largest host payload the line accepts (the host's output buffer less
    // the framing bytes of a long frame).
    static constexpr uint32_t kMaxHostPayload = 8400 - 9;
    // Largest length field of a finger host frame (the host's 4200-byte build
    // buffer less the header, length and CRC bytes).
    static constexpr uint32_t kMaxFingerLength = 4200 - 7 - 2 - 2;

private:
    friend class SimHandReader;
    friend class SimFingerReader;
    friend class Session;
    void Add(std::unique_ptr<SimReaderBase> reader, uint8_t address);
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// An event of a script: `atMs` milliseconds after the script starts, at the
// reader at `address`.
struct SimTimedEvent {
    uint32_t atMs = 0;
    uint8_t address = 1;
    SimEvent event;
};

// Parses an events file, one event a line:
//
//     SECONDS ADDRESS EVENT [ID] [CODE]
//
// SECONDS after the start (decimals allowed, up to 86400), the reader's
// ADDRESS, an EVENT name of SimEventName, the user's ID (1 to 10 digits) for
// the events of a user, and for "verified" an optional time-and-attendance
// CODE: "in", "out" or a number 0 to 255. Blank lines and text after '#'
// are ignored; lines need not be in time order. A bad line throws
// std::invalid_argument naming the line and the reason.
std::vector<SimTimedEvent> ParseSimEvents(const std::string& text);
// Seconds as an events file writes them ("2", "0.25"; at most three
// decimals, at most 86400) in milliseconds; false for any other text.
bool ParseSimSeconds(const std::string& text, uint32_t& ms) noexcept;

// Plays events on a line from a thread of its own: a script at its times,
// counted from construction, and, with `punchEveryMs` above 0, a
// verification of a random enrolled user on every reader of the line every
// `punchEveryMs` milliseconds (readers without users are passed over).
class SimEventPlayer {
public:
    SimEventPlayer(SimLine& line, std::vector<SimTimedEvent> script, uint32_t punchEveryMs = 0);
    ~SimEventPlayer();
    SimEventPlayer(const SimEventPlayer&) = delete;
    SimEventPlayer& operator=(const SimEventPlayer&) = delete;

    // Ends the thread. Idempotent.
    void Stop();
    // Events produced so far (punches included).
    uint64_t GetPlayedCount() const noexcept { return m_played.load(); }
    // Script events that could not be produced: no reader at the address, or
    // a user event whose user is not (or, for Unknown, is) enrolled.
    uint64_t GetRefusedCount() const noexcept { return m_refused.load(); }
    // Every script event has had its turn.
    bool ScriptDone() const noexcept { return m_scriptDone.load(); }

private:
    void Run();

    SimLine& m_line;
    std::vector<SimTimedEvent> m_script;
    uint32_t m_punchEveryMs;
    std::atomic<uint64_t> m_played{0};
    std::atomic<uint64_t> m_refused{0};
    std::atomic<bool> m_scriptDone{false};
    struct Control;
    std::unique_ptr<Control> m_control;
};

// A line served on a transport by a thread of its own, or many lines on TCP
// ports served by one thread.
class SimServer {
public:
    // Opens a pseudo-terminal; a host opens SlavePath() as a serial port.
    // Returns null and sets `error` when the pty cannot be made.
    static std::unique_ptr<SimServer> OpenPty(SimLine& line, std::string* error = nullptr);
    // The same, reached through a symbolic link at `linkPath` (which
    // SlavePath() returns), as a device name that stays when the device is
    // unplugged and plugged in again: a line dropped by a fault is served on
    // a new terminal and the link points at it.
    static std::unique_ptr<SimServer> OpenPtyLink(SimLine& line, const std::string& linkPath,
                                                  std::string* error = nullptr);
    // An in-process pair: a connected socket pair whose one end the server
    // serves; the other end is handed to the host in *hostFd. The caller owns
    // it: wrapped in CKyrComHandle(TCP, fd, KYR_HANDLE_OWNED) the channel
    // (and the network it is handed to) closes it when disposed; otherwise
    // the caller closes it once the channel is disposed.
    static std::unique_ptr<SimServer> OpenPair(SimLine& line, KyrNativeHandle* hostFd,
                                               std::string* error = nullptr);
    // Listens on 127.0.0.1:`port` (0 picks a free port; see Port()). Every
    // accepted connection is served in turn as a host of the line.
    static std::unique_ptr<SimServer> ListenTcp(SimLine& line, uint16_t port,
                                                std::string* error = nullptr);
    // Many lines from one thread: lines[i] listens on 127.0.0.1:firstPort + i
    // (firstPort 0: every line on a free port of its own; see Ports()). One
    // poll loop serves every listener and every accepted connection, each as
    // ListenTcp serves its line. Null, with `error` naming the port, when a
    // port cannot be had.
    static std::unique_ptr<SimServer> ListenTcpPorts(std::span<SimLine* const> lines, uint16_t firstPort,
                                                     std::string* error = nullptr);

    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Stops the serving thread and closes the descriptors. Idempotent.
    void Stop();

    const std::string& SlavePath() const noexcept { return m_path; }
    // The TCP port (the first one of a server of many lines).
    uint16_t Port() const noexcept { return m_port; }
    // A server of many lines: the port of each line, in order.
    const std::vector<uint16_t>& Ports() const noexcept { return m_ports; }
    // Number of TCP connections accepted so far (on every port).
    uint64_t GetConnectionCount() const noexcept;

    static constexpr uint16_t kDefaultPort = 3001;

private:
    struct Impl;
    SimServer();
    std::unique_ptr<Impl> m_impl;
    std::string m_path;
    uint16_t m_port = 0;
    std::vector<uint16_t> m_ports;
    std::atomic<uint64_t> m_connections{0};
};

}  // namespace Tarnwick::RdrAccess::Sim
