// rdrctl: talk to hand and finger readers on a line from the command line.
//
// Exit status: 0 on success, 1 when the reader or the line failed, 2 for a
// usage error (bad arguments, an unreadable or refused input file).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <map>

#include "rdrctl_app.h"
#include "rdrctl_finger.h"
#include "rdrctl_finger_users.h"
#include "rdraccess/finger_codes.h"
#include "rdraccess/version.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Tool;

namespace {

void ReportError(const Context& ctx, const std::string& text, const Json& detail) {
    std::fprintf(ctx.err, "rdrctl: %s\n", text.c_str());
    if (ctx.json) std::fprintf(ctx.err, "%s\n", Json{{"error", detail}}.dump().c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Context ctx;
    Action run;

    CLI::App app{"rdrctl: talk to hand and finger readers on a serial line, a TCP line adaptor or a simulated line"};
    app.require_subcommand(1);
    // The line options may come before or after the command.
    app.fallthrough();
    app.set_help_all_flag("--help-all", "Show the help of every command");
    app.set_version_flag("--version", std::string("rdrctl ") + KyrLibraryVersion(),
                         "Print the library version and exit");

    const std::string line = "Line";
    app.add_option("--serial", ctx.line.serial, "Serial port: a device path or COMn")->group(line);
    app.add_option("--baud", ctx.line.baud, "Data rate of the serial port (default 9600)")->group(line);
    app.add_option("--tcp", ctx.line.tcp, "Line adaptor on the network: HOST[:PORT] (default port 3001)")
        ->group(line);
    app.add_flag("--sim", ctx.line.sim,
                 "An in-process simulated line: hand readers at addresses 1 and 2, a finger reader at 3 "
                 "(with --family merlin the reader at --addr is a finger reader)")
        ->group(line);
    app.add_option("--modem", ctx.line.modem, "Dial-up modem: its serial device (with --dial)")->group(line);
    app.add_option("--dial", ctx.line.dial, "Number the modem dials; the call is hung up at the end")->group(line);
    app.add_option("--addr", ctx.line.address,
                   "Reader address, 0 to 254 except 170, 0 to 32 for finger readers (default 1)")
        ->check(CLI::Range(0, 254))
        ->group(line);
    app.add_option("--retries", ctx.line.retries, "Attempts per command (default 3)")
        ->check(CLI::Range(1, 20))
        ->group(line);
    app.add_option("--timeout", ctx.line.timeoutMs, "Receive time-out in ms (default 2000)")
        ->check(CLI::Range(10, 600000))
        ->group(line);
    app.add_option("--family", ctx.line.family, "Reader family: kestrel (hand, basic user records), oriole "
                                                "(hand, extended user records) or merlin (finger); default kestrel")
        ->transform(CLI::CheckedTransformer(std::map<std::string, KYR_FAMILY>{
            {"kestrel", KYR_FAMILY_KESTREL}, {"oriole", KYR_FAMILY_ORIOLE}, {"merlin", KYR_FAMILY_MERLIN}}))
        ->group(line);
    app.add_option("--trace", ctx.line.trace, "Write the traffic log to FILE (the setup, with its passwords, is left out)")
        ->group(line);
    app.add_option("--capture", ctx.line.capture,
                   "Write every frame both ways to FILE in pcap form (secrets masked as in the traffic log)")
        ->group(line);
    app.add_flag("--json", ctx.json, "Machine-readable output (errors too, on standard error)");
    app.add_flag("--show-secrets", ctx.showSecrets, "Print passwords in clear (masked by default)");

    AddReaderCommands(app, ctx, run);
    AddFingerCommands(app, ctx, run);
    AddFingerCardCommands(app, ctx, run);
    AddFingerUserCommands(app, ctx, run);
    AddSimCommand(app, ctx, run);
    AddDemoCommand(app, ctx, run);
    AddModemCommands(app, ctx, run);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // A misspelt command leaves its word unparsed; name it rather than
        // only saying that a command is missing.
        const auto rest = app.remaining();
        if (e.get_exit_code() != 0 && !rest.empty() && app.get_subcommands().empty()) {
            std::fprintf(stderr, "rdrctl: unknown command '%s' (see --help)\n", rest.front().c_str());
            return kExitUsage;
        }
        const int code = app.exit(e);
        return code == 0 ? kExitOk : kExitUsage;
    }
    ctx.line.maskPersonal = !ctx.showSecrets;
    if (!run) {
        ReportError(ctx, "no command given (see --help)", Json{{"kind", "usage"}});
        return kExitUsage;
    }
    try {
        return run(ctx);
    } catch (const UsageError& e) {
        ReportError(ctx, e.what(), Json{{"kind", "usage"}, {"message", e.what()}});
        return kExitUsage;
    } catch (const ReaderFailure& e) {
        Json d{{"kind", "failure"}, {"message", e.what()}};
        if (e.Error() != 0) {
            d["error"] = KyrErrorName(e.Error());
            d["errorNumber"] = e.Error();
        }
        if (e.Error() == KYR_ERROR_ML_NAK) {
            // A finger reader's refusal: the reason it gave.
            d["nakReason"] = KyrMLNakReasonName(e.Code());
            d["nakReasonNumber"] = e.Code();
        }
        if (e.DataError() != 0) {
            d["dataError"] = DataErrorName(e.DataError());
            d["dataErrorNumber"] = e.DataError();
        }
        ReportError(ctx, e.what(), d);
        return kExitFailure;
    } catch (const CKyrErrorException& e) {
        ReportError(ctx, e.what(), Json{{"kind", "failure"}, {"message", e.what()}});
        return kExitFailure;
    } catch (const std::exception& e) {
        ReportError(ctx, e.what(), Json{{"kind", "failure"}, {"message", e.what()}});
        return kExitFailure;
    }
}
