// rdrctl sim: a line of simulated hand and finger readers on a
// pseudo-terminal or a TCP port of 127.0.0.1, until interrupted.
#include <CLI/CLI.hpp>
#include <chrono>
#include <thread>

#include "tools/rdrctl/app.h"
#include "tools/rdrctl/commands/groups.h"
#include "tools/rdrctl/registry.h"

namespace Tarnwick::RdrAccess::Tool {
namespace {

// Addresses are kept as 32-bit numbers so that RunSim can refuse one that is too large; in a byte,
// 257 would already have turned into 1.
struct SimArgs {
    bool pty = false;
    uint16_t port = Sim::SimServer::kDefaultPort;
    std::vector<uint32_t> readers;
    std::vector<uint32_t> fingers;
    bool oriole = false;
    bool checksum = false;
    uint32_t rate = 0;
    uint32_t users = 512;
    uint32_t enroll = 0;
    std::string events;
    std::string punch;
};

// Arguments are checked and the simulated readers built before the line is served, so a bad option
// ends the command before any client can connect. Then it prints where the line is, waits for an
// interrupt, and prints the counts.
int RunSim(Context& ctx, const SimArgs& a) {
    std::vector<Sim::SimTimedEvent> script;
    if (!a.events.empty()) {
        try {
            script = Sim::ParseSimEvents(ReadFileText(a.events));
        } catch (const std::invalid_argument& e) {
            // Adds the file's name to the parser's message. Only std::invalid_argument is turned
            // into a usage error here; other exceptions pass through as they are.
            throw UsageError("sim: " + a.events + ": " + e.what());
        }
    }
    // Zero stands for no punching, both here and where the player is created, which is why an
    // interval that comes out as zero is refused and not quietly ignored.
    uint32_t punchMs = 0;
    if (!a.punch.empty() && (!Sim::ParseSimSeconds(a.punch, punchMs) || punchMs == 0)) {
        throw UsageError("sim: --punch must be a number of seconds above 0 (\"2\" or \"0.5\"), not '" + a.punch + "'");
    }
    // The default reader at address 1 appears only when neither kind was asked for. With just
    // "--finger 3" the list stays empty and the line has no hand reader.
    std::vector<uint32_t> addresses =
        a.readers.empty() && a.fingers.empty() ? std::vector<uint32_t>{1} : a.readers;
    // Declared before the server and the player, which both work on it, so that it is destroyed
    // after them.
    Sim::SimLine line;
    line.SetLineRate(a.rate);
    for (uint32_t addr : addresses) {
        // Tested before the cast to a byte below. The 170 in the message is the broadcast address,
        // which no single reader can have.
        if (addr > 254 || addr == KYR_BROADCAST_ADDRESS) {
            throw UsageError("sim: --reader must be an address from 0 to 254 except 170, not " + std::to_string(addr));
        }
        Sim::SimReaderConfig cfg;
        cfg.address = static_cast<uint8_t>(addr);
        cfg.family = a.oriole ? KYR_FAMILY_ORIOLE : KYR_FAMILY_KESTREL;
        cfg.fcs = a.checksum ? KYR_CHECKSUM : KYR_CRC;
        // The cast loses nothing, since RegisterSim limits --users to 1 to 65535.
        cfg.userCapacity = static_cast<uint16_t>(a.users);
        // Derived from the address, so it is the same on every run: address 5 gets 100005. Finger
        // readers count from 200000, so the two kinds never share a number.
        cfg.serialNumber = 100000u + addr;
        try {
            // Enrolment is inside the try as well, so a failure in either call is reported with
            // the reader's address and ends the command.
            line.AddReader(cfg).EnrollUsers(a.enroll);
        } catch (const std::exception& e) {
            throw UsageError("sim: reader at " + std::to_string(addr) + ": " + e.what());
        }
    }
    for (uint32_t addr : a.fingers) {
        if (addr > 32) throw UsageError("sim: --finger must be an address from 0 to 32, not " + std::to_string(addr));
        // Only the address and serial number are set for a finger reader; the family, frame check,
        // capacity and enrolment arguments go to the hand readers alone.
        Sim::SimFingerReaderConfig cfg;
        cfg.address = static_cast<uint8_t>(addr);
        cfg.serialNumber = 200000u + addr;
        try {
            line.AddFingerReader(cfg);
        } catch (const std::exception& e) {
            throw UsageError("sim: finger reader at " + std::to_string(addr) + ": " + e.what());
        }
    }
    // Installed before the line is opened and announced, so that an interrupt sent as soon as the
    // address is printed still reaches the orderly stop below.
    InstallInterruptHandlers();
    std::string error;
    auto server = a.pty ? Sim::SimServer::OpenPty(line, &error) : Sim::SimServer::ListenTcp(line, a.port, &error);
    // Opening reports failure through a null server and the error text, not by an exception, so it
    // is turned into one here.
    if (!server) throw ReaderFailure("sim: " + error, 0, 0, 0);

    Json j;
    std::string text;
    if (a.pty) {
        j["pty"] = server->SlavePath();
        text = "pty " + server->SlavePath() + "\n";
    } else {
        // Asks the server for its port and does not repeat a.port, because port 0 means a free one
        // was picked.
        j["tcp"] = "127.0.0.1:" + std::to_string(server->Port());
        text = "tcp 127.0.0.1:" + std::to_string(server->Port()) + "\n";
    }
    // This key is present even when the list is empty, while "fingerReaders" appears only when
    // there are some.
    j["readers"] = addresses;
    text += "readers:";
    for (uint32_t addr : addresses) text += " " + std::to_string(addr);
    if (!a.fingers.empty()) {
        j["fingerReaders"] = a.fingers;
        text += "\nfinger readers:";
        for (uint32_t addr : a.fingers) text += " " + std::to_string(addr);
    }
    // Printed before the wait, because a client needs the path or port while the simulation is
    // running.
    Print(ctx, j, text + "\n");

    std::unique_ptr<Sim::SimEventPlayer> player;
    // Without events or punches no player exists, and the summary then leaves out the event
    // counts. The script is moved into the player and must not be used afterwards.
    if (!script.empty() || punchMs != 0) {
        player = std::make_unique<Sim::SimEventPlayer>(line, std::move(script), punchMs);
    }

    // Until interrupted (SIGINT or SIGTERM).
    while (!Interrupted()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The source of events stops first, then the server, and the statistics are read last, so that
    // the totals cover the whole run.
    if (player) player->Stop();
    server->Stop();
    const Sim::SimLineStats st = line.GetStats();
    Json counts{{"frames", st.frames}, {"answered", st.answered}, {"badCheck", st.badCheck}};
    std::string summary = "frames " + std::to_string(st.frames) + " answered " + std::to_string(st.answered) +
                       " bad check " + std::to_string(st.badCheck);
    if (player) {
        counts["events"] = player->GetPlayedCount();
        counts["eventsRefused"] = player->GetRefusedCount();
        summary += " events " + std::to_string(player->GetPlayedCount()) + " refused " +
                std::to_string(player->GetRefusedCount());
    }
    // This is the second document of a run; the first, at the start, told where the line is
    // served.
    Print(ctx, counts, summary + "\n");
    return kExitOk;
}

}  // namespace

void RegisterSim(Registry& reg) {
    SimArgs& a = reg.Options<SimArgs>();
    CLI::App* sim =
        reg.Command(reg.Root(), "sim", "Run simulated hand and finger readers on a pty or a TCP port until interrupted",
                    Action([&a](Context& ctx) { return RunSim(ctx, a); }));
    sim->add_flag("--pty", a.pty, "Serve the line on a pseudo-terminal and print its path");
    sim->add_option("--port", a.port, "Serve the line on 127.0.0.1:PORT (default 3001; 0 picks a free port)");
    // Takes any number here; RunSim checks the range, since 170 has to be left out of the middle
    // of it.
    sim->add_option("--reader", a.readers, "A hand reader at this address (repeatable; default 1)");
    sim->add_option("--finger", a.fingers, "A finger reader at this address, 0 to 32 (repeatable)");
    sim->add_flag("--oriole", a.oriole, "Readers of the Oriole family (extended user records)");
    sim->add_flag("--checksum", a.checksum, "Readers whose frames carry the 8-bit checksum instead of the CRC");
    sim->add_option("--rate", a.rate, "Pace bytes as a serial line of this many bit/s");
    sim->add_option("--users", a.users, "User capacity of each reader (default 512)")->check(CLI::Range(1, 65535));
    sim->add_option("--enroll", a.enroll, "Enrol N made-up users (IDs 1 to N) on each reader")
        ->check(CLI::Range(0, 65535));
    sim->add_option("--events", a.events,
                    "Play the events of FILE at their times: one a line, SECONDS ADDRESS EVENT [ID] [CODE]; "
                    "EVENT one of verified, denied, unknown, timezone, duress, door-forced, door-open-too-long, "
                    "door-closed, tamper, request-to-exit");
    sim->add_option("--punch", a.punch, "Every SECONDS, a verification of a random enrolled user on each reader");
}

}  // namespace Tarnwick::RdrAccess::Tool
