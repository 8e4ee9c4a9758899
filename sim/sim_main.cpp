// rdraccess-sim: a line of simulated hand and finger readers on a
// pseudo-terminal, a TCP port of 127.0.0.1 or behind a simulated dial-up
// modem, until interrupted.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rdraccess/sim.h"
#include "rdraccess/sim_modem.h"
#include "rdraccess/version.h"
#include "sim/sim_stop.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;

namespace {

// Writes to the stream the caller picks: stdout when help was asked for, stderr after an unknown
// argument. The adjacent literals join into one string that fprintf takes as its format, so a
// percent sign added to the text must be doubled. Defaults and ranges quoted here are plain text
// and repeat what main sets and checks, such as 512 users or finger addresses 0 to 32; a change in
// one place needs the same change in the other.
void Usage(FILE* out) {
    std::fprintf(out,
                 "usage: rdraccess-sim [--pty | --tcp [PORT] | --tcp-ports FIRST-LAST | --modem [--busy NUMBER]...]\n"
                 "                     [--addr N]... [--finger N]...\n"
                 "                     [--rate BITS] [--oriole] [--checksum] [--finger-checksum]\n"
                 "                     [--users N] [--prom-date TEXT] [--prev-datalog keeps|rewinds]\n"
                 "                     [--enroll N] [--events FILE] [--punch SECONDS] [--serial N]\n"
                 "  --pty             serve the line on a pseudo-terminal and print its path\n"
                 "  --tcp [PORT]      serve the line on 127.0.0.1:PORT (default 3001)\n"
                 "  --tcp-ports FIRST-LAST\n"
                 "                    serve a line on each port FIRST to LAST of 127.0.0.1, each\n"
                 "                    with the readers the other options describe, from one thread\n"
                 "  --modem           a dial-up modem on a pseudo-terminal (its path is printed);\n"
                 "                    every number dialled connects to the line\n"
                 "  --busy NUMBER     that number is busy (repeatable)\n"
                 "  --addr N          put a hand reader at address N (0-254, not 170); repeatable;\n"
                 "                    without --addr and --finger, one hand reader at address 1\n"
                 "  --finger N        put a finger reader at address N (0-32); repeatable\n"
                 "  --rate BITS       pace bytes as a serial line of BITS bit/s would\n"
                 "  --oriole          hand readers of the Oriole family (extended user records in banks)\n"
                 "  --checksum        hand readers whose frames carry the 8-bit checksum\n"
                 "  --finger-checksum finger readers whose frames carry the 8-bit checksum\n"
                 "  --users N         user capacity of each hand reader (default 512)\n"
                 "  --prev-datalog keeps|rewinds\n"
                 "                    the hand readers' previous-record command answers the record\n"
                 "                    last sent and keeps the read pointer, or also moves it back\n"
                 "                    so that the next read answers that record again (default keeps)\n"
                 "  --prom-date TEXT  firmware text of the finger readers; its leading\n"
                 "                    major.minor is their flash version (default \"01.05 2024-01-01\")\n"
                 "  --enroll N        enrol N made-up users (IDs 1 to N) on each hand reader\n"
                 "  --serial N        the serial number every reader reports (a replaced reader\n"
                 "                    is one with another serial number)\n"
                 "  --events FILE     play the hand readers' events of FILE at their times, one\n"
                 "                    a line: SECONDS ADDRESS EVENT [ID] [CODE], EVENT one of\n"
                 "                    verified, denied, unknown, timezone, duress, door-forced,\n"
                 "                    door-open-too-long, door-closed, tamper, request-to-exit\n"
                 "  --punch SECONDS   every SECONDS, a verification of a random enrolled user\n"
                 "                    on each hand reader\n"
                 "  --finger-other-user  faulty finger readers: a get by identifier answers\n"
                 "                    with the record of another user\n"
                 "  --finger-break-off N:REASON  faulty finger readers: the request for fragment\n"
                 "                    N (2 or more) of every user reply is refused with a NAK\n"
                 "                    of REASON (for example 4, end of user records)\n"
                 "  --finger-put-nak N:REASON:TIMES[:CODE]  faulty finger readers: the first\n"
                 "                    TIMES puts of a user are refused at fragment N (1 or more)\n"
                 "                    with a NAK of REASON (for example 17, unexpected code),\n"
                 "                    naming command CODE instead of the put\n"
                 "  --finger-late MS  faulty finger readers: every reply goes out MS ms late\n"
                 "  --version         print the library version and exit\n");
}

// Declared ahead because ParsePortRange calls it before its definition.
bool ParseNumber(const char* text, unsigned long max, unsigned long* out);

// FIRST-LAST, two ports, FIRST no greater than LAST.
bool ParsePortRange(const std::string& text, unsigned long* first, unsigned long* last) {
    // Splits at the first dash and leaves the rest to ParseNumber: "3001-3004" gives 3001 and
    // 3004. "-5-9" has an empty first part, "1--3" a second part with a minus, and "1-2-3" a
    // second part with text after its number, so each is refused.
    const size_t dash = text.find('-');
    // The && chain matters: the parts are compared only once both have parsed. On failure *first
    // may already hold a new value, so a caller must not go on with its ports.
    return dash != std::string::npos && ParseNumber(text.substr(0, dash).c_str(), 65535, first) &&
           ParseNumber(text.substr(dash + 1).c_str(), 65535, last) && *first != 0 && *first <= *last;
}

// Reads a whole decimal number from 0 to max. *out is written only on success, so a caller's
// default survives a refused text.
bool ParseNumber(const char* text, unsigned long max, unsigned long* out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    // strtoul sets errno on overflow but never clears it, so an old error would otherwise look
    // like one from this call.
    errno = 0;
    const unsigned long v = std::strtoul(text, &end, 10);
    // The end check refuses both "12x", where parsing stops at the x, and "abc", where it never
    // leaves the start. The minus needs its own test because strtoul accepts a sign and wraps the
    // value into the unsigned range: "-0" would pass as 0.
    if (errno != 0 || *end != '\0' || v > max || text[0] == '-') return false;
    *out = v;
    return true;
}

// The text of an events file into `text`: nullptr, or why it cannot be read.
// Only a regular file of at most a few megabytes is read: a directory reads
// as nothing and a device such as /dev/zero never ends.
const char* ReadEventsFile(const std::string& path, std::string& text) {
    constexpr std::uintmax_t kMaxBytes = 16 * 1024 * 1024;
    std::error_code ec;
    // These calls take an error_code, so a file system error comes back as a refusal text and not
    // as an exception, which main does not catch around this function.
    if (!std::filesystem::exists(path, ec)) return "no such file";
    if (!std::filesystem::is_regular_file(path, ec)) return "not a regular file";
    // The size is checked before anything is read, so an oversized file is turned away without
    // filling memory.
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return "its size cannot be read";
    if (size > kMaxBytes) return "file too large";
    std::ifstream in(path, std::ios::binary);
    if (!in) return "it cannot be opened";
    std::ostringstream all;
    // For an empty file this sets the fail bit of `all`, not of `in`, so an empty file gives an
    // empty text and no refusal.
    all << in.rdbuf();
    if (in.bad()) return "read failed";
    text = all.str();
    // Checked again on what was really read, since the file can grow between the size query and
    // the end of the read.
    if (text.size() > kMaxBytes) return "file too large";
    return nullptr;
}

}  // namespace

// Parses all options first, then builds the lines, opens the server or modem, prints where it
// listens, starts the event players and waits for a stop request. Returns 0 after a normal run,
// --help or --version, 1 when the server or modem cannot be opened, and 2 when an option or a
// reader is refused.
int main(int argc, char** argv) {
    bool pty = false;
    bool modem = false;
    std::vector<std::string> busy;
    unsigned long port = SimServer::kDefaultPort;
    // Non-zero is what selects the port range: ParsePortRange accepts no LAST below 1, so 0 is
    // free to mean a single port.
    unsigned long lastPort = 0;  // --tcp-ports: a line per port, port to lastPort
    // 0 means no pacing: WireTimeUs then returns 0. At 9600 bit/s a frame of 12 bytes takes 12 *
    // 10 * 1000000 / 9600 = 12500 microseconds, and its reply is not due before that.
    unsigned long rate = 0;
    unsigned long users = 512;
    unsigned long enroll = 0;
    unsigned long punchMs = 0;
    std::vector<SimTimedEvent> script;
    std::vector<uint8_t> addresses;
    std::vector<uint8_t> fingers;
    // Templates for the readers, copied for each address once parsing is over. Option order
    // therefore does not matter: "--addr 1 --oriole --addr 2" gives two readers of the Oriole
    // family.
    SimReaderConfig base;
    SimFingerReaderConfig fingerBase;
    // An option that needs a value matches only when another argument follows, so a trailing
    // "--rate" ends in the unknown-argument branch. The value is taken with ++i, after which
    // argv[i] is the value itself; the error messages rely on that.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        unsigned long v = 0;
        if (a == "--pty") {
            pty = true;
        } else if (a == "--modem") {
            // No other option takes this back: with --modem given, the server branch below is not
            // reached, whatever --pty or the TCP options say.
            modem = true;
        } else if (a == "--busy" && i + 1 < argc) {
            busy.push_back(argv[++i]);
        } else if (a == "--tcp-ports" && i + 1 < argc) {
            // Clears an earlier --pty, and a later --pty overrides the range in turn, so the last
            // of the two wins.
            pty = false;
            if (!ParsePortRange(argv[++i], &port, &lastPort)) {
                std::fprintf(stderr, "rdraccess-sim: bad port range '%s' (FIRST-LAST, 1 to 65535)\n", argv[i]);
                return 2;
            }
        } else if (a == "--tcp") {
            pty = false;
            // Drops the range of an earlier --tcp-ports; left non-zero, it would still select a
            // line per port.
            lastPort = 0;
            // The port is optional, so the next argument is taken only if it does not start with a
            // dash. "--tcp --addr 3" leaves the port as it was and lets the loop read --addr next.
            if (i + 1 < argc && argv[i + 1][0] != '-') {
                if (!ParseNumber(argv[++i], 65535, &port)) {
                    std::fprintf(stderr, "rdraccess-sim: bad port '%s'\n", argv[i]);
                    return 2;
                }
            }
        } else if (a == "--addr" && i + 1 < argc) {
            // The limit of 254 keeps out 255, which AddReader refuses as well. Duplicates are not
            // looked for here; SimLine::Add throws on them when the readers are built.
            if (!ParseNumber(argv[++i], 254, &v) || v == KYR_BROADCAST_ADDRESS) {
                std::fprintf(stderr, "rdraccess-sim: bad reader address '%s'\n", argv[i]);
                return 2;
            }
            addresses.push_back(static_cast<uint8_t>(v));
        } else if (a == "--finger" && i + 1 < argc) {
            if (!ParseNumber(argv[++i], 32, &v)) {
                std::fprintf(stderr, "rdraccess-sim: bad finger reader address '%s'\n", argv[i]);
                return 2;
            }
            fingers.push_back(static_cast<uint8_t>(v));
        } else if (a == "--finger-checksum") {
            fingerBase.fcs = KYR_CHECKSUM;
        } else if (a == "--finger-other-user") {
            fingerBase.answersForAnotherUser = true;
        } else if (a == "--finger-break-off" && i + 1 < argc) {
            const std::string arg = argv[++i];
            const size_t colon = arg.find(':');
            unsigned long frag = 0;
            unsigned long reason = 0;
            // The missing colon is tested first, since both substr calls depend on its position.
            // "3:4" gives fragment 3 and reason 4. Fragment 1 is refused because the option acts
            // on the requests for later fragments.
            if (colon == std::string::npos || !ParseNumber(arg.substr(0, colon).c_str(), 9, &frag) || frag < 2 ||
                !ParseNumber(arg.substr(colon + 1).c_str(), 255, &reason)) {
                std::fprintf(stderr, "rdraccess-sim: bad break-off '%s' (FRAGMENT:REASON, fragment 2 to 9)\n",
                             arg.c_str());
                return 2;
            }
            fingerBase.breakOffFragment = static_cast<uint8_t>(frag);
            fingerBase.breakOffReason = static_cast<uint8_t>(reason);
        } else if (a == "--finger-put-nak" && i + 1 < argc) {
            const std::string arg = argv[++i];
            const size_t first = arg.find(':');
            // Each search starts only if the one before it found a colon. Without that guard npos
            // + 1 would wrap to 0 and the search would begin again at the start of the text.
            const size_t second = first == std::string::npos ? first : arg.find(':', first + 1);
            unsigned long frag = 0;
            unsigned long reason = 0;
            const size_t third = second == std::string::npos ? second : arg.find(':', second + 1);
            unsigned long times = 0;
            // Stays 0 when the optional fourth part is left out, so an explicit 0 means the same
            // as no code.
            unsigned long code = 0;
            // In "1:17:3:20" the colons sit at 1, 4 and 6: the fragment is "1", the reason the 4 -
            // 1 - 1 = 2 characters "17", the times the 6 - 4 - 1 = 1 character "3", and the code
            // "20". With no third colon the times run to the end of the text. The test of `second`
            // must stay first, as the lengths are worked out from it.
            if (second == std::string::npos || !ParseNumber(arg.substr(0, first).c_str(), 9, &frag) || frag < 1 ||
                !ParseNumber(arg.substr(first + 1, second - first - 1).c_str(), 255, &reason) ||
                !ParseNumber(arg.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1)
                                 .c_str(),
                             1000000, &times) ||
                (third != std::string::npos && !ParseNumber(arg.substr(third + 1).c_str(), 255, &code))) {
                std::fprintf(stderr,
                             "rdraccess-sim: bad put refusal '%s' (FRAGMENT:REASON:TIMES[:CODE], fragment 1 to 9, "
                             "reason 0 to 255, times 0 to 1000000, code 0 to 255)\n",
                             arg.c_str());
                return 2;
            }
            // The limits given to ParseNumber above make these casts lossless; raising one of them
            // means widening the field too.
            fingerBase.putNakCommand = static_cast<uint8_t>(code);
            fingerBase.putNakFragment = static_cast<uint8_t>(frag);
            fingerBase.putNakReason = static_cast<uint8_t>(reason);
            fingerBase.putNakTimes = static_cast<uint32_t>(times);
        } else if (a == "--finger-late" && i + 1 < argc) {
            if (!ParseNumber(argv[++i], 60000, &v)) {
                std::fprintf(stderr, "rdraccess-sim: bad reply delay '%s' (0 to 60000 ms)\n", argv[i]);
                return 2;
            }
            fingerBase.replyDelayMs = static_cast<uint32_t>(v);
        } else if (a == "--prom-date" && i + 1 < argc) {
            fingerBase.promDate = argv[++i];
        } else if (a == "--rate" && i + 1 < argc) {
            if (!ParseNumber(argv[++i], 10000000, &rate)) {
                std::fprintf(stderr, "rdraccess-sim: bad rate '%s'\n", argv[i]);
                return 2;
            }
        } else if (a == "--prev-datalog" && i + 1 < argc) {
            const std::string mode = argv[++i];
            if (mode == "keeps") {
                base.prevDatalog = SimPrevDatalog::Keeps;
            } else if (mode == "rewinds") {
                base.prevDatalog = SimPrevDatalog::Rewinds;
            } else {
                std::fprintf(stderr, "rdraccess-sim: bad --prev-datalog '%s' (keeps or rewinds)\n", argv[i]);
                return 2;
            }
        } else if (a == "--users" && i + 1 < argc) {
            // 65535 is the most that the 16-bit userCapacity can take in the cast further down.
            if (!ParseNumber(argv[++i], 65535, &users) || users == 0) {
                std::fprintf(stderr, "rdraccess-sim: bad user capacity '%s'\n", argv[i]);
                return 2;
            }
        } else if (a == "--enroll" && i + 1 < argc) {
            if (!ParseNumber(argv[++i], 65535, &enroll)) {
                std::fprintf(stderr, "rdraccess-sim: bad user count '%s'\n", argv[i]);
                return 2;
            }
        } else if (a == "--punch" && i + 1 < argc) {
            uint32_t ms = 0;
            // 0 is refused because punchMs uses it for "no punching". ParseSimSeconds must run
            // first, as it fills ms.
            if (!ParseSimSeconds(argv[++i], ms) || ms == 0) {
                std::fprintf(stderr, "rdraccess-sim: bad punch interval '%s' (seconds above 0)\n", argv[i]);
                return 2;
            }
            punchMs = ms;
        } else if (a == "--events" && i + 1 < argc) {
            std::string text;
            // A non-null result is the reason for the refusal; nullptr means that text holds the
            // file.
            if (const char* refusal = ReadEventsFile(argv[++i], text)) {
                std::fprintf(stderr, "rdraccess-sim: cannot read '%s': %s\n", argv[i], refusal);
                return 2;
            }
            try {
                // Assigns and does not append, so with several --events options only the last file
                // is played. A malformed file is reported through invalid_argument and ends the
                // program before any line is built.
                script = ParseSimEvents(text);
            } catch (const std::invalid_argument& e) {
                std::fprintf(stderr, "rdraccess-sim: %s: %s\n", argv[i], e.what());
                return 2;
            }
        } else if (a == "--serial" && i + 1 < argc) {
            // The limit is the largest 32-bit value, so the casts below lose nothing. Both
            // templates are set, giving hand and finger readers the same serial number.
            if (!ParseNumber(argv[++i], 4294967295ul, &v)) {
                std::fprintf(stderr, "rdraccess-sim: bad serial number '%s'\n", argv[i]);
                return 2;
            }
            base.serialNumber = static_cast<uint32_t>(v);
            fingerBase.serialNumber = static_cast<uint32_t>(v);
        } else if (a == "--oriole") {
            base.family = KYR_FAMILY_ORIOLE;
        } else if (a == "--checksum") {
            base.fcs = KYR_CHECKSUM;
        } else if (a == "--version") {
            std::printf("rdraccess-sim %s\n", KyrLibraryVersion());
            return 0;
        } else if (a == "--help" || a == "-h") {
            Usage(stdout);
            return 0;
        } else {
            std::fprintf(stderr, "rdraccess-sim: unknown argument '%s'\n", a.c_str());
            Usage(stderr);
            return 2;
        }
    }
    // The default reader is added only when neither kind was asked for: "--finger 3" alone gives a
    // line without hand readers, and the "readers:" line printed later is then empty.
    if (addresses.empty() && fingers.empty()) addresses.push_back(1);

    // Comes before the lines, the server or modem and the players are made; WaitForStop, its
    // counterpart, follows once they are all running.
    HoldStopRequests();

    // One line, or a line per port of --tcp-ports, each with the same readers.
    const size_t lineCount = lastPort != 0 && !modem && !pty ? lastPort - port + 1 : 1;
    // Owns the lines. It is declared before the server, the modem and the players, which work on
    // these lines, so that it is destroyed after them.
    std::vector<std::unique_ptr<SimLine>> lines;
    for (size_t l = 0; l < lineCount; ++l) {
        // The reference stays good while the vector grows, because each SimLine has its own heap
        // allocation and only the pointers move.
        SimLine& line = *lines.emplace_back(std::make_unique<SimLine>());
        line.SetLineRate(static_cast<uint32_t>(rate));
        for (uint8_t addr : addresses) {
            SimReaderConfig cfg = base;
            cfg.address = addr;
            cfg.userCapacity = static_cast<uint16_t>(users);
            // AddReader throws when the address is already taken on this line, for instance by a
            // repeated --addr.
            try {
                SimHandReader& reader = line.AddReader(cfg);
                reader.EnrollUsers(static_cast<uint32_t>(enroll));
            } catch (const std::exception& e) {
                std::fprintf(stderr, "rdraccess-sim: reader at %u: %s\n", addr, e.what());
                return 2;
            }
        }
        for (uint8_t addr : fingers) {
            SimFingerReaderConfig cfg = fingerBase;
            cfg.address = addr;
            // Both reader kinds share one address table per line, so "--addr 5 --finger 5" fails
            // here: the hand reader already holds address 5.
            try {
                line.AddFingerReader(cfg);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "rdraccess-sim: finger reader at %u: %s\n", addr, e.what());
                return 2;
            }
        }
    }
    // The pseudo-terminal, the single TCP port and the modem serve this line alone, and lineCount
    // is 1 for all of them.
    SimLine& line = *lines.front();
    std::string error;
    std::unique_ptr<SimServer> server;
    std::unique_ptr<SimModem> dialUp;
    if (modem) {
        dialUp = SimModem::Open(SimLineFarEnd(line), &error);
        if (!dialUp) {
            std::fprintf(stderr, "rdraccess-sim: %s\n", error.c_str());
            return 1;
        }
        // One outcome serves every number given with --busy. The list is read only here, so --busy
        // has no effect without --modem.
        SimModemOutcome engaged;
        engaged.result = SimCallResult::Busy;
        for (const std::string& number : busy) dialUp->SetOutcome(number, engaged);
        std::printf("modem %s\n", dialUp->DevicePath().c_str());
    } else {
        // Plain pointers for the server's use; ownership stays with `lines`.
        std::vector<SimLine*> served;
        for (auto& l : lines) served.push_back(l.get());
        // pty is tested before lastPort, in step with lineCount: "--tcp-ports 3001-3004 --pty"
        // builds one line and serves it on a pseudo-terminal.
        server = pty            ? SimServer::OpenPty(line, &error)
                 : lastPort != 0 ? SimServer::ListenTcpPorts(served, static_cast<uint16_t>(port), &error)
                                 : SimServer::ListenTcp(line, static_cast<uint16_t>(port), &error);
        if (!server) {
            std::fprintf(stderr, "rdraccess-sim: %s\n", error.c_str());
            return 1;
        }
        if (pty) {
            std::printf("pty %s\n", server->SlavePath().c_str());
        } else if (lastPort != 0) {
            std::printf("tcp 127.0.0.1:%u-%u\n", server->Ports().front(), server->Ports().back());
        } else {
            // Printed from the server and not from the option, because --tcp accepts port 0, with
            // which the system chooses the port.
            std::printf("tcp 127.0.0.1:%u\n", server->Port());
        }
    }
    std::printf("readers:");
    for (uint8_t addr : addresses) std::printf(" %u", addr);
    std::printf("\n");
    if (!fingers.empty()) {
        std::printf("finger readers:");
        for (uint8_t addr : fingers) std::printf(" %u", addr);
        std::printf("\n");
    }
    // stdout into a pipe or file is normally fully buffered, so without the flush a program that
    // started this one could wait for the path or port until the simulator ends.
    std::fflush(stdout);

    // Every line plays the events.
    std::vector<std::unique_ptr<SimEventPlayer>> players;
    // A file without events and no --punch leaves `players` empty, and then no "events" line is
    // printed at the end either.
    if (!script.empty() || punchMs != 0) {
        for (auto& l : lines) players.push_back(std::make_unique<SimEventPlayer>(*l, script, static_cast<uint32_t>(punchMs)));
    }

    WaitForStop();
    if (!players.empty()) {
        uint64_t played = 0;
        uint64_t refused = 0;
        // Players are stopped before the server and modem, and each before its counts are read.
        // The totals run over all lines: with four lines, an event played on each of them counts
        // four times.
        for (auto& p : players) {
            p->Stop();
            played += p->GetPlayedCount();
            refused += p->GetRefusedCount();
        }
        std::printf("events %llu refused %llu\n", static_cast<unsigned long long>(played),
                    static_cast<unsigned long long>(refused));
    }
    if (server) server->Stop();
    if (dialUp) dialUp->Stop();
    SimLineStats st;
    for (auto& l : lines) {
        // GetStats returns a copy made under the line's lock, so the four counters added here
        // belong to the same moment.
        const SimLineStats one = l->GetStats();
        st.frames += one.frames;
        st.answered += one.answered;
        st.badCheck += one.badCheck;
        st.overlaps += one.overlaps;
    }
    // "frames" can exceed "answered": a frame for an address without a reader of its kind is
    // counted by the parsers but gets no reply.
    std::printf("frames %llu answered %llu bad-check %llu overlaps %llu\n",
                static_cast<unsigned long long>(st.frames), static_cast<unsigned long long>(st.answered),
                static_cast<unsigned long long>(st.badCheck), static_cast<unsigned long long>(st.overlaps));
    return 0;
}
