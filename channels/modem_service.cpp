// The telephony layer behind the modem channel: opening and resetting AT
// modems, dialling, result codes, carrier watch and hang-up.
#include "channels/modem_service.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "channels/clock.h"
#include "channels/tty.h"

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
// How long CloseLine waits at most for the message thread's poll to end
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

enum class Phase { None, Dialing, Online, Lost, Ended, Dropping };
enum class Step { None, Abort, DtrLow, GuardBefore, GuardAfter, Ath };

struct Line {
    uint32_t id = 0;
    int fd = -1;
    std::string device;
    int32_t slot = -1;
    bool modemLines = false;
    bool dead = false;  // the device hung up or failed: no longer polled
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
    int wakeFd = -1;
    // The message thread's poll holds the devices it watches open until it
    // returns: a line closed meanwhile keeps its device (and the device's
    // lock) until then. CloseLine waits for the end of that poll.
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

int32_t ErrnoResult(int err) noexcept { return err > 0 ? -err : KYR_MODEM_NO_DEVICE; }

void Wake(Service& s) {
    if (s.wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(s.wakeFd, &one, sizeof one);
    }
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

// Writes all of `text` within kWriteMs. 0 or a negative result.
int32_t WriteText(int fd, const std::string& text) {
    const int64_t deadline = clock::NowMs() + kWriteMs;
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoResult(errno);
        const int64_t left = deadline - clock::NowMs();
        if (left <= 0) return ErrnoResult(ETIMEDOUT);
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left));
    }
    return KYR_MODEM_OK;
}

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
std::string Command(int fd, const std::string& command, uint32_t boundMs,
                    std::vector<std::string>* info = nullptr) {
    if (WriteText(fd, command + "\r") != KYR_MODEM_OK) return {};
    const int64_t deadline = clock::NowMs() + boundMs;
    std::string text;
    std::string line;
    for (int guard = 0; guard < 100000; ++guard) {
        const int64_t left = deadline - clock::NowMs();
        if (left <= 0) return {};
        pollfd p{fd, POLLIN, 0};
        const int rc = ::poll(&p, 1, static_cast<int>(left));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) return {};
        if ((p.revents & POLLIN) == 0) return {};  // hung up or failed
        uint8_t buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return {};
        for (ssize_t i = 0; i < n; ++i) {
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

void CloseDevice(int fd) {
    if (fd < 0) return;
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
}

// Opens and configures a device. 0 and the descriptor, or a negative result.
int32_t OpenDevice(const std::string& device, uint32_t rate, int& fdOut, bool& modemLines) {
    fdOut = -1;
    struct stat st {};
    if (device.empty() || ::stat(device.c_str(), &st) != 0) return ErrnoResult(errno);
    if (!S_ISCHR(st.st_mode)) return KYR_MODEM_NO_DEVICE;
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return ErrnoResult(errno);
    if (::isatty(fd) == 0) {
        ::close(fd);
        return KYR_MODEM_NO_DEVICE;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        return ErrnoResult(err);
    }
    ::ioctl(fd, TIOCEXCL);
    modemLines = tty::HasModemLines(fd);
    if (const int err = tty::ConfigureRaw(fd, rate, modemLines); err != 0) {
        CloseDevice(fd);
        return ErrnoResult(err);
    }
    if (modemLines) {
        tty::SetModemLine(fd, TIOCM_DTR, true);
        tty::SetModemLine(fd, TIOCM_RTS, true);
    }
    ::tcflush(fd, TCIOFLUSH);
    fdOut = fd;
    return KYR_MODEM_OK;
}

// Ends the hang-up of `line` with `result`: the reply to the hang-up request,
// then the idle call state.
void FinishDrop(Service& s, Line& line, int32_t result) {
    if (line.dtrDropped) {
        tty::SetModemLine(line.fd, TIOCM_DTR, true);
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
    const int32_t rc = WriteText(line.fd, text);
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
        const bool dcd = tty::CarrierDetect(line.fd);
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
            tty::SetModemLine(line.fd, TIOCM_DTR, true);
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
    if (s.wakeFd < 0) s.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

void Shutdown() {
    Service& s = S();
    std::lock_guard lock(s.mutex);
    for (auto& [id, line] : s.lines) CloseDevice(line.fd);
    s.lines.clear();
    s.queue.clear();
    if (s.wakeFd >= 0) ::close(s.wakeFd);
    s.wakeFd = -1;
}

int32_t Probe(const std::string& device, uint32_t boundMs, std::string& ident) {
    ident.clear();
    int fd = -1;
    bool modemLines = false;
    if (const int32_t rc = OpenDevice(device, kProbeRate, fd, modemLines); rc != KYR_MODEM_OK) return rc;
    const std::string r = Command(fd, "AT", boundMs);
    int32_t result = KYR_MODEM_NO_RESPONSE;
    if (r == "OK") {
        result = KYR_MODEM_OK;
        std::vector<std::string> info;
        if (Command(fd, "ATI", boundMs, &info) == "OK" && !info.empty()) {
            // Printable text only, and not too much of it: the name is shown
            // and compared by hosts.
            for (const char c : info.front()) {
                if (ident.size() >= kMaxIdent) break;
                if (c >= 0x20 && c <= 0x7E) ident.push_back(c);
            }
            ident = Trim(ident);
        }
    }
    CloseDevice(fd);
    return result;
}

int32_t OpenLine(const std::string& device, uint32_t rate, int32_t slot, uint32_t& lineId) {
    lineId = 0;
    Line line;
    if (const int32_t rc = OpenDevice(device, rate, line.fd, line.modemLines); rc != KYR_MODEM_OK) return rc;
    // A known state: defaults, no echo, verbose result codes, DCD following
    // the carrier and DTR drop hanging up (the last two only where the modem
    // knows them).
    std::string r = Command(line.fd, "ATZ", kCommandMs);
    if (r == "OK") {
        r = Command(line.fd, "ATE0V1&C1&D2", kCommandMs);
        if (r == "ERROR") r = Command(line.fd, "ATE0V1", kCommandMs);
    }
    if (r != "OK") {
        CloseDevice(line.fd);
        return r == "ERROR" ? KYR_MODEM_ERROR_REPLY : KYR_MODEM_NO_RESPONSE;
    }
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
    const int fd = line->fd;
    s.lines.erase(lineId);
    // Closed under the lock: the message thread looks a descriptor up by
    // its line before it touches it.
    CloseDevice(fd);
    Wake(s);
    // A poll of the message thread that watches the device still holds it
    // open: the line is closed only once that poll has returned, so the
    // device can be opened again at once. (The message thread itself, in a
    // host's message hook, does not wait for its own poll.)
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
        ::tcflush(line->fd, TCIFLUSH);
        line->text.clear();
        line->leftover.clear();
        line->awaitLf = false;
        if (const int32_t rc = WriteText(line->fd, "ATD" + number + "\r"); rc != KYR_MODEM_OK) return rc;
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
            } else if (line->modemLines &&
                       tty::SetModemLine(line->fd, TIOCM_DTR, false) == 0) {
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
        if (line->dtrDropped) tty::SetModemLine(line->fd, TIOCM_DTR, true);
        line->dtrDropped = false;
        line->call = 0;
        line->phase = Phase::None;
        line->step = Step::None;
        line->text.clear();
    }
    // The channel's copy of the descriptor has been closed, and with it the
    // device's exclusive mode: the line keeps other programs out again.
    ::ioctl(line->fd, TIOCEXCL);
    return KYR_MODEM_OK;
}

int32_t GetCommHandle(uint32_t lineId, uint32_t call, int& fd, std::string& leftover) {
    fd = -1;
    leftover.clear();
    Service& s = S();
    std::lock_guard lock(s.mutex);
    Line* line = Find(s, lineId);
    if (line == nullptr || line->call != call || line->phase != Phase::Online) return KYR_MODEM_NO_LINE;
    fd = ::fcntl(line->fd, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) leftover.swap(line->leftover);
    return fd < 0 ? ErrnoResult(errno) : KYR_MODEM_OK;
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

bool Pump(int stopFd, int timeoutMs) {
    Service& s = S();
    std::vector<pollfd> fds;
    std::vector<uint32_t> ids;
    int64_t wait = timeoutMs < 0 ? std::numeric_limits<int64_t>::max() : timeoutMs;
    {
        std::lock_guard lock(s.mutex);
        if (!s.queue.empty()) wait = 0;
        fds.push_back({stopFd, POLLIN, 0});
        fds.push_back({s.wakeFd, POLLIN, 0});
        const int64_t now = clock::NowMs();
        for (auto& [id, line] : s.lines) {
            if (line.phase == Phase::Online && line.modemLines && !line.dead)
                wait = std::min(wait, line.nextCarrierCheck - now);
            if (line.phase == Phase::Dropping)
                wait = std::min(wait, std::min(line.stepDeadline, line.dropDeadline) - now);
            if (line.awaitLf) wait = std::min(wait, line.lfDeadline - now);
            if (line.dead) continue;
            // A connected call's data is the channel's: only a hang-up of
            // the device is watched then.
            fds.push_back({line.fd, static_cast<short>(line.phase == Phase::Online ? 0 : POLLIN), 0});
            ids.push_back(id);
        }
        s.polling = true;
        s.pumpThread = std::this_thread::get_id();
    }
    const int ms = wait == std::numeric_limits<int64_t>::max()
                       ? -1
                       : static_cast<int>(std::clamp<int64_t>(wait, 0, 60000));
    const int rc = ::poll(fds.data(), fds.size(), ms);
    const int pollErrno = errno;
    {
        std::lock_guard lock(s.mutex);
        s.polling = false;
        ++s.pollRounds;
    }
    s.pollEnded.notify_all();
    errno = pollErrno;
    if (rc < 0 && errno != EINTR) return false;
    if (rc > 0 && (fds[0].revents & POLLIN) != 0) return false;
    if (rc > 0 && (fds[1].revents & POLLIN) != 0) {
        uint64_t value = 0;
        [[maybe_unused]] const ssize_t n = ::read(s.wakeFd, &value, sizeof value);
    }

    std::lock_guard lock(s.mutex);
    for (size_t i = 0; rc > 0 && i < ids.size(); ++i) {
        const short ev = fds[i + 2].revents;
        if (ev == 0) continue;
        Line* line = Find(s, ids[i]);
        if (line == nullptr || line->fd != fds[i + 2].fd || line->dead) continue;
        if ((ev & POLLIN) != 0 && line->phase != Phase::Online) {
            // One byte at a time: after "CONNECT" the next byte is the
            // channel's, and it must stay on the line.
            for (int k = 0; k < kMaxReadsPerRound && line->phase != Phase::Online; ++k) {
                uint8_t b = 0;
                const ssize_t n = ::read(line->fd, &b, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                // A terminal without input reads 0 bytes; only a hang-up
                // reported by poll means the device has gone.
                if (n == 0 && (ev & (POLLHUP | POLLERR)) == 0) break;
                if (n <= 0) {
                    OnDeviceGone(s, *line);
                    break;
                }
                if (line->awaitLf) {
                    // Only the LF of the result code is the modem's: any other
                    // byte is the first of the call's data (and no data byte
                    // comes before the result code has ended).
                    if (b == '\n') {
                        Connected(s, *line);
                    } else {
                        line->leftover.push_back(b);
                        Connected(s, *line);
                    }
                    break;
                }
                std::string text;
                if (AddByte(line->text, b, text)) OnResult(s, *line, text, b == '\r');
            }
        } else if ((ev & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            OnDeviceGone(s, *line);
        }
    }
    const int64_t now = clock::NowMs();
    for (auto& [id, line] : s.lines) OnTimers(s, line, now);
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
