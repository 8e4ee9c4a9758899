// rdrctl batch: a list of rdrctl commands run over one line opened once, so
// that a connection is made, or a dial-up line dialled, once for them all.
//
// Each line of the list is one command with its options, its words split
// as a shell splits them (quotes and backslashes, no expansions); blank
// lines and `#` comments are skipped. Every line is parsed before the line
// is opened, so a list with a bad line sends nothing. The line options are
// the batch's own: a line that gives one is refused.
#include <CLI/CLI.hpp>
#include <cstdio>

#include "tools/rdrctl/commands/groups.h"
#include "tools/rdrctl/commands/inputs.h"
#include "tools/rdrctl/registry.h"

namespace Tarnwick::RdrAccess::Tool {
namespace {

struct BatchOptions {
    std::string file;
    bool keepGoing = false;
};

// Commands that do not run on the batch's line.
const char* const kNotInBatch[] = {"batch", "demo", "sim"};

// Splits `text` into words as a shell does without expansions: single
// quotes keep everything, double quotes keep all but a backslash before
// `"`, `\`, `$` and "`", a backslash outside quotes keeps the next
// character, and a `#` at the start of a word begins a comment. Throws
// UsageError (with `where`) for an unterminated quote.
std::vector<std::string> SplitWords(const std::string& text, const std::string& where) {
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else if (c == '#' && !inWord) {
            break;
        } else if (c == '\\') {
            inWord = true;
            if (i + 1 < text.size()) word += text[++i];
        } else if (c == '\'') {
            inWord = true;
            const size_t end = text.find('\'', i + 1);
            if (end == std::string::npos) throw UsageError(where + ": unterminated single quote");
            word += text.substr(i + 1, end - i - 1);
            i = end;
        } else if (c == '"') {
            inWord = true;
            size_t j = i + 1;
            for (; j < text.size() && text[j] != '"'; ++j) {
                if (text[j] == '\\' && j + 1 < text.size() && std::string("\"\\$`").find(text[j + 1]) != std::string::npos) {
                    ++j;
                }
                word += text[j];
            }
            if (j >= text.size()) throw UsageError(where + ": unterminated double quote");
            i = j;
        } else {
            inWord = true;
            word += c;
        }
    }
    if (inWord) words.push_back(word);
    return words;
}

// One command of the list, parsed by a command line of its own; the
// registry keeps its options and its action for the run.
struct Entry {
    size_t lineNumber = 0;
    std::string text;
    CLI::App app;
    LineOptions lineOptions;  // only to refuse them: the batch's are used
    bool json = false;
    bool showSecrets = false;
    Action run;
    std::unique_ptr<Registry> registry;
};

std::unique_ptr<Entry> ParseLine(size_t number, const std::string& text, std::vector<std::string> words) {
    auto e = std::make_unique<Entry>();
    e->lineNumber = number;
    e->text = text;
    const std::string where = "batch: line " + std::to_string(number);
    CLI::App& app = e->app;
    app.require_subcommand(1);
    app.fallthrough();
    AddLineOptions(app, e->lineOptions);
    app.add_flag("--json", e->json);
    app.add_flag("--show-secrets", e->showSecrets);
    e->registry = std::make_unique<Registry>(app, e->run);
    RegisterCommands(*e->registry);
    std::reverse(words.begin(), words.end());
    try {
        app.parse(words);
    } catch (const CLI::ParseError& error) {
        const auto rest = app.remaining();
        const std::string why = !rest.empty() && app.get_subcommands().empty()
                                    ? "unknown command '" + rest.front() + "'"
                                    : std::string(error.what());
        throw UsageError(where + ": " + why);
    }
    std::vector<std::string> given;
    for (const CLI::Option* opt : app.get_options()) {
        if (opt->get_group() == "Line" && opt->count() > 0) given.push_back(opt->get_name());
    }
    if (!given.empty()) {
        std::string names;
        for (const auto& g : given) names += (names.empty() ? "" : ", ") + g;
        throw UsageError(where + ": line options belong to the batch, not to its lines (" + names + ")");
    }
    const std::string command = app.get_subcommands().front()->get_name();
    for (const char* refused : kNotInBatch) {
        if (command == refused) throw UsageError(where + ": " + command + " does not run in a batch");
    }
    if (!e->run) throw UsageError(where + ": no command given");
    return e;
}

std::vector<std::unique_ptr<Entry>> ReadBatch(const std::string& path) {
    FILE* f = OpenInputFile(path, "batch");
    std::string text;
    bool failed = false;
    const bool read = ReadAtMost(f, text, failed);
    if (f != stdin) std::fclose(f);
    if (failed) throw UsageError("batch: " + path + ": read failed");
    if (!read) throw UsageError("batch: " + (f == stdin ? std::string("standard input") : path) + ": file too large");
    std::vector<std::unique_ptr<Entry>> entries;
    size_t number = 0;
    for (size_t from = 0; from < text.size();) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(from, end - from);
        from = end + 1;
        ++number;
        const std::string where = "batch: line " + std::to_string(number);
        std::vector<std::string> words = SplitWords(line, where);
        if (words.empty()) continue;
        entries.push_back(ParseLine(number, line, std::move(words)));
    }
    return entries;
}

int Batch(Context& ctx, const BatchOptions& o) {
    const std::vector<std::unique_ptr<Entry>> entries = ReadBatch(o.file);
    if (entries.empty()) return kExitOk;
    SharedLine line(ctx.line);
    int first = kExitOk;
    size_t failures = 0;
    size_t firstLine = 0;
    for (const auto& e : entries) {
        Context c = ctx;
        c.json = ctx.json || e->json;
        c.showSecrets = ctx.showSecrets || e->showSecrets;
        const int status = RunAndReport(c, e->run, "batch line " + std::to_string(e->lineNumber) + ": ");
        if (status == kExitOk) continue;
        ++failures;
        if (first == kExitOk) {
            first = status;
            firstLine = e->lineNumber;
        }
        // A signal ends the batch, --keep-going or not.
        if (!o.keepGoing || Interrupted()) break;
    }
    if (failures > 0 && o.keepGoing) {
        std::fprintf(ctx.err, "rdrctl: batch: %zu of %zu command(s) failed, the first at line %zu\n", failures,
                     entries.size(), firstLine);
    }
    return first;
}

}  // namespace

void RegisterBatch(Registry& reg) {
    BatchOptions& o = reg.Options<BatchOptions>();
    CLI::App* batch = reg.Command(reg.Root(), "batch",
                                  "Run the rdrctl commands of FILE (one a line, - for standard input) over one "
                                  "line opened once",
                                  [&o](Context& ctx) { return Batch(ctx, o); });
    batch->add_option("FILE", o.file, "The commands, one a line, as on the command line; # begins a comment")
        ->required();
    batch->add_flag("--keep-going", o.keepGoing, "Run the commands after a failure too (the exit status stays the "
                                                  "first failure's)");
}

}  // namespace Tarnwick::RdrAccess::Tool
