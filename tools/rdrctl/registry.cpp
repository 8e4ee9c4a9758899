// rdrctl: the command registry.
#include "tools/rdrctl/registry.h"

#include <CLI/CLI.hpp>

namespace Tarnwick::RdrAccess::Tool {
namespace {

// "status clear": the words of a command below the tool's name.
std::string PathOf(const CLI::App* c) {
    std::string path;
    // Climbs from the command to the top and puts each name in front: "clear" becomes "status
    // clear". The app at the top has no parent, so its name is left out.
    for (; c != nullptr && c->get_parent() != nullptr; c = c->get_parent()) {
        path = path.empty() ? c->get_name() : c->get_name() + " " + path;
    }
    return path;
}

}  // namespace

// Both branches throw, and callers rely on that: Command would otherwise go on to call an empty
// action.
void RefuseFamily(const std::string& what, bool fingerLine) {
    if (!fingerLine) throw UsageError(what + ": finger readers only (--family merlin)");
    throw UsageError("this command is for hand readers; finger readers (--family merlin) take "
                     "status, info, time, beep, led, setup and users");
}

CLI::App* Registry::Group(CLI::App& parent, const std::string& name, const std::string& help) {
    CLI::App* g = parent.add_subcommand(name, help);
    g->require_subcommand(1);
    return g;
}

CLI::App* Registry::Add(CLI::App& parent, const std::string& name, const std::string& help, Action action) {
    CLI::App* c = parent.add_subcommand(name, help);
    // The callback runs during the parse and only stores the action in m_run; the command itself
    // runs later.
    c->callback([this, c, action = std::move(action)]() {
        // A command of its own chosen under this one (`status clear`) keeps its action.
        if (!c->get_subcommands().empty()) return;
        // Looked up at parse time and not in Add, because Output is called with the command that
        // Add has already returned.
        const auto output = m_outputs.find(c);
        const std::string* path = output == m_outputs.end() ? nullptr : output->second;
        // The pointer is captured, not the string, so the path is read when the action runs.
        m_run = [path, action](Context& ctx) {
            // An output that cannot be written is refused before the line is opened.
            if (path != nullptr && !path->empty()) CheckOutputPath(*path, "-o");
            return action(ctx);
        };
    });
    return c;
}

CLI::App* Registry::Command(CLI::App& parent, const std::string& name, const std::string& help,
                            FamilyActions actions) {
    // The full path is worked out now so that a refusal can name the command as it was typed, such
    // as "status clear".
    const std::string above = PathOf(&parent);
    const std::string path = above.empty() ? name : above + " " + name;
    return Add(parent, name, help, [actions, path](Context& ctx) {
        const bool finger = ctx.line.family == KYR_FAMILY_MERLIN;
        const Action& action = finger ? actions.finger : actions.hand;
        if (!action) RefuseFamily(path, finger);
        return action(ctx);
    });
}

CLI::App* Registry::Command(CLI::App& parent, const std::string& name, const std::string& help, Action action) {
    return Add(parent, name, help, std::move(action));
}

CLI::Option* Registry::Output(CLI::App* command, std::string& path, const std::string& help) {
    // Only the address is kept, so `path` must stay in place until the action has run; a struct
    // made by Options does.
    m_outputs[command] = &path;
    return command->add_option("-o,--output", path, help);
}

}  // namespace Tarnwick::RdrAccess::Tool
