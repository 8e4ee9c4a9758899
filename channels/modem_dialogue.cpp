// The AT dialogue of a modem line, the same on every platform.
#include "channels/modem_dialogue.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "channels/clock.h"

namespace Tarnwick::RdrAccess::modem_dialogue {

namespace {

std::atomic<uint32_t> g_guardMs{1000};

bool StartsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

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

bool IsEcho(const std::string& line, const std::string& command) {
    if (line.size() != command.size()) return false;
    for (size_t k = 0; k < line.size(); ++k) {
        if (std::toupper(static_cast<unsigned char>(line[k])) != std::toupper(static_cast<unsigned char>(command[k])))
            return false;
    }
    return true;
}

// Ends the hang-up of `line` with `result`: the reply to the hang-up request,
// then the idle call state.
void FinishDrop(Queue& q, Call& line, Device& device, int32_t result) {
    if (line.dtrDropped) {
        device.SetDtr(true);
        line.dtrDropped = false;
    }
    Post(q, line, KYR_LINE_REPLY, line.call, line.dropRequest, result);
    Post(q, line, KYR_LINE_CALLSTATE, line.call, KYR_LINECALLSTATE_IDLE, result);
    line.call = 0;
    line.phase = Phase::None;
    line.step = Step::None;
    line.text.clear();
}

void SetStep(Call& line, Step step, int64_t ms) {
    line.step = step;
    line.stepDeadline = std::min(clock::NowMs() + ms, line.dropDeadline);
}

// Writes a command of the hang-up; a failed write ends the hang-up.
bool DropWrite(Queue& q, Call& line, Device& device, const std::string& text) {
    const int32_t rc = device.Write(text);
    if (rc != KYR_MODEM_OK) {
        FinishDrop(q, line, device, rc);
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

void StartEscape(Call& line) { SetStep(line, Step::GuardBefore, GuardSilence()); }

// The call ended without a hang-up of ours (the far end or the device).
void Disconnected(Queue& q, Call& line, int32_t reason) {
    line.phase = Phase::Lost;
    Post(q, line, KYR_LINE_CALLSTATE, line.call, KYR_LINECALLSTATE_DISCONNECTED, reason);
}

// The call is up: from here on the data belongs to the channel and no
// further byte is read.
void Connected(Queue& q, Call& line) {
    line.awaitLf = false;
    line.phase = Phase::Online;
    line.carrierSeen = false;
    line.nextCarrierCheck = clock::NowMs();
    Post(q, line, KYR_LINE_CALLSTATE, line.call, KYR_LINECALLSTATE_CONNECTED, 0);
}

// One complete result line from the modem; `cr` when it ended at a CR.
void OnResult(Queue& q, Call& line, Device& device, const std::string& r, bool cr) {
    if (line.phase == Phase::Dialing) {
        if (StartsWith(r, "CONNECT")) {
            if (cr) {
                line.awaitLf = true;
                line.lfDeadline = clock::NowMs() + kLfWaitMs;
            } else {
                Connected(q, line);
            }
        } else if (r == "BUSY") {
            line.phase = Phase::Ended;
            Post(q, line, KYR_LINE_CALLSTATE, line.call, KYR_LINECALLSTATE_BUSY, KYR_MODEM_BUSY);
        } else if (const int32_t reason = CallEndReason(r); reason != 0) {
            Post(q, line, KYR_LINE_CALLSTATE, line.call, KYR_LINECALLSTATE_IDLE, reason);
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
            if (IsFinal(r)) FinishDrop(q, line, device, KYR_MODEM_OK);
            break;
        case Step::DtrLow:
            if (r == "OK" || hungUp) FinishDrop(q, line, device, KYR_MODEM_OK);
            break;
        case Step::GuardAfter:
            if (r == "OK") {
                if (DropWrite(q, line, device, "ATH\r")) SetStep(line, Step::Ath, kCommandMs);
            } else if (hungUp) {
                FinishDrop(q, line, device, KYR_MODEM_OK);
            }
            break;
        case Step::GuardBefore:
            // Whatever arrives during the guard time is data of the call,
            // except the modem reporting that the call has ended.
            if (hungUp) FinishDrop(q, line, device, KYR_MODEM_OK);
            break;
        case Step::None:
            break;
    }
}

}  // namespace

void SetGuardTime(uint32_t ms) noexcept { g_guardMs.store(ms); }

std::string Trim(const std::string& s) {
    size_t b = 0;
    size_t e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

std::string Command(Device& device, const std::string& command, uint32_t boundMs, std::vector<std::string>* info) {
    if (device.Write(command + "\r") != KYR_MODEM_OK) return {};
    const int64_t deadline = clock::NowMs() + boundMs;
    std::string text;
    std::string line;
    for (int guard = 0; guard < 100000; ++guard) {
        const int64_t left = deadline - clock::NowMs();
        if (left <= 0) return {};
        uint8_t buf[64];
        const int64_t n = device.Read(buf, sizeof buf, left);
        if (n < 0) return {};  // hung up or failed
        for (int64_t i = 0; i < n; ++i) {
            if (!AddByte(text, buf[i], line)) continue;
            if (IsFinal(line)) return line;
            if (!IsEcho(line, command) && info != nullptr && info->size() < 16) info->push_back(line);
        }
    }
    return {};
}

int32_t Identify(Device& device, uint32_t boundMs, std::string& ident) {
    ident.clear();
    if (Command(device, "AT", boundMs) != "OK") return KYR_MODEM_NO_RESPONSE;
    std::vector<std::string> info;
    if (Command(device, "ATI", boundMs, &info) == "OK" && !info.empty()) {
        // Printable text only, and not too much of it: the name is shown
        // and compared by hosts.
        for (const char c : info.front()) {
            if (ident.size() >= kMaxIdent) break;
            if (c >= 0x20 && c <= 0x7E) ident.push_back(c);
        }
        ident = Trim(ident);
    }
    return KYR_MODEM_OK;
}

int32_t Reset(Device& device) {
    std::string r = Command(device, "ATZ", kCommandMs);
    if (r == "OK") {
        r = Command(device, "ATE0V1&C1&D2", kCommandMs);
        if (r == "ERROR") r = Command(device, "ATE0V1", kCommandMs);
    }
    if (r == "OK") return KYR_MODEM_OK;
    return r == "ERROR" ? KYR_MODEM_ERROR_REPLY : KYR_MODEM_NO_RESPONSE;
}

void Post(Queue& q, const Call& line, uint32_t id, uint32_t device, uint32_t p1, int32_t p2) {
    KYR_LINE_MESSAGE m;
    m.hDevice = device;
    m.dwMessageID = id;
    m.dwCallbackInstance = line.slot;
    m.dwParam1 = p1;
    m.dwParam2 = p2;
    q.push_back(m);
}

int32_t Dial(Queue& q, Call& line, Device& device, uint32_t call, uint32_t request, const std::string& number) {
    if (line.call != 0 || line.phase != Phase::None) return KYR_MODEM_LINE_BUSY;
    device.FlushInput();
    line.text.clear();
    line.leftover.clear();
    line.awaitLf = false;
    if (const int32_t rc = device.Write("ATD" + number + "\r"); rc != KYR_MODEM_OK) return rc;
    line.call = call;
    line.phase = Phase::Dialing;
    Post(q, line, KYR_LINE_REPLY, call, request, KYR_MODEM_OK);
    return KYR_MODEM_OK;
}

int32_t Hangup(Queue& q, Call& line, Device& device, uint32_t call, uint32_t request, uint32_t boundMs) {
    if (line.call != call || line.phase == Phase::None) {
        // The call has already ended: nothing to hang up.
        Post(q, line, KYR_LINE_REPLY, call, request, KYR_MODEM_OK);
        Post(q, line, KYR_LINE_CALLSTATE, call, KYR_LINECALLSTATE_IDLE, KYR_MODEM_OK);
        return KYR_MODEM_OK;
    }
    if (line.phase == Phase::Dropping) return KYR_MODEM_LINE_BUSY;
    const Phase was = line.phase;
    line.phase = Phase::Dropping;
    line.dropRequest = request;
    line.dropDeadline = clock::NowMs() + boundMs;
    line.text.clear();
    if (line.dead) {
        FinishDrop(q, line, device, KYR_MODEM_NO_RESPONSE);
    } else if (was == Phase::Ended) {
        FinishDrop(q, line, device, KYR_MODEM_OK);  // busy: the modem is back in command mode
    } else if (was == Phase::Lost) {
        if (DropWrite(q, line, device, "ATH\r")) SetStep(line, Step::Ath, kCommandMs);
    } else if (was == Phase::Dialing) {
        // Any character ends a dial in progress.
        if (DropWrite(q, line, device, "\r")) SetStep(line, Step::Abort, kCommandMs);
    } else if (line.modemLines && device.SetDtr(false)) {
        line.dtrDropped = true;
        SetStep(line, Step::DtrLow, kDtrWaitMs);
    } else {
        StartEscape(line);
    }
    return KYR_MODEM_OK;
}

void Release(Call& line, Device& device, uint32_t call) {
    if (line.call != call) return;
    if (line.dtrDropped) device.SetDtr(true);
    line.dtrDropped = false;
    line.call = 0;
    line.phase = Phase::None;
    line.step = Step::None;
    line.text.clear();
}

void CarrierLost(Queue& q, Call& line, uint32_t call) {
    if (line.call != call || line.phase != Phase::Online) return;
    Disconnected(q, line, KYR_MODEM_NO_CARRIER);
}

bool OnByte(Queue& q, Call& line, Device& device, uint8_t b) {
    if (line.awaitLf) {
        // Only the LF of the result code is the modem's: any other byte is
        // the first of the call's data (and no data byte comes before the
        // result code has ended).
        if (b != '\n') line.leftover.push_back(static_cast<char>(b));
        Connected(q, line);
        return false;
    }
    std::string text;
    if (AddByte(line.text, b, text)) OnResult(q, line, device, text, b == '\r');
    return line.phase != Phase::Online;
}

void OnTimers(Queue& q, Call& line, Device& device, int64_t now) {
    if (line.awaitLf && now >= line.lfDeadline) Connected(q, line);
    if (line.phase == Phase::Online && line.modemLines && !line.dead && now >= line.nextCarrierCheck) {
        line.nextCarrierCheck = now + kCarrierCheckMs;
        if (device.CarrierDetect()) {
            line.carrierSeen = true;
        } else if (line.carrierSeen) {
            Disconnected(q, line, KYR_MODEM_NO_CARRIER);
        }
    }
    if (line.phase != Phase::Dropping) return;
    if (now >= line.dropDeadline) {
        FinishDrop(q, line, device, KYR_MODEM_TIMEOUT);
        return;
    }
    if (now < line.stepDeadline) return;
    switch (line.step) {
        case Step::Abort:
            if (DropWrite(q, line, device, "ATH\r")) SetStep(line, Step::Ath, kCommandMs);
            break;
        case Step::DtrLow:
            // DTR is not wired to the modem, or the modem ignores it.
            device.SetDtr(true);
            line.dtrDropped = false;
            StartEscape(line);
            break;
        case Step::GuardBefore:
            if (DropWrite(q, line, device, "+++")) SetStep(line, Step::GuardAfter, GuardSilence() + kCommandMs);
            break;
        case Step::GuardAfter:
        case Step::Ath:
            FinishDrop(q, line, device, KYR_MODEM_NO_RESPONSE);
            break;
        case Step::None:
            break;
    }
}

void OnDeviceGone(Queue& q, Call& line, Device& device) {
    line.dead = true;
    switch (line.phase) {
        case Phase::Online:
            Disconnected(q, line, KYR_MODEM_NO_CARRIER);
            break;
        case Phase::Dialing:
            Post(q, line, KYR_LINE_CALLSTATE, line.call, KYR_LINECALLSTATE_IDLE, KYR_MODEM_NO_CARRIER);
            line.call = 0;
            line.phase = Phase::None;
            break;
        case Phase::Dropping:
            FinishDrop(q, line, device, KYR_MODEM_NO_RESPONSE);
            break;
        default:
            break;
    }
}

int64_t NextDue(const Call& line, int64_t now, int64_t wait) {
    if (line.phase == Phase::Online && line.modemLines && !line.dead) wait = std::min(wait, line.nextCarrierCheck - now);
    if (line.phase == Phase::Dropping) wait = std::min(wait, std::min(line.stepDeadline, line.dropDeadline) - now);
    if (line.awaitLf) wait = std::min(wait, line.lfDeadline - now);
    return wait;
}

}  // namespace Tarnwick::RdrAccess::modem_dialogue
