// rdrctl: running a command's action, and the exit status and report of
// its failure.
#include <cstdio>
#include <exception>

#include "tools/rdrctl/app.h"
#include "rdraccess/finger_codes.h"

namespace Tarnwick::RdrAccess::Tool {

void ReportError(const Context& ctx, const std::string& text, const Json& detail) {
    std::fprintf(ctx.err, "rdrctl: %s\n", text.c_str());
    // A message may quote what a reader sent: a byte that is not UTF-8
    // is replaced rather than failing the report.
    if (ctx.json) {
        std::fprintf(ctx.err, "%s\n", Json{{"error", detail}}.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    }
}

int RunAndReport(Context& ctx, const Action& run, const std::string& prefix) {
    const auto report = [&](const std::string& text, Json detail) {
        if (!prefix.empty()) detail["message"] = prefix + detail.value("message", text);
        ReportError(ctx, prefix + text, detail);
    };
    try {
        return run(ctx);
    } catch (const InterruptedStop& e) {
        report(e.what(), Json{{"kind", "interrupted"}, {"signal", InterruptSignalName()}, {"message", e.what()}});
        return InterruptExitStatus();
    } catch (const UsageError& e) {
        report(e.what(), Json{{"kind", "usage"}, {"message", e.what()}});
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
            d["dataError"] = KyrDataErrorName(e.DataError());
            d["dataErrorNumber"] = e.DataError();
        }
        if (Interrupted()) {
            d["signal"] = InterruptSignalName();
            report(std::string(e.what()) + " (interrupted by " + InterruptSignalName() + ")", d);
            return InterruptExitStatus();
        }
        report(e.what(), d);
        return kExitFailure;
    } catch (const CKyrErrorException& e) {
        report(e.what(), Json{{"kind", "failure"}, {"message", e.what()}});
        return kExitFailure;
    } catch (const std::exception& e) {
        report(e.what(), Json{{"kind", "failure"}, {"message", e.what()}});
        return kExitFailure;
    }
}

}  // namespace Tarnwick::RdrAccess::Tool
