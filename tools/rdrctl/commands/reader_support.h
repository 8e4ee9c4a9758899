// rdrctl: what the commands of both families share: opening the line on the
// reader at --addr, checking a command's result, naming the reader, writing
// a JSON document to -o, and the user identifiers of the command line.
//
// The overloads on the reader's class (CKyrHandReader, CKyrFingerReader)
// let one template serve both families where the command is the same.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/rdrctl/app.h"

namespace Tarnwick::RdrAccess::Tool {

// "reader N" and "finger reader N".
std::string Who(const CKyrHandReader& r);
std::string Who(const CKyrFingerReader& r);
std::string FingerWho(const CKyrReader& r);

// The --family word of a family ("kestrel").
const char* FamilyWord(KYR_FAMILY family);

// Opens the line and runs `body` with the addressed reader of each family.
// A command that got no reply (KYR_ERROR_RXTIMEOUT) fails with what to
// check, and with what answered instead (TimeoutCause).
int WithHandReader(Context& ctx, const std::function<void(Line&, CKyrHandReader&)>& body);
int WithFingerReader(Context& ctx, const std::function<void(CKyrFingerReader&)>& body);
template <class R>
int WithReaderOf(Context& ctx, const std::function<void(R&)>& body);
template <>
inline int WithReaderOf<CKyrHandReader>(Context& ctx, const std::function<void(CKyrHandReader&)>& body) {
    return WithHandReader(ctx, [&](Line&, CKyrHandReader& r) { body(r); });
}
template <>
inline int WithReaderOf<CKyrFingerReader>(Context& ctx, const std::function<void(CKyrFingerReader&)>& body) {
    return WithFingerReader(ctx, body);
}

// After a command to the reader at the options' address got no reply, what
// to check; one status with the other frame check, and one as a reader of
// the other kind (with either check), tell a reader set otherwise, which
// is then named with the options that reach it.
std::string TimeoutCause(Line& line, const LineOptions& options);

// As Expect, and a NAK names the command and the reason the reader gave.
void ExpectFinger(const std::string& what, CKyrFingerReader& r, int32_t result);
inline void ExpectOf(const std::string& what, CKyrHandReader& r, int32_t result) { Expect(what, r, result); }
inline void ExpectOf(const std::string& what, CKyrFingerReader& r, int32_t result) { ExpectFinger(what, r, result); }

// Writes a JSON document to `output` and says so (on standard error when
// the document went to standard output), or prints it without `output`.
void Emit(Context& ctx, const Json& j, const std::string& output, const std::string& what);

// User identifiers from the command line, checked before anything is sent.
KYR_ID ParseId(const std::string& text);
KYR_ML_ID ParseMLId(const std::string& text);

}  // namespace Tarnwick::RdrAccess::Tool
