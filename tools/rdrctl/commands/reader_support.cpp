// rdrctl: what the commands of both families share.
#include "tools/rdrctl/commands/reader_support.h"

#include "rdraccess/finger_codes.h"
#include "rdraccess/validators.h"

namespace Tarnwick::RdrAccess::Tool {

std::string Who(const CKyrHandReader& r) { return "reader " + std::to_string(r.GetAddress()); }
std::string Who(const CKyrFingerReader& r) { return FingerWho(r); }
std::string FingerWho(const CKyrReader& r) { return "finger reader " + std::to_string(r.GetAddress()); }

const char* FamilyWord(KYR_FAMILY f) {
    switch (f) {
        case KYR_FAMILY_ORIOLE: return "oriole";
        case KYR_FAMILY_MERLIN: return "merlin";
        default: return "kestrel";
    }
}

namespace {

// Whether a reader of the kind `R` at `address` answers one status with the
// frame check `fcs` (one attempt).
template <class R>
bool Answers(Line& line, uint8_t address, KYR_FCS_TYPE fcs) {
    R probe(&line.Network(), address);
    probe.SetRetries(1);
    probe.SetFcsType(fcs);
    return probe.CmdGetStatus() == 1;
}

const char* CheckName(KYR_FCS_TYPE fcs) { return fcs == KYR_CHECKSUM ? "the 8-bit checksum" : "the CRC"; }

// Runs a command on the line; a command without a reply fails with its cause.
template <class Body>
int OnLine(Context& ctx, Body&& body) {
    auto line = Line::Open(ctx.line);
    try {
        body(*line);
    } catch (const ReaderFailure& e) {
        if (e.Error() != KYR_ERROR_RXTIMEOUT || Interrupted()) throw;
        throw ReaderFailure(e.what() + TimeoutCause(*line, ctx.line), e.Error(), e.Code(), e.DataError());
    }
    line->CheckWriters();
    return kExitOk;
}

}  // namespace

std::string TimeoutCause(Line& line, const LineOptions& o) {
    const auto address = static_cast<uint8_t>(o.address);
    const bool finger = o.family == KYR_FAMILY_MERLIN;
    const KYR_FCS_TYPE own = o.checksum ? KYR_CHECKSUM : KYR_CRC;
    const KYR_FCS_TYPE other = o.checksum ? KYR_CRC : KYR_CHECKSUM;
    const std::string at = "address " + std::to_string(address);
    const std::string checkOption = o.checksum ? "leave out --checksum" : "give --checksum";
    const bool otherCheck = finger ? Answers<CKyrFingerReader>(line, address, other)
                                   : Answers<CKyrHandReader>(line, address, other);
    if (otherCheck) {
        return "; the reader at " + at + " answers frames with " + CheckName(other) + ": " + checkOption;
    }
    // Finger readers take the addresses 0 to 32 only.
    const bool otherKindFits = finger || address <= 32;
    for (const KYR_FCS_TYPE fcs : {own, other}) {
        if (!otherKindFits) break;
        const bool answered = finger ? Answers<CKyrHandReader>(line, address, fcs)
                                     : Answers<CKyrFingerReader>(line, address, fcs);
        if (!answered) continue;
        std::string give = finger ? "a hand reader answers at " + at + ": give --family kestrel or oriole"
                                  : "a finger reader answers at " + at + ": give --family merlin";
        if (fcs != own) give += std::string(" and ") + (o.checksum ? "leave out --checksum" : "--checksum");
        return "; " + give;
    }
    std::string text = "; no reply: check the address (--addr " + std::to_string(address) + "), the family (--family " +
                       FamilyWord(o.family) + "), the frame check (" + CheckName(own) + (o.checksum ? ", --checksum" : "") +
                       "), the rate (--baud " + std::to_string(o.baud) +
                       "), and the reader's power and cable; nothing answered at " + at + " with " + CheckName(other);
    if (otherKindFits) text += std::string(" or as a ") + (finger ? "hand" : "finger") + " reader";
    return text;
}

int WithHandReader(Context& ctx, const std::function<void(Line&, CKyrHandReader&)>& body) {
    return OnLine(ctx, [&](Line& line) { body(line, line.Reader()); });
}

int WithFingerReader(Context& ctx, const std::function<void(CKyrFingerReader&)>& body) {
    return OnLine(ctx, [&](Line& line) { body(line.FingerReader()); });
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
