// Events a simulated reader produces on a host's request: verifications,
// denials and door events, one at a time, from an events file, or as punches
// of random enrolled users.
#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "rdraccess/datalog.h"
#include "rdraccess/identifiers.h"
#include "rdraccess/status.h"
#include "rdraccess/user.h"
#include "sim/sim_internal.h"

namespace Tarnwick::RdrAccess::Sim {

namespace {

// Turns event descriptions into changes on simulated hand readers, driven by one table that says
// what each event logs, which ID it accepts and which monitor inputs it moves. Script text is
// parsed and checked against that table into timed events, which the player's thread injects into
// the addressed readers when they fall due. The same thread can punch random enrolled users at a
// fixed interval. Both routes end in InjectEvent, which applies the table's rules. The player's
// stop flag is shared under a mutex, which is released while readers are called.
struct EventInfo {
    SimEventKind kind;
    const char* name;
    int32_t format;     // the datalog format logged, or -1 for none
    bool needsUser;     // the ID must be enrolled
    bool needsStranger; // the ID must not be enrolled
    uint8_t setInputs;  // monitor inputs the event makes active
    uint8_t clearInputs;
};

constexpr std::array<EventInfo, 10> kEvents = {{
    {SimEventKind::Verified, "verified", KYR_DLF_IDENTITY_VERIFIED, true, false, 0, 0},
    {SimEventKind::Denied, "denied", KYR_DLF_ACCESS_DENIED, true, false, 0, 0},
    {SimEventKind::Unknown, "unknown", KYR_DLF_IDENTITY_UNKNOWN, false, true, 0, 0},
    {SimEventKind::TimeZone, "timezone", KYR_DLF_ACCESS_REFUSED_TZ, true, false, 0, 0},
    {SimEventKind::Duress, "duress", KYR_DLF_DURESS_ALARM, true, false, 0, 0},
    {SimEventKind::DoorForced, "door-forced", KYR_DLF_DOOR_FORCED_OPEN, false, false, KYR_MON_STAT_DOOR_ST, 0},
    {SimEventKind::DoorOpenTooLong, "door-open-too-long", KYR_DLF_DOOR_OPEN_TOO_LONG, false, false,
     KYR_MON_STAT_DOOR_ST, 0},
    {SimEventKind::DoorClosed, "door-closed", -1, false, false, 0, KYR_MON_STAT_DOOR_ST},
    {SimEventKind::Tamper, "tamper", KYR_DLF_TAMPER_ACTIVATED, false, false, KYR_MON_STAT_TMPR_ST, 0},
    {SimEventKind::RequestToExit, "request-to-exit", KYR_DLF_REQ_EXIT_ACTIVATED, false, false, 0, 0},
}};

const EventInfo& InfoOf(SimEventKind kind) {
    for (const auto& e : kEvents) {
        if (e.kind == kind) return e;
    }
    // A kind without a table entry is treated as the first one, verified, so a new kind needs its
    // own row.
    return kEvents[0];
}

// Either flag means that the event carries an ID: the parser then demands one and InjectEvent logs
// it.
bool UsesUser(const EventInfo& e) { return e.needsUser || e.needsStranger; }

// The inputs are the third status byte; reading them back lets an event change its own bits and
// keep the others.
uint8_t MonitorInputs(const SimHandReader& r) { return r.GetStatusBytes()[2]; }

[[noreturn]] void Refuse(size_t line, const std::string& why) {
    throw std::invalid_argument("line " + std::to_string(line) + ": " + why);
}

// Requires a leading digit because strtoul itself accepts blanks and signs, and would wrap "-1" to
// a huge value. errno is cleared first since strtoul sets it on overflow but does not reset it. On
// failure, out is left alone.
bool ParseUnsigned(const std::string& text, unsigned long max, unsigned long& out) {
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long v = std::strtoul(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v > max) return false;
    out = v;
    return true;
}

// Works in whole numbers to avoid rounding: "2.5" gives whole 2 and frac 5, padded to 500, so 2500
// ms. Digits are required on both sides of a point, so ".5" and "1." are refused.
bool ParseSeconds(const std::string& text, uint32_t& ms) {
    const auto dot = text.find('.');
    unsigned long whole = 0;
    if (!ParseUnsigned(text.substr(0, dot), 86400, whole)) return false;
    unsigned long frac = 0;
    if (dot != std::string::npos) {
        std::string digits = text.substr(dot + 1);
        if (digits.empty() || digits.size() > 3 || !ParseUnsigned(digits, 999, frac)) return false;
        while (digits.size() < 3) {
            digits += '0';
            frac *= 10;
        }
    }
    ms = static_cast<uint32_t>(whole * 1000 + frac);
    // The limit on the whole part still lets "86400.5" through; this test refuses it.
    return ms <= 86400u * 1000u;
}

// One engine per thread, so the player's thread and other callers can draw numbers without a lock.
std::mt19937& Random() {
    thread_local std::mt19937 engine{std::random_device{}()};
    return engine;
}

}  // namespace

const char* SimEventName(SimEventKind kind) noexcept { return InfoOf(kind).name; }

bool ParseSimSeconds(const std::string& text, uint32_t& ms) noexcept {
    try {
        return ParseSeconds(text, ms);
    } catch (const std::exception&) {  // allocation of the digit texts
        return false;
    }
}

// The ID checks come before any change, so a refused event leaves both the monitor inputs and the
// log as they were.
bool SimHandReader::InjectEvent(const SimEvent& event) {
    const EventInfo& info = InfoOf(event.kind);
    if (UsesUser(info)) {
        const bool enrolled = FindUser(event.id).has_value();
        if (info.needsUser && !enrolled) return false;
        if (info.needsStranger && enrolled) return false;
    }
    if (info.setInputs != 0 || info.clearInputs != 0) {
        SetMonitorInputs(static_cast<uint8_t>((MonitorInputs(*this) | info.setInputs) & ~info.clearInputs));
    }
    if (info.format >= 0) {
        std::array<uint8_t, 5> raw2{};
        // Only a verification carries a time-and-attendance code; other events log five zero bytes
        // here.
        if (event.kind == SimEventKind::Verified) raw2[0] = event.taCode;
        LogEvent(static_cast<uint8_t>(info.format), UsesUser(info) ? event.id : SimId{}, raw2);
    }
    return true;
}

// Picks from a copy of the user list, so the chosen user may be gone by the time of the punch;
// InjectEvent checks enrolment again and the result is then nullopt.
std::optional<SimId> SimHandReader::PunchRandomUser() {
    const std::vector<SimUserImage> users = GetUsers();
    if (users.empty()) return std::nullopt;
    std::uniform_int_distribution<size_t> pick(0, users.size() - 1);
    SimId id{};
    std::copy_n(users[pick(Random())].begin(), id.size(), id.begin());
    if (!InjectEvent(SimEvent{SimEventKind::Verified, id, 0})) return std::nullopt;
    return id;
}

// Stops at the first user that cannot be stored, so the returned count may be below the one asked
// for.
size_t SimHandReader::EnrollUsers(uint32_t count, uint32_t firstId) {
    size_t stored = 0;
    // The sum is taken in 64 bits: 4294967295 + 2 would wrap to 1 in 32 bits and the loop would
    // store nobody.
    for (uint64_t n = firstId; n < uint64_t{firstId} + count && n <= 9999999999ull; ++n) {
        KYR_USER_RECORD u;
        if (!u.pID.SetID(std::to_string(n))) break;
        for (size_t i = 0; i < u.pTemplateVector.str.size(); ++i) {
            // The template is a fixed function of ID and position, so runs repeat: ID 1 starts 32,
            // 49. Only the low byte is kept, so IDs 256 apart get equal templates.
            u.pTemplateVector.str[i] = static_cast<uint8_t>(n * 31 + i * 17 + 1);
        }
        SimUserImage image{};
        CKyrUserRecord codec(&u);
        if (codec.ToBinary(image.data()) != 1 || !AddUser(image)) break;
        ++stored;
    }
    return stored;
}

// The first bad line throws invalid_argument with its number, so a caller gets the whole script or
// none of it.
std::vector<SimTimedEvent> ParseSimEvents(const std::string& text) {
    std::vector<SimTimedEvent> out;
    std::istringstream in(text);
    std::string raw;
    size_t number = 0;
    while (std::getline(in, raw)) {
        // Counted before blank and comment lines are skipped, so that messages give the line's
        // place in the text.
        ++number;
        if (const auto hash = raw.find('#'); hash != std::string::npos) raw.erase(hash);
        std::istringstream words(raw);
        std::vector<std::string> w;
        for (std::string s; words >> s;) w.push_back(s);
        if (w.empty()) continue;
        if (w.size() < 3) Refuse(number, "expected SECONDS ADDRESS EVENT [ID] [CODE]");
        SimTimedEvent e;
        if (!ParseSeconds(w[0], e.atMs)) Refuse(number, "'" + w[0] + "' is not a time in seconds (0 to 86400)");
        unsigned long address = 0;
        if (!ParseUnsigned(w[1], 254, address) || address == KYR_BROADCAST_ADDRESS) {
            Refuse(number, "'" + w[1] + "' is not a reader address (0 to 254, not 170)");
        }
        e.address = static_cast<uint8_t>(address);
        const auto info = std::find_if(kEvents.begin(), kEvents.end(),
                                       [&](const EventInfo& i) { return w[2] == i.name; });
        if (info == kEvents.end()) {
            std::string names;
            for (const auto& i : kEvents) names += std::string(names.empty() ? "" : ", ") + i.name;
            Refuse(number, "unknown event '" + w[2] + "' (events: " + names + ")");
        }
        e.event.kind = info->kind;
        size_t next = 3;
        if (UsesUser(*info)) {
            KYR_ID id;
            const bool digits = w.size() > 3 && !w[3].empty() && w[3].size() <= 10 &&
                                w[3].find_first_not_of("0123456789") == std::string::npos;
            if (!digits || !id.SetID(w[3])) Refuse(number, std::string("'") + info->name + "' needs a user ID of 1 to 10 digits");
            e.event.id = id.pBCD;
            next = 4;
        }
        // The code is optional and belongs to verifications alone; a word left over after any
        // event is refused below.
        if (info->kind == SimEventKind::Verified && w.size() > next) {
            unsigned long code = 0;
            if (w[next] == "in") {
                code = KYR_DATA_IN;
            } else if (w[next] == "out") {
                code = KYR_DATA_OUT;
            } else if (!ParseUnsigned(w[next], 255, code)) {
                Refuse(number, "'" + w[next] + "' is not a time-and-attendance code (in, out or 0 to 255)");
            }
            e.event.taCode = static_cast<uint8_t>(code);
            ++next;
        }
        if (w.size() > next) Refuse(number, "unexpected '" + w[next] + "'");
        out.push_back(e);
    }
    // A stable sort keeps events with equal times in the order of the text.
    std::stable_sort(out.begin(), out.end(),
                     [](const SimTimedEvent& a, const SimTimedEvent& b) { return a.atMs < b.atMs; });
    return out;
}

// What Stop and the player's thread share: stop is read and written under mutex, and wake ends a
// wait early.
struct SimEventPlayer::Control {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
};

SimEventPlayer::SimEventPlayer(SimLine& line, std::vector<SimTimedEvent> script, uint32_t punchEveryMs)
    : m_line(line), m_script(std::move(script)), m_punchEveryMs(punchEveryMs), m_control(std::make_unique<Control>()) {
    // Run walks the script front to back and waits for its next entry, so it relies on this order
    // whatever the caller passed.
    std::stable_sort(m_script.begin(), m_script.end(),
                     [](const SimTimedEvent& a, const SimTimedEvent& b) { return a.atMs < b.atMs; });
    m_scriptDone.store(m_script.empty());
    // Started last because Run uses the members set above. The line is held by reference and must
    // outlive the thread.
    m_control->thread = std::thread([this] { Run(); });
}

SimEventPlayer::~SimEventPlayer() { Stop(); }

// Sets the flag under the mutex so that the wake-up cannot fall between the thread's test and its
// wait. A batch already being played finishes before join returns. A later call, such as the
// destructor's, finds nothing to join.
void SimEventPlayer::Stop() {
    {
        std::lock_guard lock(m_control->mutex);
        m_control->stop = true;
    }
    m_control->wake.notify_all();
    if (m_control->thread.joinable()) m_control->thread.join();
}

void SimEventPlayer::Run() {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    Clock::time_point nextPunch = start + std::chrono::milliseconds(m_punchEveryMs);
    size_t next = 0;
    std::unique_lock lock(m_control->mutex);
    while (!m_control->stop) {
        const bool scriptLeft = next < m_script.size();
        if (!scriptLeft && m_punchEveryMs == 0) break;
        Clock::time_point due = Clock::time_point::max();
        if (scriptLeft) due = start + std::chrono::milliseconds(m_script[next].atMs);
        if (m_punchEveryMs != 0) due = std::min(due, nextPunch);
        // True means stop was set; a timeout returns false and goes on to play what is due.
        if (m_control->wake.wait_until(lock, due, [this] { return m_control->stop; })) break;
        // The readers take the line's lock: events are produced without ours.
        lock.unlock();
        const Clock::time_point now = Clock::now();
        // Plays everything overdue in one pass, so script events are delayed by a late wake-up but
        // not dropped. A missing reader counts as a refusal.
        while (next < m_script.size() && start + std::chrono::milliseconds(m_script[next].atMs) <= now) {
            const SimTimedEvent& e = m_script[next++];
            SimHandReader* r = m_line.FindReader(e.address);
            if (r != nullptr && r->InjectEvent(e.event)) {
                m_played.fetch_add(1);
            } else {
                m_refused.fetch_add(1);
            }
        }
        // Set after the last event was injected and counted, not when it was merely taken from the
        // script.
        if (next >= m_script.size()) m_scriptDone.store(true);
        // With a 1000 ms interval and a wake-up at 3500 ms, a punch due at 1000 is made once per
        // reader and the next falls due at 4000.
        if (m_punchEveryMs != 0 && nextPunch <= now) {
            for (unsigned a = 0; a < 255; ++a) {
                SimHandReader* r = m_line.FindReader(static_cast<uint8_t>(a));
                if (r != nullptr && r->PunchRandomUser()) m_played.fetch_add(1);
            }
            // A late wake-up does not make up for the punches it missed.
            while (nextPunch <= now) nextPunch += std::chrono::milliseconds(m_punchEveryMs);
        }
        lock.lock();
    }
}

}  // namespace Tarnwick::RdrAccess::Sim
