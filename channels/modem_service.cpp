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
#include "channels/modem_dialogue.h"
#include "channels/tty.h"

namespace Tarnwick::RdrAccess::modem_service {

namespace {

using namespace modem_dialogue;

// Couples the dialogue state of a line with its descriptor. There is no destructor: whoever erases
// a Line must pass its fd to CloseDevice, or the device stays open and locked.
struct Line : Call {
    uint32_t id = 0;
    int fd = -1;
    std::string device;
};

// The mutex guards the members, and the pump gives it up while it sleeps in poll. Map nodes do not
// move, so a Line* stays valid until its entry is erased, provided the lock is held.
struct Service {
    std::mutex mutex;
    std::map<uint32_t, Line> lines;
    Queue queue;
    int wakeFd = -1;
    // The message thread's poll holds the devices it watches open until it
    // returns: a line closed meanwhile keeps its device (and the device's
    // lock) until then. CloseLine waits for the end of that poll.
    bool polling = false;
    // Counts finished polls. CloseLine compares it instead of `polling`, which may be true again
    // for the next round before the waiter gets to run.
    uint64_t pollRounds = 0;
    std::thread::id pumpThread;
    std::condition_variable pollEnded;
};

Service& S() {
    static Service s;
    return s;
}

std::atomic<uint32_t> g_nextId{0};

// Negates an errno so that failures come out negative, as with ETIMEDOUT (110) giving -110. An
// errno of zero would read as success, hence the fixed code.
int32_t ErrnoResult(int err) noexcept { return err > 0 ? -err : KYR_MODEM_NO_DEVICE; }

// Adds one to the eventfd, which stays readable until Pump reads it. A wake sent between two polls
// is therefore not lost, and several wakes merge into one.
void Wake(Service& s) {
    if (s.wakeFd >= 0) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(s.wakeFd, &one, sizeof one);
    }
}

// A terminal device as the dialogue sees it.
class TtyDevice final : public Device {
public:
    // Borrows the descriptor and does not close it, so a TtyDevice can be built on the stack for
    // each operation.
    explicit TtyDevice(int fd) : m_fd(fd) {}

    int32_t Write(const std::string& text) override {
        // One deadline covers the whole text, not each partial write. Most callers hold the
        // service mutex here, so this also bounds how long a stuck modem delays other lines.
        const int64_t deadline = clock::NowMs() + kWriteMs;
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::write(m_fd, text.data() + done, text.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return ErrnoResult(errno);
            const int64_t left = deadline - clock::NowMs();
            if (left <= 0) return ErrnoResult(ETIMEDOUT);
            // The poll result is not needed: the loop tries the write again, which reports a real
            // error itself, and the deadline ends the wait.
            pollfd p{m_fd, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(left));
        }
        return KYR_MODEM_OK;
    }
    int64_t Read(uint8_t* data, size_t len, int64_t boundMs) override {
        pollfd p{m_fd, POLLIN, 0};
        // The clamp keeps a negative bound from meaning an endless poll and a large one from
        // overflowing int. Waiting for less than was asked does no harm, as Command loops on its
        // own deadline.
        const int rc = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(boundMs, 0, 60000)));
        if (rc < 0) return errno == EINTR ? 0 : ErrnoResult(errno);
        if (rc == 0) return 0;
        if ((p.revents & POLLIN) == 0) return KYR_MODEM_NO_DEVICE;  // hung up or failed
        const ssize_t n = ::read(m_fd, data, len);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
        // Poll announced input, so reading nothing means the terminal hung up. Returning 0 would
        // tell Command to keep waiting.
        if (n <= 0) return KYR_MODEM_NO_DEVICE;
        return n;
    }
    bool SetDtr(bool on) override { return tty::SetModemLine(m_fd, TIOCM_DTR, on) == 0; }
    bool CarrierDetect() override { return tty::CarrierDetect(m_fd); }
    void FlushInput() override { ::tcflush(m_fd, TCIFLUSH); }

private:
    int m_fd;
};

// Exclusive mode belongs to the terminal, not to the descriptor. It is cleared first because a
// duplicate or a running poll may keep the terminal open after this close, and new opens would
// then be refused.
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
    // O_NONBLOCK keeps the open from waiting for a carrier, and the read and write loops rely on
    // it to get EAGAIN instead of blocking. O_NOCTTY keeps the modem from becoming the controlling
    // terminal.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return ErrnoResult(errno);
    if (::isatty(fd) == 0) {
        ::close(fd);
        return KYR_MODEM_NO_DEVICE;
    }
    // The lock is taken before any setting is changed, so a device in use by another holder of the
    // lock is left as it was. The errno is saved because close may overwrite it.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        return ErrnoResult(err);
    }
    ::ioctl(fd, TIOCEXCL);
    modemLines = tty::HasModemLines(fd);
    if (const int err = tty::ConfigureRaw(fd, rate, modemLines); err != 0) {
        // From TIOCEXCL on, failures must go through CloseDevice so that exclusive mode is cleared
        // as well.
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

Line* Find(Service& s, uint32_t id) {
    const auto it = s.lines.find(id);
    return it == s.lines.end() ? nullptr : &it->second;
}

}  // namespace

// Ids run from 1 to 2147483647. The next step yields 2147483648, which is rejected; the counter
// goes back to 0 and the loop returns 1. Zero stays free because it means "no call" in Call, and
// the ids stay positive when cast to int32_t.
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
    // Repeated calls keep the existing descriptor. Until it exists, Wake does nothing and poll
    // skips the negative entry.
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

// Runs without the service lock, so a slow modem holds up only the caller. "AT" and "ATI" each get
// the full bound: with 1000 ms the replies may take up to 2000 ms together.
int32_t Probe(const std::string& device, uint32_t boundMs, std::string& ident) {
    ident.clear();
    int fd = -1;
    bool modemLines = false;
    if (const int32_t rc = OpenDevice(device, kProbeRate, fd, modemLines); rc != KYR_MODEM_OK) return rc;
    TtyDevice tty(fd);
    const int32_t result = Identify(tty, boundMs, ident);
    CloseDevice(fd);
    return result;
}

int32_t OpenLine(const std::string& device, uint32_t rate, int32_t slot, uint32_t& lineId) {
    lineId = 0;
    Line line;
    if (const int32_t rc = OpenDevice(device, rate, line.fd, line.modemLines); rc != KYR_MODEM_OK) return rc;
    TtyDevice tty(line.fd);
    // The reset runs before the line enters the map, so the message thread cannot read the replies
    // away, and its up to three commands of 3000 ms each do not hold the lock.
    if (const int32_t rc = Reset(tty); rc != KYR_MODEM_OK) {
        CloseDevice(line.fd);
        return rc;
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
        // The wait releases the mutex, which Pump needs to end its round. If the count is 7 here,
        // the wait ends once it is 8, even if another poll has started by then.
        const uint64_t round = s.pollRounds;
        s.pollEnded.wait_for(lock, std::chrono::milliseconds(kClosePollWaitMs),
                             [&] { return s.pollRounds != round; });
    }
    return KYR_MODEM_OK;
}

// Returns the positive request id on success and a negative result otherwise. The result of the
// call itself arrives later as messages.
int32_t MakeCall(uint32_t lineId, uint32_t call, uint32_t request, const std::string& number) {
    Service& s = S();
    {
        std::lock_guard lock(s.mutex);
        Line* line = Find(s, lineId);
        if (line == nullptr || line->dead) return KYR_MODEM_NO_LINE;
        TtyDevice tty(line->fd);
        if (const int32_t rc = Dial(s.queue, *line, tty, call, request, number); rc != KYR_MODEM_OK) return rc;
    }
    Wake(s);
    return static_cast<int32_t>(request);
}

// Only starts the hang-up; OnByte and OnTimers carry it on from Pump. Without modem lines and with
// the default guard time of 1000 ms, the first step falls due after 1000 + 200 + 10 = 1210 ms. A
// dead line is accepted, and its reply is queued at once.
int32_t Drop(uint32_t lineId, uint32_t call, uint32_t request, uint32_t boundMs) {
    Service& s = S();
    {
        std::lock_guard lock(s.mutex);
        Line* line = Find(s, lineId);
        if (line == nullptr) return KYR_MODEM_NO_LINE;
        TtyDevice tty(line->fd);
        if (const int32_t rc = Hangup(s.queue, *line, tty, call, request, boundMs); rc != KYR_MODEM_OK) return rc;
    }
    // The running poll was set up for the old phase: it ignores input of an online line and does
    // not know the new step deadline. Waking it makes Pump build both anew.
    Wake(s);
    return static_cast<int32_t>(request);
}

int32_t Deallocate(uint32_t lineId, uint32_t call) {
    Service& s = S();
    std::lock_guard lock(s.mutex);
    Line* line = Find(s, lineId);
    if (line == nullptr) return KYR_MODEM_NO_LINE;
    TtyDevice tty(line->fd);
    Release(*line, tty, call);
    // The channel's copy of the descriptor has been closed, and with it the
    // device's exclusive mode: the line keeps other programs out again.
    ::ioctl(line->fd, TIOCEXCL);
    return KYR_MODEM_OK;
}

// The duplicate belongs to the caller and shares the terminal's settings and lock with the line,
// which keeps its own descriptor.
int32_t GetCommHandle(uint32_t lineId, uint32_t call, KyrNativeHandle& fd, std::string& leftover) {
    fd = -1;
    leftover.clear();
    Service& s = S();
    std::lock_guard lock(s.mutex);
    Line* line = Find(s, lineId);
    if (line == nullptr || line->call != call || line->phase != Phase::Online) return KYR_MODEM_NO_LINE;
    fd = ::fcntl(line->fd, F_DUPFD_CLOEXEC, 0);
    // Handed over once, and only with a valid descriptor: after a failed duplication the bytes
    // stay for the next try, and errno is still that of fcntl.
    if (fd >= 0) leftover.swap(line->leftover);
    return fd < 0 ? ErrnoResult(errno) : KYR_MODEM_OK;
}

std::string GetPortName(uint32_t lineId) {
    Service& s = S();
    std::lock_guard lock(s.mutex);
    const Line* line = Find(s, lineId);
    return line == nullptr ? std::string() : line->device;
}

// A report for an earlier call, or for one no longer online, changes nothing. Otherwise the phase
// becomes Lost, and after the wake Pump reads the line's input again.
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

// Runs one round: collect descriptors and deadlines under the lock, poll without it, then handle
// input and time-outs under it again. False means stop was signalled or poll failed; messages are
// left for GetMessage.
bool Pump(KyrNativeHandle stopFd, int timeoutMs) {
    Service& s = S();
    std::vector<pollfd> fds;
    std::vector<uint32_t> ids;
    int64_t wait = timeoutMs < 0 ? std::numeric_limits<int64_t>::max() : timeoutMs;
    {
        std::lock_guard lock(s.mutex);
        // Waiting messages must not be delayed by a sleep, but the devices still get their look.
        if (!s.queue.empty()) wait = 0;
        fds.push_back({stopFd, POLLIN, 0});
        fds.push_back({s.wakeFd, POLLIN, 0});
        const int64_t now = clock::NowMs();
        for (auto& [id, line] : s.lines) {
            wait = NextDue(line, now, wait);
            if (line.dead) continue;
            // A connected call's data is the channel's: only a hang-up of
            // the device is watched then.
            fds.push_back({line.fd, static_cast<short>(line.phase == Phase::Online ? 0 : POLLIN), 0});
            // ids[i] belongs to fds[i + 2], after the stop and wake entries. Dead lines are left
            // out of both, which keeps the two in step.
            ids.push_back(id);
        }
        s.polling = true;
        s.pumpThread = std::this_thread::get_id();
    }
    // An overdue time-out gives a negative wait, which poll would take as endless: -20 becomes 0.
    // Only a wait that nothing has shortened becomes -1.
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
    // Unlocking and notifying may change errno, which the next test needs from poll.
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
        // The line may have been closed while the lock was free and its descriptor number reused,
        // so both id and descriptor must still match.
        if (line == nullptr || line->fd != fds[i + 2].fd || line->dead) continue;
        TtyDevice tty(line->fd);
        if ((ev & POLLIN) != 0 && line->phase != Phase::Online) {
            // One byte at a time: after "CONNECT" the next byte is the
            // channel's, and it must stay on the line.
            for (int k = 0; k < kMaxReadsPerRound; ++k) {
                uint8_t b = 0;
                const ssize_t n = ::read(line->fd, &b, 1);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                // A terminal without input reads 0 bytes; only a hang-up
                // reported by poll means the device has gone.
                if (n == 0 && (ev & (POLLHUP | POLLERR)) == 0) break;
                if (n <= 0) {
                    OnDeviceGone(s.queue, *line, tty);
                    break;
                }
                // Stops at the byte that brings the call online. Input beyond the limit of one
                // round stays in the terminal and makes the next poll return at once.
                if (!OnByte(s.queue, *line, tty, b)) break;
            }
        } else if ((ev & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
            OnDeviceGone(s.queue, *line, tty);
        }
    }
    // Time-outs come after the input, so a reply read in this round wins over a deadline that
    // passed meanwhile. They also run when poll timed out or was interrupted.
    const int64_t now = clock::NowMs();
    for (auto& [id, line] : s.lines) {
        TtyDevice tty(line.fd);
        OnTimers(s.queue, line, tty, now);
    }
    return true;
}

// Takes the oldest message; `msg` is left untouched when there is none.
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

// Dead lines count too, until CloseLine removes them.
size_t OpenLineCount() {
    Service& s = S();
    std::lock_guard lock(s.mutex);
    return s.lines.size();
}

}  // namespace Tarnwick::RdrAccess::modem_service
