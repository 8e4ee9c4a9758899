// rdrctl: talk to hand and finger readers on a line from the command line.
//
// Exit status: 0 on success, 1 when the reader or the line failed, 2 for a
// usage error (bad arguments, an unreadable or refused input file).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <exception>
#include <algorithm>
#include <map>
#include <set>

#include "tools/rdrctl/app.h"
#include "tools/rdrctl/host.h"
#include "tools/rdrctl/registry.h"
#include "rdraccess/finger_codes.h"
#include "rdraccess/version.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Tool;

namespace {

// Help in words: `--help-all` shows every command with all of its options,
// nested commands included, and an option's value is shown by its name
// alone ("UINT", not the checks behind it; choices are named in the text).
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_subcommands(const CLI::App* app, CLI::AppFormatMode mode) const override {
        // Sub is the mode of a command printed inside `--help-all`: its own
        // commands are printed whole too, not only by name.
        if (mode != CLI::AppFormatMode::Sub) return CLI::Formatter::make_subcommands(app, mode);
        std::string out;
        for (const CLI::App* sub : app->get_subcommands({})) {
            if (!sub->get_name().empty()) out += make_expanded(sub);
        }
        return out;
    }

    std::string make_option_opts(const CLI::Option* opt) const override {
        std::string text = CLI::Formatter::make_option_opts(opt);
        if (!opt->get_option_text().empty()) return text;
        // "UINT:INT in [0 - 254]" -> "UINT"
        const auto colon = text.find(':');
        if (colon == std::string::npos) return text;
        const auto end = text.find(" REQUIRED", colon);
        return text.substr(0, colon) + (end == std::string::npos ? "" : text.substr(end));
    }
};

// Whether --json is among the arguments, known before they are parsed so
// that a parse error is reported in the form asked for.
bool AsksForJson(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--json") return true;
        if (std::string(argv[i]) == "--") break;
    }
    return false;
}

// Prints, for the bash completion, one line per option that takes one of a
// set of words, in every command: "--family kestrel oriole merlin". The
// words are the option's own ("kestrel|oriole|merlin"), so the completion
// follows the options as they are registered.
void PrintCompletionWords(const CLI::App& app, std::set<std::string>& seen) {
    for (const CLI::Option* opt : app.get_options()) {
        const std::string& text = opt->get_option_text();
        if (text.find('|') == std::string::npos || opt->get_lnames().empty()) continue;
        std::string line = "--" + opt->get_lnames().front();
        std::string words = text;
        std::replace(words.begin(), words.end(), '|', ' ');
        line += " " + words;
        if (seen.insert(line).second) std::printf("%s\n", line.c_str());
    }
    for (const CLI::App* sub : app.get_subcommands({})) PrintCompletionWords(*sub, seen);
}

}  // namespace

int main(int argc, char** argv) {
    // An output that closes (a pipe to `head`) or fills its size limit fails
    // the write, which the command reports; a signal would end the tool with
    // records read and not written.
    Host::IgnoreWriteSignals();
    Context ctx;
    Action run;

    CLI::App app{"rdrctl: talk to hand and finger readers on a serial line, a TCP line adaptor or a simulated line"};
    // Every command made from here on shares the formatter.
    app.formatter(std::make_shared<HelpFormatter>());
    app.require_subcommand(1);
    // The line options may come before or after the command.
    app.fallthrough();
    app.set_help_all_flag("--help-all", "Show the help of every command");
    app.set_version_flag("--version", std::string("rdrctl ") + KyrLibraryVersion(),
                         "Print the library version and exit");

    CLI::Option* family = AddLineOptions(app, ctx.line);
    app.add_flag("--json", ctx.json, "Machine-readable output (errors too, on standard error)");
    app.add_flag("--show-secrets", ctx.showSecrets, "Print passwords in clear (masked by default)");

    Registry registry(app, run);
    RegisterCommands(registry);

    if (argc == 2 && std::string(argv[1]) == "--completion-words") {
        std::set<std::string> seen;
        PrintCompletionWords(app, seen);
        return kExitOk;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0) {
            app.exit(e);  // --help, --help-all
            return kExitOk;
        }
        ctx.json = AsksForJson(argc, argv);
        // A misspelt command leaves its word unparsed; name it rather than
        // only saying that a command is missing.
        const auto rest = app.remaining();
        // The same one level down: `setup frob` names frob, not only the
        // missing subcommand.
        const CLI::App* group = app.get_subcommands().empty() ? nullptr : app.get_subcommands().front();
        auto groupRest = group != nullptr ? group->remaining() : rest;
        if (groupRest.empty()) groupRest = rest;
        const bool unknownInGroup = group != nullptr && group->get_subcommands().empty() &&
                                    !group->get_subcommands({}).empty() && !groupRest.empty();
        const std::string text =
            !rest.empty() && app.get_subcommands().empty() ? "unknown command '" + rest.front() + "' (see --help)"
            : unknownInGroup ? "unknown command '" + groupRest.front() + "' for '" + group->get_name() + "' (see " +
                                   group->get_name() + " --help)"
                             : std::string(e.what()) + " (see --help)";
        ReportError(ctx, text, Json{{"kind", "usage"}, {"message", text}});
        return kExitUsage;
    }
    ctx.line.maskPersonal = !ctx.showSecrets;
    ctx.line.familyGiven = family->count() > 0;
    if (!run) {
        ReportError(ctx, "no command given (see --help)", Json{{"kind", "usage"}});
        return kExitUsage;
    }
    return RunAndReport(ctx, run);
}
