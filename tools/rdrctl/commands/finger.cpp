// rdrctl: the commands that talk to finger readers (--family merlin).
#include "tools/rdrctl/commands/finger.h"

#include <CLI/CLI.hpp>
#include <map>

#include "json_finger.h"
#include "rdraccess/finger_codes.h"
#include "rdraccess/finger_controls.h"
#include "rdraccess/finger_reader.h"

namespace Tarnwick::RdrAccess::Tool {
namespace {

// Option values of the finger-only commands; they must outlive the parse.
struct FingerArgs {
    // CODE is a required argument, so this default stands only until the parser stores the user's
    // choice; the same holds for the LED state below.
    KYR_ML_STATUS_CLEAR_CODE clearCode = KYR_ML_CLEAR_COLD_BOOT_STATUS;
    KYR_ML_LED_OPER_TYPE led = KYR_ML_LED_RED_GREEN_OFF;
    uint32_t rate = 0;
    uint32_t seconds = 0;
};

// The single FingerArgs object is created on the first call. AddFingerCommands binds the options
// to its fields, and FingerLed and FingerStatusClear later read the same fields.
FingerArgs& F() {
    static FingerArgs args;
    return args;
}

std::string Who(const CKyrReader& r) { return FingerWho(r); }

// The status as JSON, and as one line of text with the flags set.
void PrintStatus(Context& ctx, const CKyrFingerReader& r, const KYR_ML_STATUS& s, const std::string& head) {
    Json j{{"address", r.GetAddress()}};
    // Merges the decoded flags into the object that already holds the address, so the JSON output
    // stays one flat object.
    j.update(MLStatusToJson(s));
    const auto names = MLStatusFlagNames(s);
    std::string text = head + " " + ToHex(&s.sysStat0, 1) + " " + ToHex(&s.sysStat1, 1) + " " +
                       ToHex(&s.sysStat2, 1) + "\n  set:";
    for (const auto& n : names) text += " " + n;
    if (names.empty()) text += " (none)";
    Print(ctx, j, text + "\n");
}

int FingerLed(Context& ctx) {
    RequireFamily(ctx, "led", true);
    const FingerArgs& a = F();
    KYR_ML_LED_CTRL led;
    led.LEDOper = a.led;
    // The option checks in AddFingerCommands limit rate and seconds to 0 to 255, so neither cast
    // loses bits.
    led.flashRateUnits = static_cast<uint8_t>(a.rate);
    led.maxDurationSec = static_cast<uint8_t>(a.seconds);
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        KYR_ML_STATUS s;
        ExpectFinger("led", r, r.CmdLEDCtrl(led, &s));
        static const char* const kNames[] = {"off", "red", "green", "red-flash"};
        // The names must stay in the numeric order of KYR_ML_LED_OPER_TYPE, since the value is the
        // index. The mask keeps the index inside the four entries: 3 gives "red-flash", and a
        // value of 4 would wrap to "off".
        const char* name = kNames[static_cast<size_t>(led.LEDOper) & 3];
        Print(ctx,
              Json{{"address", r.GetAddress()},
                   {"led", name},
                   {"flashRate", led.flashRateUnits},
                   {"seconds", led.maxDurationSec}},
              Who(r) + ": LED " + name + "\n");
    });
}

}  // namespace

std::string FingerWho(const CKyrReader& r) { return "finger reader " + std::to_string(r.GetAddress()); }

// Opens the line and runs `body` with the addressed finger reader.
int WithFingerReader(Context& ctx, const std::function<void(CKyrFingerReader&)>& body) {
    // The family is not checked here: FingerLed and FingerStatusClear call RequireFamily first,
    // and the shared commands come here after IsFingerLine. Failures leave as exceptions, so the
    // return value is kExitOk whenever there is one, and CheckWriters is skipped when the body
    // throws.
    auto line = Line::Open(ctx.line);
    body(line->FingerReader());
    line->CheckWriters();
    return kExitOk;
}

// As Expect, and a NAK names the command and the reason the reader gave.
void ExpectFinger(const std::string& what, CKyrFingerReader& r, int32_t result) {
    // A result of 1 means success. The NAK reason is read only after the error is known to be a
    // NAK. The numbers at the end of ReaderFailure are the error, the reader's code and the data
    // error, in that order.
    if (result != 1 && r.GetError() == KYR_ERROR_ML_NAK) {
        const int32_t reason = r.GetNAKReason();
        throw ReaderFailure(what + ": " + FingerWho(r) + ": refused (NAK) with reason " + KyrMLNakReasonName(reason) +
                                " (" + std::to_string(reason) + ")",
                            KYR_ERROR_ML_NAK, reason, 0);
    }
    // An incomplete reply counts as broken off by a NAK only when a NAKed command is recorded; an
    // incomplete reply without one falls through to Expect.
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

int FingerStatus(Context& ctx) {
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        KYR_ML_STATUS s;
        ExpectFinger("status", r, r.CmdGetStatus(&s));
        PrintStatus(ctx, r, s, Who(r) + ": status");
    });
}

namespace {

int FingerStatusClear(Context& ctx) {
    RequireFamily(ctx, "status clear", true);
    // Copied before the line is opened, so the lambda works on a fixed value and not on the shared
    // option object.
    const KYR_ML_STATUS_CLEAR_CODE code = F().clearCode;
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        KYR_ML_STATUS s;
        ExpectFinger("status clear", r, r.CmdStatusClear(code, &s));
        // The clear command itself returns the status, so the flags printed are those after the
        // clearing and no second query is sent.
        PrintStatus(ctx, r, s, Who(r) + ": cleared; status");
    });
}

}  // namespace

int FingerInfo(Context& ctx) {
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        KYR_ML_READER_INFO info;
        ExpectFinger("info", r, r.CmdGetReaderInfo(info));
        Json j{{"address", r.GetAddress()}};
        j.update(MLReaderInfoToJson(info));
        Print(ctx, j);
    });
}

int FingerTimeGet(Context& ctx) {
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        KYR_TIME_DATE t;
        ExpectFinger("time get", r, r.CmdGetTime(t));
        Print(ctx, Json{{"address", r.GetAddress()}, {"time", TimeToText(t)}}, TimeToText(t) + "\n");
    });
}

int FingerTimeSet(Context& ctx, KYR_TIME_DATE t) {
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        KYR_ML_STATUS s;
        // The caller has already parsed and checked the time. What is printed below is the time
        // sent, not one read back from the reader.
        ExpectFinger("time set", r, r.CmdSetTime(t, &s));
        Print(ctx, Json{{"address", r.GetAddress()}, {"time", TimeToText(t)}},
              Who(r) + ": clock set to " + TimeToText(t) + "\n");
    });
}

int FingerBeep(Context& ctx, uint32_t duration, uint32_t count) {
    // The reader takes durations 0 to 7 and 0 to 15 beeps; checked here so
    // that nothing is sent for a value it would refuse.
    if (duration > 7) throw UsageError("beep: --length must be from 0 to 7 on a finger reader");
    // Zero passes both checks. After them the values are at most 7 and 15, so the casts to uint8_t
    // below keep them whole.
    if (count > 15) throw UsageError("beep: --count must be from 0 to 15 on a finger reader");
    KYR_ML_BEEPER_CTRL b;
    b.beepDuration = static_cast<uint8_t>(duration);
    b.numBeeps = static_cast<uint8_t>(count);
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        KYR_ML_STATUS s;
        ExpectFinger("beep", r, r.CmdBeeperCtrl(b, &s));
        Print(ctx, Json{{"address", r.GetAddress()}, {"beeped", true}, {"length", b.beepDuration}, {"count", b.numBeeps}},
              Who(r) + ": beeped\n");
    });
}

void AddFingerCommands(CLI::App& app, Context&, Action& run) {
    // The options below write straight into this object during the parse, which is why it has to
    // be the static one and not a local.
    FingerArgs& a = F();
    // `status clear CODE` under the shared `status`, with its own action.
    CLI::App* status = app.get_subcommand("status");
    // The lookup above needs `status` to be registered already, and CLI11 throws when it is not,
    // so AddReaderCommands has to run first on the same app. The callback that Command gives
    // `status` returns early when a subcommand was chosen; otherwise it could replace the action
    // stored here.
    CLI::App* clear = status->add_subcommand("clear", "Clear a status condition of a finger reader");
    clear->add_option("CODE", a.clearCode, "cold-boot, user-modified, tamper or duress (or 0 to 3)")
        ->required()
        ->transform(CLI::CheckedTransformer(std::map<std::string, KYR_ML_STATUS_CLEAR_CODE>{
            {"cold-boot", KYR_ML_CLEAR_COLD_BOOT_STATUS},
            {"user-modified", KYR_ML_CLEAR_USER_MODIFIED_STATUS},
            {"tamper", KYR_ML_CLEAR_TAMPER_STATUS},
            {"duress", KYR_ML_CLEAR_DURESS_DETECTED_STATUS},
            {"0", KYR_ML_CLEAR_COLD_BOOT_STATUS},
            {"1", KYR_ML_CLEAR_USER_MODIFIED_STATUS},
            {"2", KYR_ML_CLEAR_TAMPER_STATUS},
            {"3", KYR_ML_CLEAR_DURESS_DETECTED_STATUS}}));
    // The parse only records which action to run; nothing is sent here. The callback holds a
    // reference to run, so run must live at least as long as the parse.
    clear->callback([&run]() { run = FingerStatusClear; });

    CLI::App* led = app.add_subcommand("led", "Set a finger reader's LED (--family merlin)");
    led->add_option("STATE", a.led, "off, red, green or red-flash")
        ->required()
        ->transform(CLI::CheckedTransformer(std::map<std::string, KYR_ML_LED_OPER_TYPE>{
            {"off", KYR_ML_LED_RED_GREEN_OFF},
            {"red", KYR_ML_LED_RED_ON},
            {"green", KYR_ML_LED_GREEN_ON},
            {"red-flash", KYR_ML_LED_RED_FLASH}}));
    // The upper limit of 255 on both options is what lets FingerLed narrow them to one byte.
    led->add_option("--rate", a.rate, "Flash rate in the reader's units (default 0)")->check(CLI::Range(0, 255));
    led->add_option("--seconds", a.seconds, "How long, in seconds (default 0)")->check(CLI::Range(0, 255));
    led->callback([&run]() { run = FingerLed; });
}

}  // namespace Tarnwick::RdrAccess::Tool
