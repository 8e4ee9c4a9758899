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
#include "channels/modem_dialogue.h"

namespace Tarnwick::RdrAccess::modem_service {

namespace {

using namespace modem_dialogue;

// How often the message thread reads the lines in command mode.
constexpr int64_t kReadTickMs = 10;

struct Line : Call {
    uint32_t id = 0;
    HANDLE port = INVALID_HANDLE_VALUE;
    // The port's time-outs are the layer's (reads return at once); false
    // once the channel of a call has had the handle.
    bool ownTimeouts = false;
    std::string device;
};

struct Service {
    std::mutex mutex;
    std::map<uint32_t, Line> lines;
    Queue queue;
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

int32_t WinResult(DWORD err) noexcept {
    return err != 0 ? -static_cast<int32_t>(err) : KYR_MODEM_NO_DEVICE;
}

void Wake(Service& s) {
    if (s.wake != nullptr) ::SetEvent(s.wake);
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

// A COM port as the dialogue sees it; `ownTimeouts` is the line's flag when
// there is a line.
class PortDevice final : public Device {
public:
    explicit PortDevice(HANDLE port, bool* ownTimeouts = nullptr) : m_port(port), m_ownTimeouts(ownTimeouts) {}

    int32_t Write(const std::string& text) override { return WriteText(m_port, text); }
    int64_t Read(uint8_t* data, size_t len, int64_t boundMs) override {
        const int64_t n = ReadNow(m_port, data, static_cast<DWORD>(len));
        if (n == 0) ::Sleep(static_cast<DWORD>(std::clamp<int64_t>(boundMs, 0, kReadTickMs)));
        return n;
    }
    bool SetDtr(bool on) override { return ::EscapeCommFunction(m_port, on ? SETDTR : CLRDTR) != 0; }
    bool CarrierDetect() override {
        DWORD status = 0;
        return ::GetCommModemStatus(m_port, &status) != 0 && (status & MS_RLSD_ON) != 0;
    }
    void FlushInput() override {
        // The channel of an earlier call set its own time-outs on the port.
        if (m_ownTimeouts != nullptr && !*m_ownTimeouts) *m_ownTimeouts = OwnTimeouts(m_port);
        ::PurgeComm(m_port, PURGE_RXCLEAR);
    }

private:
    HANDLE m_port;
    bool* m_ownTimeouts;
};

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

void SetGuardTime(uint32_t ms) noexcept { modem_dialogue::SetGuardTime(ms); }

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
    PortDevice dev(port);
    const int32_t result = Identify(dev, boundMs, ident);
    CloseDevice(port);
    return result;
}

int32_t OpenLine(const std::string& device, uint32_t rate, int32_t slot, uint32_t& lineId) {
    lineId = 0;
    Line line;
    if (const int32_t rc = OpenDevice(device, rate, line.port, line.modemLines); rc != KYR_MODEM_OK) return rc;
    PortDevice dev(line.port);
    if (const int32_t rc = Reset(dev); rc != KYR_MODEM_OK) {
        CloseDevice(line.port);
        return rc;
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
        PortDevice dev(line->port, &line->ownTimeouts);
        if (const int32_t rc = Dial(s.queue, *line, dev, call, request, number); rc != KYR_MODEM_OK) return rc;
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
        PortDevice dev(line->port, &line->ownTimeouts);
        if (const int32_t rc = Hangup(s.queue, *line, dev, call, request, boundMs); rc != KYR_MODEM_OK) return rc;
    }
    Wake(s);
    return static_cast<int32_t>(request);
}

int32_t Deallocate(uint32_t lineId, uint32_t call) {
    Service& s = S();
    std::lock_guard lock(s.mutex);
    Line* line = Find(s, lineId);
    if (line == nullptr) return KYR_MODEM_NO_LINE;
    PortDevice dev(line->port, &line->ownTimeouts);
    Release(*line, dev, call);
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
        if (line == nullptr) return;
        modem_dialogue::CarrierLost(s.queue, *line, call);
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
            wait = NextDue(line, now, wait);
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
            PortDevice dev(line->port, &line->ownTimeouts);
            // One byte at a time: after "CONNECT" the next byte is the
            // channel's, and it must stay on the line.
            for (int k = 0; k < kMaxReadsPerRound; ++k) {
                uint8_t b = 0;
                const int64_t n = ReadNow(line->port, &b, 1);
                if (n == 0) break;
                if (n < 0) {
                    OnDeviceGone(s.queue, *line, dev);
                    break;
                }
                if (!OnByte(s.queue, *line, dev, b)) break;
            }
        }
        const int64_t now = clock::NowMs();
        for (auto& [id, line] : s.lines) {
            PortDevice dev(line.port, &line.ownTimeouts);
            OnTimers(s.queue, line, dev, now);
        }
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
