// rdrctl: what the commands of both families share.
#include "tools/rdrctl/commands/reader.h"

#include "rdraccess/finger_codes.h"
#include "rdraccess/validators.h"

namespace Tarnwick::RdrAccess::Tool {

std::string Who(const CKyrHandReader& r) { return "reader " + std::to_string(r.GetAddress()); }
std::string Who(const CKyrFingerReader& r) { return FingerWho(r); }
std::string FingerWho(const CKyrReader& r) { return "finger reader " + std::to_string(r.GetAddress()); }

int WithHandReader(Context& ctx, const std::function<void(Line&, CKyrHandReader&)>& body) {
    auto line = Line::Open(ctx.line);
    body(*line, line->Reader());
    line->CheckWriters();
    return kExitOk;
}

int WithFingerReader(Context& ctx, const std::function<void(CKyrFingerReader&)>& body) {
    auto line = Line::Open(ctx.line);
    body(line->FingerReader());
    line->CheckWriters();
    return kExitOk;
}

void ExpectFinger(const std::string& what, CKyrFingerReader& r, int32_t result) {
    if (result != 1 && r.GetError() == KYR_ERROR_ML_NAK) {
        const int32_t reason = r.GetNAKReason();
        throw ReaderFailure(what + ": " + FingerWho(r) + ": refused (NAK) with reason " + KyrMLNakReasonName(reason) +
                                " (" + std::to_string(reason) + ")",
                            KYR_ERROR_ML_NAK, reason, 0);
    }
    if (result != 1 && r.GetError() == KYR_ERROR_INCOMPLETE && r.GetNAKedCommand() != 0) {
        // Not the reader's answer to the question: a reply it broke off.
        const int32_t reason = r.GetNAKReason();
        throw ReaderFailure(what + ": " + FingerWho(r) +
                                ": KYR_ERROR_INCOMPLETE (19): the reply was broken off by a NAK with reason " +
                                KyrMLNakReasonName(reason) + " (" + std::to_string(reason) + ")",
                            KYR_ERROR_INCOMPLETE, reason, 0);
    }
    Expect(what, r, result);
}

void Emit(Context& ctx, const Json& j, const std::string& output, const std::string& what) {
    if (output.empty()) {
        Print(ctx, j);
        return;
    }
    WriteFileText(output, j.dump(2) + "\n");
    Confirm(ctx, output, Json{{"written", output}, {"what", what}}, what + " written to " + output + "\n");
}

KYR_ID ParseId(const std::string& text) {
    KYR_ID id;
    if (!id.SetID(text)) throw UsageError("'" + text + "' is not a user identifier (1 to 10 digits)");
    try {
        VerifyID(id);
    } catch (const CKyrDataErrorException& e) {
        throw UsageError("'" + text + "' is refused as a user identifier (" +
                         KyrDataErrorName(e.GetDataError()) + ")");
    }
    return id;
}

KYR_ML_ID ParseMLId(const std::string& text) {
    if (text.empty() || text.size() > static_cast<size_t>(KYR_ML_ID::KYR_ML_LEN_ID_MAX)) {
        throw UsageError("'" + text + "' is not a finger user identifier (1 to 25 characters)");
    }
    KYR_ML_ID id;
    id.SetID(text);
    try {
        VerifyMLID(id.pStr);
    } catch (const CKyrDataErrorException& e) {
        throw UsageError("'" + text + "' is refused as a finger user identifier (" +
                         KyrDataErrorName(e.GetDataError()) + "): digits and ASCII letters only");
    }
    return id;
}

}  // namespace Tarnwick::RdrAccess::Tool
