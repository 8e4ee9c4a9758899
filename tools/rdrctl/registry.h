// rdrctl: the command registry. Each command group registers its commands
// once, each with the action of each family that has one: the hand readers'
// (kestrel, oriole) and the finger readers' (merlin). Which one runs is
// decided here, from the line's family, and a family without an action is
// refused here, in one style. Option values live in structs that the
// registry owns for the run, one per group.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/rdrctl/app.h"

namespace CLI {
class App;
class Option;
}

namespace Tarnwick::RdrAccess::Tool {

// What a command does on a line of each family; either may be missing.
struct FamilyActions {
    Action hand;    // kestrel and oriole lines
    Action finger;  // merlin lines
};

// The actions of commands whose options are a group's struct `O`.
template <class O>
using ActionWith = int (*)(Context&, const O&);
template <class O>
FamilyActions Actions(const O& o, ActionWith<O> hand, ActionWith<O> finger) {
    FamilyActions a;
    if (hand != nullptr) a.hand = [&o, hand](Context& ctx) { return hand(ctx, o); };
    if (finger != nullptr) a.finger = [&o, finger](Context& ctx) { return finger(ctx, o); };
    return a;
}
template <class O>
FamilyActions HandOnly(const O& o, ActionWith<O> hand) {
    return Actions<O>(o, hand, nullptr);
}
template <class O>
FamilyActions FingerOnly(const O& o, ActionWith<O> finger) {
    return Actions<O>(o, nullptr, finger);
}

class Registry {
public:
    // Commands are added to `app`; the one chosen stores its action in `run`.
    Registry(CLI::App& app, Action& run) : m_app(app), m_run(run) {}
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    CLI::App& Root() noexcept { return m_app; }

    // A group's option values, made once and kept for the run (they must
    // outlive the parse and the action).
    template <class T>
    T& Options() {
        auto owned = std::make_shared<T>();
        T& ref = *owned;
        m_options.push_back(std::move(owned));
        return ref;
    }

    // A command that takes one of its own commands (`time get`).
    CLI::App* Group(CLI::App& parent, const std::string& name, const std::string& help);
    // A command for the reader at --addr: the action of the line's family
    // runs; a family without one is refused before anything is sent.
    CLI::App* Command(CLI::App& parent, const std::string& name, const std::string& help, FamilyActions actions);
    // A command that is the same on every line, or opens none.
    CLI::App* Command(CLI::App& parent, const std::string& name, const std::string& help, Action action);
    // Adds "-o,--output" to `command`; a path given is checked as an output
    // before the line is opened.
    CLI::Option* Output(CLI::App* command, std::string& path, const std::string& help);

private:
    CLI::App* Add(CLI::App& parent, const std::string& name, const std::string& help, Action action);

    CLI::App& m_app;
    Action& m_run;
    std::vector<std::shared_ptr<void>> m_options;
    std::map<const CLI::App*, std::string*> m_outputs;
};

// The refusal of a command the line's family has no action for: a
// finger-only command on a hand line ("led: finger readers only (--family
// merlin)"), or a hand command on a finger line.
[[noreturn]] void RefuseFamily(const std::string& what, bool fingerLine);

// Registers every command group, in the order of the help.
void RegisterCommands(Registry& registry);

}  // namespace Tarnwick::RdrAccess::Tool
