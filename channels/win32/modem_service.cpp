// The telephony layer behind the modem channel on Windows: AT-command
// modems on COM ports, with the same dialogue as on the other platforms
// (reset, dial, result codes, carrier watch, hang-up).
//
// A line's port is opened for overlapped I/O, as the serial channel opens
// it, because the channel of a connected call transfers on a duplicate of
// the same handle. The layer's own reads return at once with what the port
// holds (ReadIntervalTimeout MAXDWORD, no total time-out); the message
// thread looks at the lines that are in command mode every kReadTickMs and
// is woken at once by every operation. Carrier loss comes from "NO CARRIER"
// in the data (seen by the channel) and, where the port has the modem
// lines, from GetCommModemStatus (RLSD).
#include "channels/modem_service.h"

#include <windows.h>
// windows.h names GetMessageA this way; the layer has a GetMessage of its own.
#undef GetMessage

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "channels/clock.h"

namespace Tarnwick::RdrAccess::modem_service {

namespace {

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
// How often the message thread reads the lines in command mode.
constexpr int64_t kReadTickMs = 10;
// Longest identification kept.
constexpr size_t kMaxIdent = 64;
// Discovery and reset talk to the modem at this rate (modems follow the
// rate of the AT they receive).
constexpr uint32_t kProbeRate = 9600;
// How long the LF after the CR of "CONNECT" is waited for.
constexpr int64_t kLfWaitMs = 100;

enum class Phase { None, Dialing, Online, Lost, Ended, Dropping };
enum class Step { None, Abort, DtrLow, GuardBefore, GuardAfter, Ath };

struct Line {
    uint32_t id = 0;
    HANDLE port = INVALID_HANDLE_VALUE;
    // The port's time-outs are the layer's (reads return at once); false
    // once the channel of a call has had the handle.
    bool ownTimeouts = false;
    std::string device;
    int32_t slot = -1;
    bool modemLines = false;
    bool dead = false;  // the device hung up or failed: no longer read
    uint32_t call = 0;
    Phase phase = Phase::None;
    std::string text;  // the result line being received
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

struct Service {
    std::mutex mutex;
    std::map<uint32_t, Line> lines;
    std::deque<KYR_LINE_MESSAGE> queue;
    HANDLE wake = nullptr;  // auto-reset: the message thread has work
    // The message thread's wait and its reads: CloseLine waits for the end
    // of the round so that the port is free again when it returns.
    bool polling = false;
    uint64_t pollRounds = 0;
    std::thread::id pumpThread;
    std::condition_variable pollEnded;
};

Service& S() {
    static Service s;
    return s;
}

std::atomic<uint32_t> g_nextId{0};
std::atomic<uint32_t> g_guardMs{1000};

int32_t WinResult(DWORD err) noexcept {
    return err != 0 ? -static_cast<int32_t>(err) : KYR_MODEM_NO_DEVICE;
}

void Wake(Service& s) {
    if (s.wake != nullptr) ::SetEvent(s.wake);
}

void Post(Service& s, const Line& line, uint32_t id, uint32_t device, uint32_t p1, int32_t p2) {
    KYR_LINE_MESSAGE m;
    m.hDevice = device;
    m.dwMessageID = id;
    m.dwCallbackInstance = line.slot;
    m.dwParam1 = p1;
    m.dwParam2 = p2;
    s.queue.push_back(m);
}

// One overlapped transfer on `port`, waited for up to `boundMs`; an
// unfinished one is cancelled and its end awaited. The bytes moved, or a
// negative result.
int64_t Transfer(HANDLE port, bool write, void* data, DWORD len, DWORD boundMs) {
    OVERLAPPED ov{};
    ov.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (ov.hEvent == nullptr) return WinResult(::GetLastError());
    DWORD done = 0;
    const BOOL ok = write ? ::WriteFile(port, data, len, &done, &ov) : ::ReadFile(port, data, len, &done, &ov);
    int64_t result = done;
    if (!ok) {
        const DWORD err = ::GetLastError();
        if (err != ERROR_IO_PENDING) {
            result = WinResult(err);
        } else {
            if (::WaitForSingleObject(ov.hEvent, boundMs) != WAIT_OBJECT_0) ::CancelIoEx(port, &ov);
            if (::GetOverlappedResult(port, &ov, &done, TRUE)) {
                result = done;
            } else {
                const DWORD e = ::GetLastError();
                result = e == ERROR_OPERATION_ABORTED ? 0 : WinResult(e);
            }
        }
    }
    ::CloseHandle(ov.hEvent);
    return result;
}

// The layer's time-outs on the port: reads return at once with what has
// arrived, a write of a command is bounded.
bool OwnTimeouts(HANDLE port) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = MAXDWORD;
    t.WriteTotalTimeoutConstant = kWriteMs;
    return ::SetCommTimeouts(port, &t) != 0;
}

// Writes all of `text` within kWriteMs. 0 or a negative result.
int32_t WriteText(HANDLE port, const std::string& text) {
    const int64_t deadline = clock::NowMs() + kWriteMs;
    size_t done = 0;
    while (done < text.size()) {
        const int64_t left = deadline - clock::NowMs();
        if (left <= 0) return WinResult(ERROR_TIMEOUT);
        std::string chunk = text.substr(done);
        const int64_t n = Transfer(port, true, chunk.data(), static_cast<DWORD>(chunk.size()),
                                   static_cast<DWORD>(left));
        if (n < 0) return static_cast<int32_t>(n);
        done += static_cast<size_t>(n);
    }
    return KYR_MODEM_OK;
}

// Reads what the port holds, up to `len` bytes, without waiting. The count,
// or a negative result when the port has failed.
int64_t ReadNow(HANDLE port, uint8_t* data, DWORD len) { return Transfer(port, false, data, len, 1000); }

// Whether the carrier-detect line (RLSD) is up.
bool CarrierDetect(HANDLE port) {
    DWORD status = 0;
    return ::GetCommModemStatus(port, &status) != 0 && (status & MS_RLSD_ON) != 0;
}

bool SetDtr(HANDLE port, bool on) { return ::EscapeCommFunction(port, on ? SETDTR : CLRDTR) != 0; }

std::string Trim(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

bool StartsWith(const std::string& s, const char* prefix) {
    return s.rfind(prefix, 0) == 0;
}

// The reason a call ended for a final result code of a dial, or 0 when the
// line is not one.
int32_t CallEndReason(const std::string& r) {
    if (r == "NO CARRIER") return KYR_MODEM_NO_CARRIER;
    if (r == "NO ANSWER") return KYR_MODEM_NO_ANSWER;
    if (r == "NO DIALTONE" || r == "NO DIAL TONE") return KYR_MODEM_NO_DIALTONE;
    if (r == "ERROR") return KYR_MODEM_ERROR_REPLY;
    return 0;
}

bool IsFinal(const std::string& r) {
    return r == "OK" || StartsWith(r, "CONNECT") || r == "BUSY" || CallEndReason(r) != 0;
}

// Adds one received byte to `text`; true when it completed a non-empty line
// (then in `out`, trimmed).
bool AddByte(std::string& text, uint8_t b, std::string& out) {
    if (b == '\r' || b == '\n') {
        out = Trim(text);
        text.clear();
        return !out.empty();
    }
    if (text.size() < kMaxResultLine) text.push_back(static_cast<char>(b));
    return false;
}

// Sends `command` and reads lines until a final result code or `boundMs`.
// The echo of the command is skipped; the other lines before the result go
// to `info`. Returns the final result code, or "" on time-out or failure.
std::string Command(HANDLE port, const std::string& command, uint32_t boundMs,
                    std::vector<std::string>* info = nullptr) {
    if (WriteText(port, command + "\r") != KYR_MODEM_OK) return {};
    const int64_t deadline = clock::NowMs() + boundMs;
    std::string text;
    std::string line;
    for (int guard = 0; guard < 100000; ++guard) {
        if (clock::NowMs() >= deadline) return {};
        uint8_t buf[64];
        const int64_t n = ReadNow(port, buf, sizeof buf);
        if (n < 0) return {};  // the port has failed
        if (n == 0) {
            ::Sleep(static_cast<DWORD>(kReadTickMs));
            continue;
        }
        for (int64_t i = 0; i < n; ++i) {
            if (!AddByte(text, buf[i], line)) continue;
            if (IsFinal(line)) return line;
            bool echo = line.size() == command.size();
            for (size_t k = 0; echo && k < line.size(); ++k) {
                echo = std::toupper(static_cast<unsigned char>(line[k])) ==
                       std::toupper(static_cast<unsigned char>(command[k]));
            }
            if (!echo && info != nullptr && info->size() < 16) info->push_back(line);
        }
    }
    return {};
}

void CloseDevice(HANDLE port) {
    if (port != INVALID_HANDLE_VALUE) ::CloseHandle(port);
}

// Opens and configures a COM port ("COM3", or a path that begins with
// "\\.\"). 0 and the handle, or a negative result. The port is opened
// without sharing: nothing else uses it while the line is open.
int32_t OpenDevice(const std::string& device, uint32_t rate, HANDLE& out, bool& modemLines) {
    out = INVALID_HANDLE_VALUE;
    if (device.empty()) return KYR_MODEM_NO_DEVICE;
    const std::string path = device.rfind("\\\\.\\", 0) == 0 ? device : "\\\\.\\" + device;
    HANDLE port = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) return WinResult(::GetLastError());
    if (::GetFileType(port) != FILE_TYPE_CHAR) {
        ::CloseHandle(port);
        return KYR_MODEM_NO_DEVICE;
    }
    DWORD status = 0;
    modemLines = ::GetCommModemStatus(port, &status) != 0;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    if (!::GetCommState(port, &dcb)) {
        const DWORD err = ::GetLastError();
        ::CloseHandle(port);
        return WinResult(err);
    }
    dcb.BaudRate = rate;
    dcb.fBinary = TRUE;
    dcb.fParity = FALSE;
    dcb.ByteSize = 8;
    dcb.Parity = NOPARITY;
    dcb.StopBits = ONESTOPBIT;
    dcb.fOutX = FALSE;
    dcb.fInX = FALSE;
    dcb.fOutxDsrFlow = FALSE;
    dcb.fDsrSensitivity = FALSE;
    // Hardware flow control where the port has the modem lines; DTR up
    // (a modem hangs up when it drops).
    dcb.fOutxCtsFlow = modemLines ? TRUE : FALSE;
    dcb.fRtsControl = modemLines ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
    dcb.fDtrControl = DTR_CONTROL_ENABLE;
    if (!::SetCommState(port, &dcb) || !OwnTimeouts(port)) {
        const DWORD err = ::GetLastError();
        ::CloseHandle(port);
        return WinResult(err);
    }
    ::PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR);
    out = port;
    return KYR_MODEM_OK;
}

// Ends the hang-up of `line` with `result`: the reply to the hang-up request,
// then the idle call state.
void FinishDrop(Service& s, Line& line, int32_t result) {
    if (line.dtrDropped) {
        SetDtr(line.port, true);
        line.dtrDropped = false;
    }
    Post(s, line, KYR_LINE_REPLY, line.call, line.dropRequest, result);
    Post(s, line, KYR_LINE_CALLSTATE, line.call, KYR_LINECALLSTATE_IDLE, result);
    line.call = 0;
    line.phase = Phase::None;
    line.step = Step::None;
    line.text.clear();
}

void SetStep(Line& line, Step step, int64_t ms) {
    line.step = step;
    line.stepDeadline = std::min(clock::NowMs() + ms, line.dropDeadline);
}

// Writes a command of the hang-up; a failed write ends the hang-up.
bool DropWrite(Service& s, Line& line, const std::string& text) {
    const int32_t rc = WriteText(line.port, text);
    if (rc != KYR_MODEM_OK) {
        FinishDrop(s, line, rc);
        return false;
    }
    return true;
}

// The silence kept around the escape sequence: a little more than the
// modem's guard time, which is the least it asks for.
uint32_t GuardSilence() noexcept {
    const uint32_t guard = g_guardMs.load();
    return guard + guard / 5 + 10;
}

void StartEscape(Line& line) { SetStep(line, Step::GuardBefore, GuardSilence()); }

// The call ended without a hang-up of ours (the far end or the device).
void Disconnected(Service& s, Line& line, int32_t reason) {
    line.phase = Phase::Lost;
    Post(s, line, KYR_LINE_CALLSTATE, line.call, KYR_LINECALLSTATE_DISCONNECTED, reason);
}

// The call is up: from here on the data belongs to the channel and no
// further byte is read.
void Connected(Service& s, Line& line) {
    line.awaitLf = false;
    line.phase = Phase::Online;
    line.carrierSeen = false;
    line.nextCarrierCheck = clock::NowMs();
    Post(s, line, KYR_LINE_CALLSTATE, line.call, KYR_LINECALLSTATE_CONNECTED, 0);
}

// One complete result line from the modem; `cr` when it ended at a CR.
void OnResult(Service& s, Line& line, const std::string& r, bool cr) {
    if (line.phase == Phase::Dialing) {
        if (StartsWith(r, "CONNECT")) {
            if (cr) {
                line.awaitLf = true;
                line.lfDeadline = clock::NowMs() + kLfWaitMs;
            } else {
                Connected(s, line);
            }
        } else if (r == "BUSY") {
            line.phase = Phase::Ended;
            Post(s, line, KYR_LINE_CALLSTATE, line.call, KYR_LINECALLSTATE_BUSY, KYR_MODEM_BUSY);
        } else if (const int32_t reason = CallEndReason(r); reason != 0) {
            Post(s, line, KYR_LINE_CALLSTATE, line.call, KYR_LINECALLSTATE_IDLE, reason);
            line.call = 0;
            line.phase = Phase::None;
        }
        return;
    }
    if (line.phase != Phase::Dropping) return;
    const bool hungUp = r == "NO CARRIER";
    switch (line.step) {
        case Step::Abort:
        case Step::Ath:
            if (IsFinal(r)) FinishDrop(s, line, KYR_MODEM_OK);
            break;
        case Step::DtrLow:
            if (r == "OK" || hungUp) FinishDrop(s, line, KYR_MODEM_OK);
            break;
        case Step::GuardAfter:
            if (r == "OK") {
                if (DropWrite(s, line, "ATH\r")) SetStep(line, Step::Ath, kCommandMs);
            } else if (hungUp) {
                FinishDrop(s, line, KYR_MODEM_OK);
            }
            break;
        case Step::GuardBefore:
            // Whatever arrives during the guard time is data of the call,
            // except the modem reporting that the call has ended.
            if (hungUp) FinishDrop(s, line, KYR_MODEM_OK);
            break;
        case Step::None:
            break;
    }
}

// The time-outs of one line that are due.
void OnTimers(Service& s, Line& line, int64_t now) {
    if (line.awaitLf && now >= line.lfDeadline) Connected(s, line);
    if (line.phase == Phase::Online && line.modemLines && !line.dead && now >= line.nextCarrierCheck) {
        line.nextCarrierCheck = now + kCarrierCheckMs;
        const bool dcd = CarrierDetect(line.port);
        if (dcd) {
            line.carrierSeen = true;
        } else if (line.carrierSeen) {
            Disconnected(s, line, KYR_MODEM_NO_CARRIER);
        }
    }
    if (line.phase != Phase::Dropping) return;
    if (now >= line.dropDeadline) {
        FinishDrop(s, line, KYR_MODEM_TIMEOUT);
        return;
    }
    if (now < line.stepDeadline) return;
    switch (line.step) {
        case Step::Abort:
            if (DropWrite(s, line, "ATH\r")) SetStep(line, Step::Ath, kCommandMs);
            break;
        case Step::DtrLow:
            // DTR is not wired to the modem, or the modem ignores it.
            SetDtr(line.port, true);
            line.dtrDropped = false;
            StartEscape(line);
            break;
        case Step::GuardBefore:
            if (DropWrite(s, line, "+++")) SetStep(line, Step::GuardAfter, GuardSilence() + kCommandMs);
            break;
        case Step::GuardAfter:
        case Step::Ath:
            FinishDrop(s, line, KYR_MODEM_NO_RESPONSE);
            break;
        case Step::None:
            break;
    }
}

// The device of `line` hung up or failed.
void OnDeviceGone(Service& s, Line& line) {
    line.dead = true;
    switch (line.phase) {
        case Phase::Online:
            Disconnected(s, line, KYR_MODEM_NO_CARRIER);
            break;
        case Phase::Dialing:
            Post(s, line, KYR_LINE_CALLSTATE, line.call, KYR_LINECALLSTATE_IDLE, KYR_MODEM_NO_CARRIER);
            line.call = 0;
            line.phase = Phase::None;
            break;
        case Phase::Dropping:
            FinishDrop(s, line, KYR_MODEM_NO_RESPONSE);
            break;
        default:
            break;
    }
}

Line* Find(Service& s, uint32_t id) {
    const auto it = s.lines.find(id);
    return it == s.lines.end() ? nullptr : &it->second;
}

}  // namespace

uint32_t NextId() noexcept {
    for (;;) {
        const uint32_t id = g_nextId.fetch_add(1) + 1;
        if (id != 0 && id <= static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return id;
        g_nextId.store(0);
    }
}

void SetGuardTime(uint32_t ms) noexcept { g_guardMs.store(ms); }

void Startup() {
    Service& s = S();
    std::lock_guard lock(s.mutex);
    if (s.wake == nullptr) s.wake = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
}

void Shutdown() {
    Service& s = S();
    std::lock_guard lock(s.mutex);
    for (auto& [id, line] : s.lines) CloseDevice(line.port);
    s.lines.clear();
    s.queue.clear();
    if (s.wake != nullptr) ::CloseHandle(s.wake);
    s.wake = nullptr;
}

int32_t Probe(const std::string& device, uint32_t boundMs, std::string& ident) {
    ident.clear();
    HANDLE port = INVALID_HANDLE_VALUE;
    bool modemLines = false;
    if (const int32_t rc = OpenDevice(device, kProbeRate, port, modemLines); rc != KYR_MODEM_OK) return rc;
    const std::string r = Command(port, "AT", boundMs);
    int32_t result = KYR_MODEM_NO_RESPONSE;
    if (r == "OK") {
        result = KYR_MODEM_OK;
        std::vector<std::string> info;
        if (Command(port, "ATI", boundMs, &info) == "OK" && !info.empty()) {
            // Printable text only, and not too much of it: the name is shown
            // and compared by hosts.
            for (const char c : info.front()) {
                if (ident.size() >= kMaxIdent) break;
                if (c >= 0x20 && c <= 0x7E) ident.push_back(c);
            }
            ident = Trim(ident);
        }
    }
    CloseDevice(port);
    return result;
}

int32_t OpenLine(const std::string& device, uint32_t rate, int32_t slot, uint32_t& lineId) {
    lineId = 0;
    Line line;
    if (const int32_t rc = OpenDevice(device, rate, line.port, line.modemLines); rc != KYR_MODEM_OK) return rc;
    // A known state: defaults, no echo, verbose result codes, DCD following
    // the carrier and DTR drop hanging up (the last two only where the modem
    // knows them).
    std::string r = Command(line.port, "ATZ", kCommandMs);
    if (r == "OK") {
        r = Command(line.port, "ATE0V1&C1&D2", kCommandMs);
        if (r == "ERROR") r = Command(line.port, "ATE0V1", kCommandMs);
    }
    if (r != "OK") {
        CloseDevice(line.port);
        return r == "ERROR" ? KYR_MODEM_ERROR_REPLY : KYR_MODEM_NO_RESPONSE;
    }
    line.ownTimeouts = true;
    line.id = NextId();
    line.device = device;
    line.slot = slot;
    Service& s = S();
    {
        std::lock_guard lock(s.mutex);
        lineId = line.id;
        s.lines.emplace(line.id, std::move(line));
    }
    Wake(s);
    return KYR_MODEM_OK;
}

int32_t CloseLine(uint32_t lineId) {
    Service& s = S();
    std::unique_lock lock(s.mutex);
    Line* line = Find(s, lineId);
    if (line == nullptr) return KYR_MODEM_NO_LINE;
    const HANDLE port = line->port;
    s.lines.erase(lineId);
    // Closed under the lock: the message thread reads a port only under it.
    CloseDevice(port);
    Wake(s);
    // The line is closed only once a round of the message thread that
    // began with it has ended, so the port can be opened again at once.
    // (The message thread itself, in a host's message hook, does not wait
    // for its own round.)
    if (s.polling && s.pumpThread != std::this_thread::get_id()) {
        const uint64_t round = s.pollRounds;
        s.pollEnded.wait_for(lock, std::chrono::milliseconds(kClosePollWaitMs),
                             [&] { return s.pollRounds != round; });
    }
    return KYR_MODEM_OK;
}

int32_t MakeCall(uint32_t lineId, uint32_t call, uint32_t request, const std::string& number) {
    Service& s = S();
    {
        std::lock_guard lock(s.mutex);
        Line* line = Find(s, lineId);
        if (line == nullptr || line->dead) return KYR_MODEM_NO_LINE;
        if (line->call != 0 || line->phase != Phase::None) return KYR_MODEM_LINE_BUSY;
        if (!line->ownTimeouts) line->ownTimeouts = OwnTimeouts(line->port);
        ::PurgeComm(line->port, PURGE_RXCLEAR);
        line->text.clear();
        line->leftover.clear();
        line->awaitLf = false;
        if (const int32_t rc = WriteText(line->port, "ATD" + number + "\r"); rc != KYR_MODEM_OK) return rc;
        line->call = call;
        line->phase = Phase::Dialing;
        Post(s, *line, KYR_LINE_REPLY, call, request, KYR_MODEM_OK);
    }
    Wake(s);
    return static_cast<int32_t>(request);
}

int32_t Drop(uint32_t lineId, uint32_t call, uint32_t request, uint32_t boundMs) {
    Service& s = S();
    {
        std::lock_guard lock(s.mutex);
        Line* line = Find(s, lineId);
        if (line == nullptr) return KYR_MODEM_NO_LINE;
        if (line->call != call || line->phase == Phase::None) {
            // The call has already ended: nothing to hang up.
            Post(s, *line, KYR_LINE_REPLY, call, request, KYR_MODEM_OK);
            Post(s, *line, KYR_LINE_CALLSTATE, call, KYR_LINECALLSTATE_IDLE, KYR_MODEM_OK);
        } else if (line->phase == Phase::Dropping) {
            return KYR_MODEM_LINE_BUSY;
        } else {
            const Phase was = line->phase;
            line->phase = Phase::Dropping;
            line->dropRequest = request;
            line->dropDeadline = clock::NowMs() + boundMs;
            line->text.clear();
            if (line->dead) {
                FinishDrop(s, *line, KYR_MODEM_NO_RESPONSE);
            } else if (was == Phase::Ended) {
                FinishDrop(s, *line, KYR_MODEM_OK);  // busy: the modem is back in command mode
            } else if (was == Phase::Lost) {
                if (DropWrite(s, *line, "ATH\r")) SetStep(*line, Step::Ath, kCommandMs);
            } else if (was == Phase::Dialing) {
                // Any character ends a dial in progress.
                if (DropWrite(s, *line, "\r")) SetStep(*line, Step::Abort, kCommandMs);
            } else if (line->modemLines && SetDtr(line->port, false)) {
                line->dtrDropped = true;
                SetStep(*line, Step::DtrLow, kDtrWaitMs);
            } else {
                StartEscape(*line);
            }
        }
    }
    Wake(s);
    return static_cast<int32_t>(request);
}

int32_t Deallocate(uint32_t lineId, uint32_t call) {
    Service& s = S();
    std::lock_guard lock(s.mutex);
    Line* line = Find(s, lineId);
    if (line == nullptr) return KYR_MODEM_NO_LINE;
    if (line->call == call) {
        if (line->dtrDropped) SetDtr(line->port, true);
        line->dtrDropped = false;
        line->call = 0;
        line->phase = Phase::None;
        line->step = Step::None;
        line->text.clear();
    }
    // The channel's duplicate of the handle has been closed; its time-outs
    // stay on the port until the layer reads it again.
    return KYR_MODEM_OK;
}

int32_t GetCommHandle(uint32_t lineId, uint32_t call, KyrNativeHandle& fd, std::string& leftover) {
    fd = kKyrNoHandle;
    leftover.clear();
    Service& s = S();
    std::lock_guard lock(s.mutex);
    Line* line = Find(s, lineId);
    if (line == nullptr || line->call != call || line->phase != Phase::Online) return KYR_MODEM_NO_LINE;
    HANDLE dup = nullptr;
    const HANDLE self = ::GetCurrentProcess();
    if (!::DuplicateHandle(self, line->port, self, &dup, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return WinResult(::GetLastError());
    // The channel sets the port's time-outs to its own.
    line->ownTimeouts = false;
    fd = reinterpret_cast<KyrNativeHandle>(dup);
    leftover.swap(line->leftover);
    return KYR_MODEM_OK;
}

std::string GetPortName(uint32_t lineId) {
    Service& s = S();
    std::lock_guard lock(s.mutex);
    const Line* line = Find(s, lineId);
    return line == nullptr ? std::string() : line->device;
}

void CarrierLost(uint32_t lineId, uint32_t call) {
    Service& s = S();
    {
        std::lock_guard lock(s.mutex);
        Line* line = Find(s, lineId);
        if (line == nullptr || line->call != call || line->phase != Phase::Online) return;
        Disconnected(s, *line, KYR_MODEM_NO_CARRIER);
    }
    Wake(s);
}

bool Pump(KyrNativeHandle stopFd, int timeoutMs) {
    Service& s = S();
    int64_t wait = timeoutMs < 0 ? std::numeric_limits<int64_t>::max() : timeoutMs;
    HANDLE wake = nullptr;
    {
        std::lock_guard lock(s.mutex);
        if (!s.queue.empty()) wait = 0;
        wake = s.wake;
        const int64_t now = clock::NowMs();
        for (auto& [id, line] : s.lines) {
            if (line.phase == Phase::Online && line.modemLines && !line.dead)
                wait = std::min(wait, line.nextCarrierCheck - now);
            if (line.phase == Phase::Dropping)
                wait = std::min(wait, std::min(line.stepDeadline, line.dropDeadline) - now);
            if (line.awaitLf) wait = std::min(wait, line.lfDeadline - now);
            // A line in command mode is read each tick; a connected call's
            // data is the channel's.
            if (!line.dead && line.phase != Phase::Online) wait = std::min(wait, kReadTickMs);
        }
        s.polling = true;
        s.pumpThread = std::this_thread::get_id();
    }
    const DWORD ms = wait == std::numeric_limits<int64_t>::max()
                         ? INFINITE
                         : static_cast<DWORD>(std::clamp<int64_t>(wait, 0, 60000));
    HANDLE waits[2] = {reinterpret_cast<HANDLE>(stopFd), wake};
    const DWORD w = ::WaitForMultipleObjects(wake != nullptr ? 2 : 1, waits, FALSE, ms);
    if (w == WAIT_OBJECT_0 || w == WAIT_FAILED) {
        {
            std::lock_guard lock(s.mutex);
            s.polling = false;
            ++s.pollRounds;
        }
        s.pollEnded.notify_all();
        return false;
    }

    {
        std::lock_guard lock(s.mutex);
        for (auto& [id, l] : s.lines) {
            Line* line = &l;
            if (line->dead || line->phase == Phase::Online) continue;
            if (!line->ownTimeouts) line->ownTimeouts = OwnTimeouts(line->port);
            // One byte at a time: after "CONNECT" the next byte is the
            // channel's, and it must stay on the line.
            for (int k = 0; k < kMaxReadsPerRound && line->phase != Phase::Online; ++k) {
                uint8_t b = 0;
                const int64_t n = ReadNow(line->port, &b, 1);
                if (n == 0) break;
                if (n < 0) {
                    OnDeviceGone(s, *line);
                    break;
                }
                if (line->awaitLf) {
                    // Only the LF of the result code is the modem's: any other
                    // byte is the first of the call's data.
                    if (b != '\n') line->leftover.push_back(b);
                    Connected(s, *line);
                    break;
                }
                std::string text;
                if (AddByte(line->text, b, text)) OnResult(s, *line, text, b == '\r');
            }
        }
        const int64_t now = clock::NowMs();
        for (auto& [id, line] : s.lines) OnTimers(s, line, now);
        s.polling = false;
        ++s.pollRounds;
    }
    s.pollEnded.notify_all();
    return true;
}

bool GetMessage(KYR_LINE_MESSAGE& msg) {
    Service& s = S();
    std::lock_guard lock(s.mutex);
    if (s.queue.empty()) return false;
    msg = s.queue.front();
    s.queue.pop_front();
    return true;
}

void LibPostMessage(const KYR_LINE_MESSAGE& msg) {
    Service& s = S();
    {
        std::lock_guard lock(s.mutex);
        s.queue.push_back(msg);
    }
    Wake(s);
}

size_t OpenLineCount() {
    Service& s = S();
    std::lock_guard lock(s.mutex);
    return s.lines.size();
}

}  // namespace Tarnwick::RdrAccess::modem_service
