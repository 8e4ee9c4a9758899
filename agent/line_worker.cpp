// rdragent: the loop of one line.
#include "line_worker.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <ctime>

#include "log.h"
#include "rdraccess/errors.h"
#include "rdraccess/finger_status.h"
#include "rdraccess/reader_info.h"

namespace Tarnwick::RdrAccess::Agent {
namespace {

// How far back a rewinding reader may stand after recoveries cut off one
// after another: each cut previous-record command may have stepped back once.
constexpr size_t kRewindDepth = 16;

// Users put or removed on a reader between two polls of the line.
constexpr size_t kUserStepsPerPass = 32;

using Clock = std::chrono::steady_clock;

RecordBytes BytesOf(const KYR_DATALOG& d) {
    RecordBytes out{};
    KYR_DATALOG copy = d;
    CKyrDatalog codec(&copy);
    codec.ToBinary(out.data());
    return out;
}

// A get of the datalog is sent once: a get resent after a lost reply would
// take the next record and skip the one lost.
class SingleAttempt {
public:
    explicit SingleAttempt(CKyrReader& r) : m_reader(r), m_retries(r.LibGetRetries()) { r.LibSetRetries(1); }
    ~SingleAttempt() { m_reader.LibSetRetries(m_retries); }
    SingleAttempt(const SingleAttempt&) = delete;
    SingleAttempt& operator=(const SingleAttempt&) = delete;

private:
    CKyrReader& m_reader;
    uint32_t m_retries;
};

std::string ErrorOf(const CKyrReader& r) { return KyrErrorName(r.GetError()); }

std::optional<KYR_TIME_DATE> HostNow() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    return KYR_TIME_DATE::FromTm(tm);
}

std::string HandStatusText(const KYR_STATUS& s) {
    std::string t = "records-waiting=" + std::string(s.dlog_rdy ? "yes" : "no");
    if (s.tmpr_st) t += " tamper";
    if (s.door_st) t += " door";
    if (s.cmd_bsy) t += " busy";
    return t;
}

}  // namespace

LineWorker::LineWorker(LineConfig config, uint32_t clockCheckMs, Store& store, std::shared_ptr<LineMetrics> metrics,
                       UsersTable* users)
    : m_config(std::move(config)), m_clockCheckMs(clockCheckMs), m_store(store), m_metrics(std::move(metrics)) {
    for (const auto& r : m_config.readers) {
        Reader reader;
        reader.config = r;
        if (users != nullptr && !r.groups.empty()) {
            if (r.family == KYR_FAMILY_MERLIN) {
                reader.fingerUsers = std::make_unique<FingerUserSync>(m_config.name, r, *users, m_store);
            } else {
                reader.users = std::make_unique<HandUserSync>(m_config.name, r, *users, m_store);
            }
        }
        m_readers.push_back(std::move(reader));
    }
    m_metrics->Update([&](LineCounters& c) {
        for (const auto& r : m_config.readers) c.readers[r.address];
    });
}

LineWorker::~LineWorker() {
    RequestStop();
    Join();
}

void LineWorker::Start() {
    // Said before the loop runs, so that the log has it ahead of whatever
    // the caller says next (a reload's "configuration reloaded").
    Log(Level::Info, m_config.name, -1, "line started (" + m_config.transport + ")");
    m_thread = std::thread([this] { Run(); });
}

void LineWorker::RequestStop() {
    m_stop.store(true);
    std::lock_guard<std::mutex> lock(m_waitMutex);
    m_wake.notify_all();
}

void LineWorker::CancelCommand() {
    std::lock_guard<std::mutex> lock(m_lineMutex);
    if (m_line) (void)m_line->Network().LibCancelCommand(0);
}

bool LineWorker::WaitStopped(uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_waitMutex);
    return m_wake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_done.load(); });
}

void LineWorker::Join() {
    if (m_thread.joinable()) m_thread.join();
}

bool LineWorker::Sleep(uint64_t ms) {
    std::unique_lock<std::mutex> lock(m_waitMutex);
    m_wake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_stop.load(); });
    return !m_stop.load();
}

bool LineWorker::Open(std::string& failure, std::string& errorName) {
    LineDescription d;
    if (m_config.transport == "tcp") {
        d.tcpHost = m_config.tcpHost;
        d.tcpPort = m_config.tcpPort;
        d.rfc2217 = m_config.rfc2217;
        d.connectTimeoutMs = std::min<uint32_t>(m_config.timeoutMs, 3000);
    } else if (m_config.transport == "serial") {
        d.serial = m_config.serial;
        d.rs485.mode = m_config.rs485.mode;
        d.rs485.rtsOnSend = m_config.rs485.rtsOnSend;
        d.rs485.delayBeforeMs = m_config.rs485.delayBeforeMs;
        d.rs485.delayAfterMs = m_config.rs485.delayAfterMs;
    } else {
        d.modem = m_config.modem;
        d.dial = m_config.dial;
    }
    d.baud = m_config.baud;
    d.checksum = m_config.checksum;
    d.rxTimeoutMs = m_config.timeoutMs;
    d.retries = m_config.retries;
    d.prevDatalog = m_config.prevDatalog;
    d.openReader = false;
    d.reconnect = true;
    LineFailure f;
    auto line = OpenLine(d, f);
    if (!line) {
        failure = std::string(LineErrorName(f.error)) + ": " + f.field + ": " + f.reason;
        // Counted by the channel's error where there is one, as the
        // failures of commands are.
        errorName = f.readerError != 0 ? KyrErrorName(f.readerError) : LineErrorName(f.error);
        return false;
    }
    std::lock_guard<std::mutex> lock(m_lineMutex);
    m_line = std::move(line);
    return true;
}

void LineWorker::Close() {
    std::unique_ptr<OpenedLine> line;
    {
        std::lock_guard<std::mutex> lock(m_lineMutex);
        line = std::move(m_line);
    }
    line.reset();
}

void LineWorker::Run() {
    const std::string& name = m_config.name;
    const bool modem = m_config.transport == "modem";
    // A busy number, one that does not answer, or a call in which no reader
    // answered is dialled again sooner than the schedule, later each time,
    // at most a schedule apart.
    const uint64_t firstBackoffMs = modem ? std::min<uint64_t>(30000, m_config.scheduleMs / 4) : 500;
    const uint64_t backoffCapMs = modem ? m_config.scheduleMs : 30000;
    uint64_t backoffMs = firstBackoffMs;
    bool reportedDown = false;
    while (!Stopping()) {
        const auto callStart = Clock::now();
        if (!m_line) {
            std::string failure;
            std::string errorName;
            if (!Open(failure, errorName)) {
                m_metrics->SetUp(false, failure);
                m_metrics->Update([&](LineCounters& c) { ++c.errors[errorName]; });
                if (!reportedDown) {
                    Log(Level::Warn, name, -1, "line cannot be opened: " + failure);
                    reportedDown = true;
                }
                if (!Sleep(backoffMs)) break;
                backoffMs = std::min<uint64_t>(backoffMs * 2, backoffCapMs);
                continue;
            }
            if (reportedDown) Log(Level::Info, name, -1, "line open again");
            reportedDown = false;
            if (!modem) backoffMs = firstBackoffMs;
        }
        const bool answered = Pass(modem);
        m_metrics->Update([&](LineCounters& c) {
            c.retransmissions = static_cast<uint64_t>(m_line->Network().GetRetransCount());
        });
        m_metrics->SetUp(answered, answered ? "" : "no reader answers");
        if (modem) {
            // Every reader collected in one call; then the modem hangs up,
            // and the next call is a schedule after this one began.
            Close();
            uint64_t waitMs = backoffMs;
            if (answered) {
                backoffMs = firstBackoffMs;
                const auto next = callStart + std::chrono::milliseconds(m_config.scheduleMs);
                const auto now = Clock::now();
                waitMs = next > now ? static_cast<uint64_t>(
                                          std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count())
                                    : 0;
            } else {
                backoffMs = std::min<uint64_t>(backoffMs * 2, backoffCapMs);
            }
            if (!Sleep(waitMs)) break;
            continue;
        }
        if (!Sleep(m_config.pollMs)) break;
    }
    Close();
    Log(Level::Info, name, -1, "line stopped");
    m_done.store(true);
    std::lock_guard<std::mutex> lock(m_waitMutex);
    m_wake.notify_all();
}

bool LineWorker::Pass(bool drainAll) {
    bool any = false;
    for (auto& rs : m_readers) {
        if (Stopping()) break;
        const uint8_t address = static_cast<uint8_t>(rs.config.address);
        bool ok = false;
        if (rs.finger()) {
            ok = ServeFinger(rs, m_line->FingerReaderAt(address));
        } else {
            CKyrHandReader& r = m_line->ReaderAt(address);
            r.SetFamily(rs.config.family);
            ok = ServeHand(rs, r, drainAll);
        }
        any = any || ok;
    }
    return any;
}

void LineWorker::CountError(Reader& rs, const CKyrReader& r) {
    const std::string e = ErrorOf(r);
    m_metrics->Update([&](LineCounters& c) {
        ++c.errors[e];
        ++c.readers[rs.config.address].errors;
    });
}

void LineWorker::ReaderDown(Reader& rs, const CKyrReader& r, const std::string& what) {
    CountError(rs, r);
    const std::string error = ErrorOf(r);
    m_store.ReaderFailed(m_config.name, rs.config.address, rs.config.familyName, what + ": " + error);
    if (rs.up || !rs.everUp) {
        if (rs.up || rs.downSince == Clock::time_point{}) {
            Log(Level::Warn, m_config.name, static_cast<int>(rs.config.address), what + " failed: " + error);
        }
        if (rs.downSince == Clock::time_point{} || rs.up) rs.downSince = Clock::now();
    }
    rs.up = false;
    m_metrics->Update([&](LineCounters& c) { c.readers[rs.config.address].up = false; });
}

void LineWorker::ReaderUp(Reader& rs) {
    if (!rs.up && rs.everUp) {
        const double secs = std::chrono::duration<double>(Clock::now() - rs.downSince).count();
        char buf[64];
        std::snprintf(buf, sizeof buf, "reader answers again after %.1f s", secs);
        Log(Level::Info, m_config.name, static_cast<int>(rs.config.address), buf);
        std::string error;
        if (!m_store.StoreEvent(m_config.name, rs.config.address, "reader-back", buf, error)) {
            Log(Level::Error, m_config.name, static_cast<int>(rs.config.address), "store: " + error);
        }
    } else if (!rs.everUp) {
        Log(Level::Info, m_config.name, static_cast<int>(rs.config.address), "reader answers");
    }
    rs.up = true;
    rs.everUp = true;
    m_metrics->Update([&](LineCounters& c) { c.readers[rs.config.address].up = true; });
}

void LineWorker::Identify(Reader& rs, CKyrHandReader& r) {
    KYR_READER_INFO info;
    if (r.CmdGetReaderInfo(info) != 1) return;
    rs.identified = true;
    m_store.ReaderIdentified(m_config.name, rs.config.address, rs.config.familyName, KyrModelName(info.model),
                             std::to_string(info.sn));
    if (info.dlogCap != 0 && info.dlogsPresent >= info.dlogCap) {
        std::string error;
        Log(Level::Warn, m_config.name, static_cast<int>(rs.config.address), "datalog full");
        (void)m_store.StoreEvent(m_config.name, rs.config.address, "datalog-full",
                                 std::to_string(info.dlogsPresent) + " records", error);
    }
}

void LineWorker::KeepClock(Reader& rs, CKyrReader& reader, bool finger) {
    const auto now = Clock::now();
    if (rs.clockSetOnce && now < rs.nextClockCheck) return;
    KYR_TIME_DATE t;
    auto* hand = finger ? nullptr : static_cast<CKyrHandReader*>(&reader);
    auto* fing = finger ? static_cast<CKyrFingerReader*>(&reader) : nullptr;
    const int32_t got = hand ? hand->CmdGetTime(t) : fing->CmdGetTime(t);
    if (got != 1) return;
    const auto host = HostNow();
    if (!host) return;
    double drift = 0;
    const auto readerLocal = t.ToLocalTime();
    const auto hostLocal = host->ToLocalTime();
    if (readerLocal && hostLocal) drift = std::chrono::duration<double>(*readerLocal - *hostLocal).count();
    const bool set = !rs.clockSetOnce || !readerLocal || std::fabs(drift) > m_config.clockMaxDriftS;
    if (set) {
        KYR_TIME_DATE hostTime = *host;
        const int32_t put = hand ? hand->CmdPutTime(hostTime) : fing->CmdSetTime(hostTime);
        if (put == 1) {
            char buf[80];
            std::snprintf(buf, sizeof buf, "clock set from the host (drift %.0f s)", drift);
            Log(Level::Info, m_config.name, static_cast<int>(rs.config.address), buf);
        }
        m_store.ReaderClock(m_config.name, rs.config.address, drift, put == 1);
        if (put != 1) return;
    } else {
        m_store.ReaderClock(m_config.name, rs.config.address, drift, false);
    }
    rs.clockSetOnce = true;
    rs.nextClockCheck = now + std::chrono::milliseconds(m_clockCheckMs);
}

bool LineWorker::ServeFinger(Reader& rs, CKyrFingerReader& r) {
    KYR_ML_STATUS st;
    const int32_t ok = r.CmdGetStatus(&st);
    m_metrics->Update([&](LineCounters& c) {
        ++c.polls;
        ++c.readers[rs.config.address].polls;
    });
    if (ok != 1) {
        ReaderDown(rs, r, "status");
        return false;
    }
    ReaderUp(rs);
    std::string text = std::string("ok") + (st.tamper ? " tamper" : "") + (st.duress_detected ? " duress" : "") +
                       (st.dbase_full ? " database-full" : "");
    m_store.ReaderSeen(m_config.name, rs.config.address, rs.config.familyName, text);
    if (!rs.identified) {
        KYR_ML_READER_INFO info;
        if (r.CmdGetReaderInfo(info) == 1) {
            rs.identified = true;
            m_store.ReaderIdentified(m_config.name, rs.config.address, rs.config.familyName,
                                     KyrMLModelName(info.mlModel), std::to_string(info.serialNumber));
        }
    }
    KeepClock(rs, r, true);
    if (rs.fingerUsers && !Stopping() && (!m_mayRead || m_mayRead())) {
        const size_t budget = m_config.transport == "modem" ? SIZE_MAX : kUserStepsPerPass;
        if (!rs.fingerUsers->Step(r, budget, [this] { return Stopping(); })) CountError(rs, r);
    }
    return true;
}

bool LineWorker::ServeHand(Reader& rs, CKyrHandReader& r, bool drainAll) {
    KYR_STATUS st;
    const int32_t ok = r.CmdGetStatus(&st);
    m_metrics->Update([&](LineCounters& c) {
        ++c.polls;
        ++c.readers[rs.config.address].polls;
    });
    if (ok != 1) {
        ReaderDown(rs, r, "status");
        return false;
    }
    ReaderUp(rs);
    m_store.ReaderSeen(m_config.name, rs.config.address, rs.config.familyName, HandStatusText(st));
    if (rs.misconfigured) return true;
    // Whatever the status says, a get whose fate is unknown (and the last
    // get of an earlier run of the agent) is settled first.
    if (rs.recoverPending && !Recover(rs, r)) return true;
    if (!rs.identified) Identify(rs, r);
    if (drainAll) {
        // One call collects everything: the clock is kept first, so that
        // the record of its setting goes with this call, and the datalog is
        // read to its end whatever the status said before.
        KeepClock(rs, r, false);
        if (!Stopping()) (void)Drain(rs, r);
        SyncUsers(rs, r);
        return true;
    }
    if (st.dlog_rdy) (void)Drain(rs, r);
    if (!Stopping()) KeepClock(rs, r, false);
    SyncUsers(rs, r);
    return true;
}

bool LineWorker::MayRead() {
    if (!m_mayRead || m_mayRead()) return true;
    m_metrics->Update([&](LineCounters& c) { ++c.readsWithheld; });
    return false;
}

void LineWorker::SyncUsers(Reader& rs, CKyrHandReader& r) {
    // Only between the datalog's steps: a get whose fate is unknown is
    // settled by the read-again call before anything else is sent. A line
    // whose hold is not confirmed sends nothing.
    if (!rs.users || rs.recoverPending || Stopping()) return;
    if (m_mayRead && !m_mayRead()) return;
    // A modem line is up only for the call that collects it: the whole
    // change is sent in that call.
    const size_t budget = m_config.transport == "modem" ? SIZE_MAX : kUserStepsPerPass;
    if (!rs.users->Step(r, budget, [this] { return Stopping(); })) CountError(rs, r);
}

bool LineWorker::Recover(Reader& rs, CKyrHandReader& r) {
    const int address = static_cast<int>(rs.config.address);
    KYR_DATALOG again;
    int32_t ok = 0;
    {
        SingleAttempt once(r);
        // A rewinding reader moves its pointer on this command too.
        if (!MayRead()) return false;
        ok = r.CmdGetDatalogAgain(again);
    }
    if (m_mayRead && !m_mayRead()) m_metrics->Update([&](LineCounters& c) { ++c.lateReads; });
    if (ok != 1) {
        CountError(rs, r);
        if (r.GetError() == KYR_ERROR_RESPONSE && m_config.prevDatalog == KYR_PREV_DATALOG_REWINDS) {
            // The reader's previous-record command does not move its
            // pointer back: reading on would skip records at every recovery.
            rs.misconfigured = true;
            Log(Level::Error, m_config.name, address,
                "the reader does not rewind on its previous-record command: set prev_datalog = \"keeps\" for "
                "this line; its datalog is not read until then");
            m_store.ReaderFailed(m_config.name, rs.config.address, rs.config.familyName,
                                 "prev_datalog: the reader keeps its pointer");
        }
        return false;
    }
    if (again.format == KYR_DLF_BUFFER_EMPTY) {
        rs.recoverPending = false;
        return true;
    }
    const RecordBytes bytes = BytesOf(again);
    // A reader that keeps its pointer answers the record it sent last, again
    // and again: it is stored, or it is new. One that rewinds steps back at
    // each previous-record command, so a recovery cut off before its end and
    // asked again lands a record or a few further back: those, and the ones
    // after them that the next gets send again, are stored already.
    const size_t depth = m_config.prevDatalog == KYR_PREV_DATALOG_REWINDS ? kRewindDepth : 1;
    std::vector<RecordBytes> recent;
    std::string error;
    if (!m_store.RecentRecords(m_config.name, rs.config.address, depth, recent, error)) {
        Log(Level::Error, m_config.name, address, "store: " + error);
        return false;
    }
    const auto match = std::find(recent.begin(), recent.end(), bytes);
    if (match != recent.end()) {
        // The record the reader sent last is stored already: the lost get
        // never reached the reader, or its record was committed.
        rs.stored.assign(std::make_reverse_iterator(match), recent.rend());
        rs.recoverPending = false;
        return true;
    }
    rs.stored.clear();
    if (!m_store.StorePunch(m_config.name, rs.config.address, bytes, again, error)) {
        Log(Level::Error, m_config.name, address, "store: " + error + "; the record is asked for again");
        return false;
    }
    Log(Level::Info, m_config.name, address, "record whose reply was lost recovered and stored");
    m_metrics->Update([&](LineCounters& c) {
        ++c.records;
        ++c.readers[rs.config.address].records;
    });
    rs.recoverPending = false;
    return true;
}

bool LineWorker::Drain(Reader& rs, CKyrHandReader& r) {
    const int address = static_cast<int>(rs.config.address);
    while (!Stopping()) {
        if (rs.recoverPending && !Recover(rs, r)) return false;
        KYR_DATALOG d;
        int32_t ok = 0;
        {
            SingleAttempt once(r);
            // Checked last before the get goes out: the line may have been
            // taken over while this agent was paused.
            if (!MayRead()) return false;
            ok = r.CmdGetDatalog(d);
        }
        // The reply came after the lease ended: the get may have reached
        // the reader after another agent took the line over.
        if (m_mayRead && !m_mayRead()) m_metrics->Update([&](LineCounters& c) { ++c.lateReads; });
        if (ok != 1) {
            // The get may have reached the reader and its reply been lost.
            rs.recoverPending = true;
            ReaderDown(rs, r, "datalog");
            return false;
        }
        if (d.format == KYR_DLF_BUFFER_EMPTY) return true;
        const RecordBytes bytes = BytesOf(d);
        if (!rs.stored.empty()) {
            // After a recovery that landed further back: the reader sends
            // again what is stored, in order, up to where the store ends.
            const bool again = rs.stored.front() == bytes;
            if (again) {
                rs.stored.pop_front();
                continue;
            }
            rs.stored.clear();
        }
        std::string error;
        if (!m_store.StorePunch(m_config.name, rs.config.address, bytes, d, error)) {
            // Not stored: it is the record the reader sent last, which the
            // read-again call answers (here, or at the line's new owner).
            rs.recoverPending = true;
            Log(Level::Error, m_config.name, address, "store: " + error + "; the record is asked for again");
            return false;
        }
        m_metrics->Update([&](LineCounters& c) {
            ++c.records;
            ++c.readers[rs.config.address].records;
        });
    }
    return true;
}

}  // namespace Tarnwick::RdrAccess::Agent
