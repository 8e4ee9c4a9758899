// rdrctl time get and time set: the reader's clock.
#include <CLI/CLI.hpp>

#include "tools/rdrctl/commands/groups.h"
#include "tools/rdrctl/commands/reader_support.h"
#include "tools/rdrctl/registry.h"

namespace Tarnwick::RdrAccess::Tool {
namespace {

struct TimeOptions {
    std::string time;
    bool now = false;
};

// The time to set: the host's with --now, else the one given.
KYR_TIME_DATE TimeToSet(const TimeOptions& o) {
    if (o.now == !o.time.empty()) throw UsageError("time set: give either --now or a TIME");
    try {
        return o.now ? LocalTimeNow() : TimeFromText(o.time, "TIME");
    } catch (const JsonFieldError& e) {
        throw UsageError(std::string("time set: ") + e.what());
    }
}

int32_t SetClock(CKyrHandReader& r, KYR_TIME_DATE& t) {
    KYR_STATUS s;
    return r.CmdPutTime(t, &s);
}

int32_t SetClock(CKyrFingerReader& r, KYR_TIME_DATE& t) {
    KYR_ML_STATUS s;
    return r.CmdSetTime(t, &s);
}

template <class R>
int TimeGet(Context& ctx) {
    return WithReaderOf<R>(ctx, [&](R& r) {
        KYR_TIME_DATE t;
        ExpectOf("time get", r, r.CmdGetTime(t));
        Print(ctx, Json{{"address", r.GetAddress()}, {"time", TimeToText(t)}}, TimeToText(t) + "\n");
    });
}

template <class R>
Action TimeSet(const TimeOptions& o) {
    return [&o](Context& ctx) {
        KYR_TIME_DATE t = TimeToSet(o);
        return WithReaderOf<R>(ctx, [&](R& r) {
            ExpectOf("time set", r, SetClock(r, t));
            Print(ctx, Json{{"address", r.GetAddress()}, {"time", TimeToText(t)}},
                  Who(r) + ": clock set to " + TimeToText(t) + "\n");
        });
    };
}

}  // namespace

void RegisterTime(Registry& reg) {
    TimeOptions& o = reg.Options<TimeOptions>();
    CLI::App* time = reg.Group(reg.Root(), "time", "Read or set the reader's clock");
    reg.Command(*time, "get", "Read the clock", {TimeGet<CKyrHandReader>, TimeGet<CKyrFingerReader>});
    CLI::App* set = reg.Command(*time, "set", "Set the clock", {TimeSet<CKyrHandReader>(o), TimeSet<CKyrFingerReader>(o)});
    set->add_flag("--now", o.now, "Set the host's local time");
    set->add_option("TIME", o.time, "\"YYYY-MM-DD HH:MM:SS\"");
}

}  // namespace Tarnwick::RdrAccess::Tool
