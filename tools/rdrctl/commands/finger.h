// rdrctl: the commands that talk to finger readers (--family merlin). The
// shared commands (status, info, time, beep) hand over to these when the
// line's family is merlin; `led` and `status clear` are finger-only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "tools/rdrctl/app.h"

namespace Tarnwick::RdrAccess::Tool {

inline bool IsFingerLine(const Context& ctx) noexcept { return ctx.line.family == KYR_FAMILY_MERLIN; }

// "finger reader N".
std::string FingerWho(const CKyrReader& r);
// Opens the line and runs `body` with the addressed finger reader.
int WithFingerReader(Context& ctx, const std::function<void(CKyrFingerReader&)>& body);
// As Expect, and a NAK names the command and the reason the reader gave.
void ExpectFinger(const std::string& what, CKyrFingerReader& r, int32_t result);

int FingerStatus(Context& ctx);
int FingerInfo(Context& ctx);
int FingerTimeGet(Context& ctx);
int FingerTimeSet(Context& ctx, KYR_TIME_DATE t);
int FingerBeep(Context& ctx, uint32_t duration, uint32_t count);

// Registers the finger-only commands: `led` and `status clear CODE`.
void AddFingerCommands(CLI::App& app, Context& ctx, Action& run);
// Registers the card-format, key, auto-update and MIFARE directory commands
// (tools/rdrctl/commands/cards.cpp).
void AddFingerCardCommands(CLI::App& app, Context& ctx, Action& run);

}  // namespace Tarnwick::RdrAccess::Tool
