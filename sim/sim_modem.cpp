// The simulated AT modem: command interpreter, dialling, the data path to the
// far end, escape sequence and carrier drop, all on one thread.
#include "rdraccess/sim_modem.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

namespace Tarnwick::RdrAccess::Sim {

namespace {

using Clock = std::chrono::steady_clock;

// A longer command line keeps its first 256 bytes; CommandBytes drops the rest and still runs the
// line at its CR.
constexpr size_t kMaxCommandLine = 256;
constexpr size_t kMaxLogLines = 1000;
// How often a pty without a host is looked at again.
constexpr int kNoHostPollMs = 10;

// Call it straight after the failing call, since another call in between may overwrite errno.
std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The part of a dial string that tells numbers apart.
std::string NumberKey(const std::string& dial) {
    // SetOutcome and StartDial both go through this key, so spelling does not matter: "T0171-555"
    // and "0171 555" both give "0171555". Letters, including the T or P in front, and separators
    // fall away.
    std::string key;
    for (const char c : dial) {
        if ((c >= '0' && c <= '9') || c == '+' || c == '*' || c == '#') key.push_back(c);
    }
    return key;
}

// The result is cut to whole milliseconds and is negative when `t` lies after `now`.
int64_t MsSince(Clock::time_point t, Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - t).count();
}

enum class Mode { Command, Dialing, Online };

}  // namespace

// One thread runs Run() and owns the modem's state; the public methods run on other threads and
// reach it only through the fields under `mutex`, the two atomics and the two event descriptors.
// `mutex` is not recursive, so Guard, SetGuard, Log, HangUp and StartDial must not be called with
// it held.
struct SimModem::Impl {
    // Settings and counters, guarded by `mutex`.
    mutable std::mutex mutex;
    // Keyed by NumberKey, never by the dial string as typed.
    std::map<std::string, SimModemOutcome> outcomes;
    SimModemOutcome defaultOutcome;
    std::string ident = kDefaultIdentification;
    std::string connectText = "CONNECT 9600";
    // Silence needed before and after "+++". The host sets it through register S12 in steps of 20
    // ms, so 1000 reads back as 50.
    uint32_t guardMs = 1000;
    bool answering = true;
    std::deque<std::string> log;
    uint64_t calls = 0;
    uint64_t hangups = 0;
    // False in online-command mode too, although the call is still up then.
    std::atomic<bool> online{false};
    // A request from DropCarrier, taken once by Run.
    std::atomic<bool> dropNow{false};

    // This and the descriptors below are set by Open before the thread starts, which is why the
    // thread reads them without the lock.
    SimModemFarEnd farEnd;
    int master = -1;
    int stopFd = -1;
    int wakeFd = -1;
    bool dcdLines = false;
    std::thread thread;

    // State of the modem; touched by the modem's thread alone.
    Mode mode = Mode::Command;
    bool echo = true;
    bool verbose = true;
    std::string line;
    std::string dialNumber;
    Clock::time_point dialDue{};
    // The outcome copied when dialling began. Its drop limits hold for the whole call, whatever
    // SetOutcome changes meanwhile.
    SimModemOutcome current;
    SimModemLink link;   // the far end of the call (kept in online-command mode)
    Clock::time_point connectedAt{};
    // Bytes of this call in both directions together, compared with dropAfterBytes.
    uint64_t carried = 0;
    Clock::time_point lastHostByte{};
    int plusCount = 0;
    Clock::time_point plusAt{};

    ~Impl() { Stop(); }

    // The order matters: signal, join, and only then touch the link and the descriptors, which the
    // thread uses until it has ended. Each descriptor becomes -1 once closed, so a second call,
    // such as the one from the destructor, does nothing. It also cleans up after an Open that
    // failed half way.
    void Stop() {
        if (stopFd >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] const ssize_t w = ::write(stopFd, &one, sizeof one);
        }
        if (thread.joinable()) thread.join();
        EndLink();
        if (master >= 0) ::close(master);
        master = -1;
        if (stopFd >= 0) ::close(stopFd);
        stopFd = -1;
        if (wakeFd >= 0) ::close(wakeFd);
        wakeFd = -1;
    }

    uint32_t Guard() const {
        std::lock_guard lock(mutex);
        return guardMs;
    }

    // The master is non-blocking, so a full terminal is waited for in steps of up to 100 ms. After
    // 1000 rounds, or on a real error, the rest of the text is dropped without a report. The
    // modem's thread serves nothing else while it waits here.
    void Write(const std::string& text) {
        size_t done = 0;
        for (int guard = 0; guard < 1000 && done < text.size(); ++guard) {
            const ssize_t n = ::write(master, text.data() + done, text.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EINTR) return;  // no host
            pollfd p{master, POLLOUT, 0};
            ::poll(&p, 1, 100);
        }
    }

    // With V1 the host sees "\r\nOK\r\n", with V0 the same result is "0\r".
    void Result(const char* text, int code) {
        if (verbose) {
            Write(std::string("\r\n") + text + "\r\n");
        } else {
            Write(std::to_string(code) + "\r");
        }
    }

    // Does nothing where the probe in Open found that the pty refuses modem lines.
    void Carrier(bool up) {
        if (!dcdLines) return;
        int bit = TIOCM_CD;
        ::ioctl(master, up ? TIOCMBIS : TIOCMBIC, &bit);
    }

    // The descriptor is closed before `owner` is released: releasing it may stop and join whatever
    // serves the far end, which should find its peer gone by then. With `offline` false the caller
    // must clear `online` itself, as LoseCarrier does.
    void EndLink(bool offline = true) {
        if (link.fd >= 0) ::close(link.fd);
        link.fd = -1;
        link.owner.reset();
        if (offline) online.store(false);
    }

    // The far end or the line ended the call. The modem counts as offline
    // once its report is on the line, so that whoever sees the call end
    // also finds the NO CARRIER there.
    void LoseCarrier() {
        EndLink(false);
        mode = Mode::Command;
        Carrier(false);
        Result("NO CARRIER", 3);
        online.store(false);
    }

    void HangUp(bool byHost) {
        // Only an existing call counts as hung up, including one held in command mode. ATH without
        // a call, or a dial cut short, leaves the counter alone.
        if (link.fd >= 0 || mode == Mode::Online) {
            std::lock_guard lock(mutex);
            if (byHost) ++hangups;
        }
        EndLink();
        mode = Mode::Command;
        Carrier(false);
    }

    void Log(const std::string& text) {
        std::lock_guard lock(mutex);
        log.push_back(text);
        if (log.size() > kMaxLogLines) log.pop_front();
    }

    // Only notes the outcome and its due time; Run calls FinishDial when `dialDue` has passed, so
    // the thread can go on reading the host while it "rings".
    void StartDial(const std::string& number) {
        dialNumber = number;
        {
            std::lock_guard lock(mutex);
            const auto it = outcomes.find(NumberKey(number));
            // Copied under the lock, because another thread may replace the table's entry at any
            // time.
            current = it != outcomes.end() ? it->second : defaultOutcome;
        }
        mode = Mode::Dialing;
        dialDue = Clock::now() + std::chrono::milliseconds(current.delayMs);
    }

    void FinishDial() {
        // Set first, so every failing branch below leaves the modem ready for commands; only
        // GoOnline changes it again.
        mode = Mode::Command;
        switch (current.result) {
            case SimCallResult::Busy:
                Result("BUSY", 7);
                return;
            case SimCallResult::NoAnswer:
                Result("NO ANSWER", 8);
                return;
            case SimCallResult::NoDialtone:
                Result("NO DIALTONE", 6);
                return;
            case SimCallResult::Error:
                Result("ERROR", 4);
                return;
            case SimCallResult::Connect:
                break;
        }
        // Runs on the modem's thread without `mutex` held. With no function set, the link keeps
        // its invalid descriptor and the call ends as NO CARRIER.
        link = farEnd ? farEnd(dialNumber) : SimModemLink{};
        if (link.fd < 0) {
            link.owner.reset();
            Result("NO CARRIER", 3);
            return;
        }
        const int fl = ::fcntl(link.fd, F_GETFL);
        // Run reads this descriptor and Carry writes to it on the one thread, so neither may
        // block; SimLineFarEnd hands over a blocking one.
        if (fl >= 0) ::fcntl(link.fd, F_SETFL, fl | O_NONBLOCK);
        std::string text;
        {
            std::lock_guard lock(mutex);
            // Only calls that connect are counted, not each dial.
            ++calls;
            text = connectText;
        }
        // On line before the host can read CONNECT.
        GoOnline();
        Carrier(true);
        Result(text.c_str(), 1);
    }

    // Starts a fresh call: time and byte limits begin at zero, and the silence before an escape
    // sequence is measured from here.
    void GoOnline() {
        mode = Mode::Online;
        online.store(true);
        connectedAt = Clock::now();
        carried = 0;
        plusCount = 0;
        lastHostByte = Clock::now();
    }

    // Runs one command line (without its CR).
    void Execute(const std::string& raw) {
        // Logged before any check, so lines that are no AT command, and empty ones, appear too, in
        // the host's own spelling.
        Log(raw);
        std::string cmd;
        // Parsing uses an upper-case copy of equal length, so an index into `cmd` is valid in
        // `raw` as well; the D command relies on that.
        for (const char c : raw) cmd.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
        if (cmd.size() < 2 || cmd[0] != 'A' || cmd[1] != 'T') return;  // not a command
        size_t i = 2;
        // Reads the digits at `i`, or gives `def` when there are none. It stops once the value
        // reaches 100000, so it cannot overflow: from "1234567" it takes 123456 and leaves the 7,
        // which then fails as an unknown command.
        auto number = [&](int def) {
            if (i < cmd.size() && std::isdigit(static_cast<unsigned char>(cmd[i]))) {
                int v = 0;
                while (i < cmd.size() && std::isdigit(static_cast<unsigned char>(cmd[i])) && v < 100000)
                    v = v * 10 + (cmd[i++] - '0');
                return v;
            }
            return def;
        };
        // Collected answers are sent just before the final OK or before dialling. A line that ends
        // in ERROR never shows them.
        std::string info;
        // Commands run from left to right and take effect at once, so those before a faulty one
        // stay in force: "ATE0Y" turns echo off and then reports ERROR.
        while (i < cmd.size()) {
            const char c = cmd[i++];
            switch (c) {
                case ' ':
                    break;
                case 'Z':
                    number(0);
                    echo = true;
                    verbose = true;
                    break;
                case 'E':
                    echo = number(0) != 0;
                    break;
                case 'V':
                    verbose = number(0) != 0;
                    break;
                case 'Q': case 'M': case 'L': case 'X': case 'B':
                    // Accepted with its number for the host's sake, without effect.
                    number(0);
                    break;
                case '&': {
                    if (i >= cmd.size()) return Result("ERROR", 4);
                    const char k = cmd[i++];
                    number(0);
                    if (k == 'F') {
                        echo = true;
                        verbose = true;
                    } else if (std::string("CDKSWQV").find(k) == std::string::npos) {
                        return Result("ERROR", 4);
                    }
                    break;
                }
                case 'S': {
                    // A missing register number gives -1 and is refused. All registers but 12
                    // accept a value without storing it and read back as 0.
                    const int reg = number(-1);
                    if (reg < 0 || i >= cmd.size()) return Result("ERROR", 4);
                    if (cmd[i] == '=') {
                        ++i;
                        const int v = number(0);
                        // S12=50 sets 50 * 20 = 1000 ms.
                        if (reg == 12) SetGuard(static_cast<uint32_t>(v) * 20);
                    } else if (cmd[i] == '?') {
                        ++i;
                        // The division rounds down: a guard time of 1010 ms, set through
                        // SetGuardTimeMs, also reads as 50.
                        info += "\r\n" + std::to_string(reg == 12 ? Guard() / 20 : 0) + "\r\n";
                    } else {
                        return Result("ERROR", 4);
                    }
                    break;
                }
                case 'I': {
                    number(0);
                    std::string id;
                    {
                        std::lock_guard lock(mutex);
                        id = ident;
                    }
                    if (!id.empty()) info += "\r\n" + id + "\r\n";
                    break;
                }
                case 'H':
                    number(0);
                    // The loop goes on afterwards, so more commands may follow and the line still
                    // ends in OK.
                    HangUp(true);
                    break;
                case 'O':
                    number(0);
                    // Also the answer when a held call was dropped while the modem was in command
                    // mode.
                    if (link.fd < 0) return Result("NO CARRIER", 3);
                    {
                        std::string text;
                        {
                            std::lock_guard lock(mutex);
                            text = connectText;
                        }
                        // GoOnline is not used here, because it would restart `connectedAt` and
                        // `carried`; the drop limits run on from the original connect.
                        mode = Mode::Online;
                        online.store(true);
                        plusCount = 0;
                        lastHostByte = Clock::now();
                        Result(text.c_str(), 1);
                    }
                    return;
                case 'D':
                    if (link.fd >= 0) return Result("ERROR", 4);  // a call is up
                    if (!info.empty()) Write(info);
                    // The whole rest of the line is the dial string, so nothing can follow D on a
                    // line. The result comes later, from FinishDial.
                    StartDial(raw.substr(i));
                    return;
                default:
                    return Result("ERROR", 4);
            }
        }
        if (!info.empty()) Write(info);
        Result("OK", 0);
    }

    void SetGuard(uint32_t ms) {
        std::lock_guard lock(mutex);
        guardMs = ms;
    }

    void CommandBytes(const uint8_t* data, size_t n) {
        for (size_t k = 0; k < n; ++k) {
            const uint8_t b = data[k];
            // Checked before the echo: the byte that abandons the dial is swallowed. A line feed
            // sent after the CR of the dial command counts as such a byte.
            if (mode == Mode::Dialing) {
                // Any byte abandons a dial in progress.
                mode = Mode::Command;
                Result("NO CARRIER", 3);
                line.clear();
                continue;
            }
            // An ATO earlier in the same block put the modem back on line; what follows its CR is
            // data for the far end. The mode is therefore checked for each byte.
            if (mode == Mode::Online) {
                OnlineBytes(data + k, n - k);
                return;
            }
            // Echoed before the byte is looked at, so the CR is echoed ahead of the result it
            // brings about.
            if (echo) Write(std::string(1, static_cast<char>(b)));
            if (b == '\r') {
                const std::string text = line;
                line.clear();
                Execute(text);
            } else if (b == '\n') {
                continue;
            } else if (b == 0x08 || b == 0x7F) {
                if (!line.empty()) line.pop_back();
            } else if (line.size() < kMaxCommandLine) {
                line.push_back(static_cast<char>(b));
            }
        }
    }

    // A limit of 0 means that the call is not dropped by volume.
    bool DropDue() const {
        return current.dropAfterBytes != 0 && carried >= current.dropAfterBytes;
    }

    // Passes host bytes to the far end, up to the drop limit, watching for
    // the escape sequence.
    void OnlineBytes(const uint8_t* data, size_t n) {
        const auto now = Clock::now();
        const uint32_t guard = Guard();
        for (size_t k = 0; k < n; ++k) {
            // The first plus counts only after a silence of the guard time, the next two need no
            // pause check. All bytes of one read share `now`, so with a guard of 1000 ms the block
            // "a+++" does not count: the "a" has just reset the silence. A fourth plus fails the
            // last condition and clears the count.
            if (data[k] == '+' && (plusCount > 0 || MsSince(lastHostByte, now) >= guard) && plusCount < 3) {
                ++plusCount;
                plusAt = now;
            } else {
                plusCount = 0;
            }
            lastHostByte = now;
        }
        // The plus signs travel to the far end as data too. This must stay the last step, since
        // Carry may end the call and close the link.
        Carry(link.fd, data, n);
    }

    // Moves data between host and far end; the carrier drops at its limit.
    void Carry(int to, const uint8_t* data, size_t n) {
        size_t pass = n;
        if (current.dropAfterBytes != 0) {
            // With a limit of 100, 90 bytes carried and 20 new ones, 100 - 90 = 10 pass and the
            // other 10 are lost. The inner min keeps the unsigned subtraction from wrapping.
            pass = static_cast<size_t>(std::min<uint64_t>(n, current.dropAfterBytes - std::min(carried, current.dropAfterBytes)));
        }
        // The host's side goes through Write; the far end has its own loop below, with the same
        // bound on waiting.
        if (to == master) {
            Write(std::string(reinterpret_cast<const char*>(data), pass));
        } else {
            size_t done = 0;
            for (int guard = 0; guard < 1000 && done < pass; ++guard) {
                const ssize_t w = ::write(to, data + done, pass - done);
                if (w > 0) {
                    done += static_cast<size_t>(w);
                } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    break;
                } else {
                    pollfd p{to, POLLOUT, 0};
                    ::poll(&p, 1, 100);
                }
            }
        }
        carried += pass;
        // Reached after the last permitted bytes were written, so the host gets them ahead of NO
        // CARRIER.
        if (DropDue()) LoseCarrier();
    }

    void Run() {
        std::vector<uint8_t> buf(4096);
        for (;;) {
            const auto now = Clock::now();
            // -1 waits without limit; each pending deadline below can only shorten it.
            int timeout = -1;
            auto until = [&](Clock::time_point t) {
                // The cast cuts fractions off, so one is added: 2.4 ms left becomes 3, not 2, and
                // the loop does not wake just before the deadline and spin. A deadline already
                // past gives 0.
                const int64_t ms = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count() + 1);
                timeout = timeout < 0 ? static_cast<int>(ms) : std::min(timeout, static_cast<int>(ms));
            };
            if (mode == Mode::Dialing) until(dialDue);
            if (mode == Mode::Online && current.dropAfterMs != 0)
                until(connectedAt + std::chrono::milliseconds(current.dropAfterMs));
            if (mode == Mode::Online && plusCount == 3) until(plusAt + std::chrono::milliseconds(Guard()));
            if (dropNow.load()) timeout = 0;

            pollfd fds[4] = {{stopFd, POLLIN, 0}, {master, POLLIN, 0}, {-1, POLLIN, 0}, {wakeFd, POLLIN, 0}};
            // Watched only on line; poll skips an entry of -1. In command mode the far end's data,
            // and its hang-up, wait unread until ATO.
            if (mode == Mode::Online) fds[2].fd = link.fd;
            const int r = ::poll(fds, 4, timeout);
            if (r < 0 && errno != EINTR) return;
            // The stop event is never read, so it stays set and also cuts short the pause for a
            // missing host below.
            if (fds[0].revents != 0) return;
            if ((fds[3].revents & POLLIN) != 0) {
                uint64_t value = 0;
                // Resets the event; left unread it would make each later poll return at once.
                [[maybe_unused]] const ssize_t n = ::read(wakeFd, &value, sizeof value);
            }

            // The exchange uses the request up even when no call exists, so it cannot hit a later
            // call.
            if (dropNow.exchange(false) && link.fd >= 0) {
                if (mode == Mode::Online) {
                    LoseCarrier();
                } else {
                    // A held call ends without a report; the host learns of it from its next ATO.
                    EndLink();
                }
            }
            if ((fds[1].revents & POLLIN) != 0) {
                // Read even when the modem is set not to answer, so that the bytes are thrown away
                // and do not pile up.
                const ssize_t n = ::read(master, buf.data(), buf.size());
                bool answer = false;
                {
                    std::lock_guard lock(mutex);
                    answer = answering;
                }
                if (n > 0 && answer) CommandBytes(buf.data(), static_cast<size_t>(n));
            } else if ((fds[1].revents & (POLLHUP | POLLERR)) != 0) {
                // The host closed the device: as a DTR drop, the call ends.
                if (mode != Mode::Command || link.fd >= 0) HangUp(true);
                line.clear();
                // While no host has the device open, poll reports the hang-up at once each time;
                // this pause keeps the loop from spinning.
                pollfd stop{stopFd, POLLIN, 0};
                ::poll(&stop, 1, kNoHostPollMs);
            }
            // Mode and link are tested again, because the steps above may have ended the call
            // since poll filled in `revents`.
            if (mode == Mode::Online && link.fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                const ssize_t n = ::read(link.fd, buf.data(), buf.size());
                if (n > 0) {
                    Carry(master, buf.data(), static_cast<size_t>(n));
                } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                    LoseCarrier();  // the far end hung up
                }
            }
            // Taken anew, as poll may have slept since `now`. A dial with a delay of 0 therefore
            // finishes in the pass that read it.
            const auto later = Clock::now();
            if (mode == Mode::Dialing && later >= dialDue) FinishDial();
            if (mode == Mode::Online && current.dropAfterMs != 0 &&
                later >= connectedAt + std::chrono::milliseconds(current.dropAfterMs)) {
                LoseCarrier();
            }
            // Any host byte after the third plus would have cleared the count, so a count of 3 at
            // this point means the line stayed silent since `plusAt`.
            if (mode == Mode::Online && plusCount == 3 && MsSince(plusAt, later) >= Guard()) {
                // The escape sequence: command mode, the call stays up.
                plusCount = 0;
                mode = Mode::Command;
                online.store(false);
                Result("OK", 0);
            }
        }
    }
};

// On failure the half-built modem is destroyed on return, and Stop closes whatever had been
// opened.
std::unique_ptr<SimModem> SimModem::Open(SimModemFarEnd farEnd, std::string* error) {
    std::unique_ptr<SimModem> modem(new SimModem());
    modem->m_impl = std::make_unique<Impl>();
    Impl& impl = *modem->m_impl;
    impl.farEnd = std::move(farEnd);
    int slave = -1;
    char name[256] = {0};
    termios raw{};
    ::cfmakeraw(&raw);
    if (::openpty(&impl.master, &slave, name, &raw, nullptr) != 0) {
        if (error) *error = ErrnoText("openpty");
        return nullptr;
    }
    ::fcntl(impl.master, F_SETFD, FD_CLOEXEC);
    const int fl = ::fcntl(impl.master, F_GETFL);
    if (fl >= 0) ::fcntl(impl.master, F_SETFL, fl | O_NONBLOCK);
    // The carrier through the pty where the kernel allows it.
    int bit = TIOCM_CD;
    // Doubles as a probe and as the starting state: where the ioctl works, the carrier is now
    // down.
    impl.dcdLines = ::ioctl(impl.master, TIOCMBIC, &bit) == 0;
    // The terminal keeps its raw settings after the last host closes it.
    ::close(slave);
    impl.stopFd = ::eventfd(0, EFD_CLOEXEC);
    impl.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl.stopFd < 0 || impl.wakeFd < 0) {
        if (error) *error = ErrnoText("eventfd");
        return nullptr;
    }
    modem->m_path = name;
    modem->m_dcdLines = impl.dcdLines;
    // Started last, when all that Run reads is in place. The reference stays valid because Impl
    // lives on the heap and its Stop joins the thread.
    impl.thread = std::thread([&impl] { impl.Run(); });
    return modem;
}

SimModem::~SimModem() { Stop(); }

// Impl itself is kept, so the log and the counters can still be read after stopping.
void SimModem::Stop() {
    if (m_impl) m_impl->Stop();
}

void SimModem::SetOutcome(const std::string& number, const SimModemOutcome& outcome) {
    std::lock_guard lock(m_impl->mutex);
    // Replaces an earlier entry for the same number; a dial already started keeps its copy.
    m_impl->outcomes[NumberKey(number)] = outcome;
}

void SimModem::SetDefaultOutcome(const SimModemOutcome& outcome) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->defaultOutcome = outcome;
}

void SimModem::SetIdentification(const std::string& text) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->ident = text;
}

void SimModem::SetConnectText(const std::string& text) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->connectText = text;
}

void SimModem::SetGuardTimeMs(uint32_t ms) { m_impl->SetGuard(ms); }

void SimModem::SetAnswering(bool on) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->answering = on;
}

std::vector<std::string> SimModem::GetCommandLines() const {
    std::lock_guard lock(m_impl->mutex);
    // A copy made under the lock, oldest line first.
    return {m_impl->log.begin(), m_impl->log.end()};
}

uint64_t SimModem::GetCallCount() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->calls;
}

uint64_t SimModem::GetHangupCount() const {
    std::lock_guard lock(m_impl->mutex);
    return m_impl->hangups;
}

bool SimModem::IsOnline() const { return m_impl->online.load(); }

void SimModem::DropCarrier() {
    // The flag is set before the wake-up, so the woken thread is sure to find it. The drop itself
    // happens later, on the modem's thread.
    m_impl->dropNow.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(m_impl->wakeFd, &one, sizeof one);
}

}  // namespace Tarnwick::RdrAccess::Sim
