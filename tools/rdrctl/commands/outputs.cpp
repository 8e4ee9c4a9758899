// rdrctl message, door, beep and led: what a reader shows, sounds or opens.
#include <CLI/CLI.hpp>
#include <map>

#include "rdraccess/finger_controls.h"
#include "tools/rdrctl/commands/groups.h"
#include "tools/rdrctl/commands/reader_support.h"
#include "tools/rdrctl/registry.h"

namespace Tarnwick::RdrAccess::Tool {
namespace {

struct MessageOptions {
    std::string text;
    std::string id;
    uint32_t seconds = 5;
};

struct DoorOptions {
    bool hold = false;
};

struct BeepOptions {
    uint16_t length = 1;
    uint16_t beeps = 1;
};

struct LedOptions {
    KYR_ML_LED_OPER_TYPE led = KYR_ML_LED_RED_GREEN_OFF;
    uint32_t rate = 0;
    uint32_t seconds = 0;
};

int Message(Context& ctx, const MessageOptions& o) {
    if (o.text.size() > static_cast<size_t>(KYR_MESSAGE_TEXT::KYR_LEN_MESSAGE)) {
        throw UsageError("message: the text must be at most 32 characters, not " + std::to_string(o.text.size()));
    }
    KYR_DISPLAY_MESSAGE m;
    m.pMsg.Set(o.text);
    if (!o.id.empty()) {
        m.userSpecific = 1;
        m.pUserSpecificUnion.pID = ParseId(o.id);
    } else {
        if (o.seconds > 127) throw UsageError("--time must be at most 127 seconds, not " + std::to_string(o.seconds));
        m.pUserSpecificUnion.halfsecs = static_cast<uint8_t>(o.seconds * 2);
    }
    return WithHandReader(ctx, [&](Line&, CKyrHandReader& r) {
        KYR_STATUS st;
        Expect("message", r, r.CmdPutDisplayMessage(m, &st));
        if (m.userSpecific != 0) {
            const std::string user = m.pUserSpecificUnion.pID.GetID();
            Print(ctx, Json{{"address", r.GetAddress()}, {"message", o.text}, {"user", user}, {"shown", "next verification"}},
                  "message for user " + user + " left on " + Who(r) + ": it is shown at that user's next verification\n");
        } else {
            Print(ctx, Json{{"address", r.GetAddress()}, {"message", o.text}, {"seconds", o.seconds}},
                  "message shown on " + Who(r) + " for " + std::to_string(o.seconds) + " s\n");
        }
    });
}

int Door(Context& ctx, bool unlock, bool hold) {
    const KYR_OUTPUT_STATE state = !unlock ? KYR_RELOCK_NOW : hold ? KYR_INDEFINITE_UNLOCK : KYR_TIMED_UNLOCK;
    return WithHandReader(ctx, [&](Line&, CKyrHandReader& r) {
        KYR_STATUS st;
        Expect(unlock ? "door unlock" : "door relock", r, r.CmdOutputControl(state, &st));
        const char* what = !unlock ? "relocked" : hold ? "unlocked until relocked" : "unlocked for the lock time";
        Print(ctx, Json{{"address", r.GetAddress()}, {"door", !unlock ? "relocked" : "unlocked"}},
              "door of " + Who(r) + " " + what + "\n");
    });
}

int Unlock(Context& ctx, const DoorOptions& o) { return Door(ctx, true, o.hold); }
int Relock(Context& ctx, const DoorOptions&) { return Door(ctx, false, false); }

int HandBeep(Context& ctx, const BeepOptions& o) {
    if (o.length > 255) throw UsageError("beep: --length must be from 0 to 255, not " + std::to_string(o.length));
    if (o.beeps > 255) throw UsageError("beep: --count must be from 0 to 255, not " + std::to_string(o.beeps));
    return WithHandReader(ctx, [&](Line&, CKyrHandReader& r) {
        KYR_STATUS st;
        Expect("beep", r, r.CmdBeep(o.length, o.beeps, &st));
        Print(ctx, Json{{"address", r.GetAddress()}, {"beeped", true}}, Who(r) + " beeped\n");
    });
}

int FingerBeep(Context& ctx, const BeepOptions& o) {
    // The reader takes durations 0 to 7 and 0 to 15 beeps; checked here so
    // that nothing is sent for a value it would refuse.
    if (o.length > 7) {
        throw UsageError("beep: --length must be from 0 to 7 on a finger reader, not " + std::to_string(o.length));
    }
    if (o.beeps > 15) {
        throw UsageError("beep: --count must be from 0 to 15 on a finger reader, not " + std::to_string(o.beeps));
    }
    KYR_ML_BEEPER_CTRL b;
    b.beepDuration = static_cast<uint8_t>(o.length);
    b.numBeeps = static_cast<uint8_t>(o.beeps);
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        KYR_ML_STATUS s;
        ExpectFinger("beep", r, r.CmdBeeperCtrl(b, &s));
        Print(ctx, Json{{"address", r.GetAddress()}, {"beeped", true}, {"length", b.beepDuration}, {"count", b.numBeeps}},
              Who(r) + ": beeped\n");
    });
}

int Led(Context& ctx, const LedOptions& o) {
    KYR_ML_LED_CTRL led;
    led.LEDOper = o.led;
    led.flashRateUnits = static_cast<uint8_t>(o.rate);
    led.maxDurationSec = static_cast<uint8_t>(o.seconds);
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        KYR_ML_STATUS s;
        ExpectFinger("led", r, r.CmdLEDCtrl(led, &s));
        static const char* const kNames[] = {"off", "red", "green", "red-flash"};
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

void RegisterMessage(Registry& reg) {
    MessageOptions& o = reg.Options<MessageOptions>();
    CLI::App* msg = reg.Command(reg.Root(), "message", "Show a text on the reader's display",
                                HandOnly(o, Message));
    msg->add_option("TEXT", o.text, "At most 32 characters")->required();
    msg->add_option("--time", o.seconds, "Seconds to show it (default 5)");
    msg->add_option("--user", o.id,
                    "Leave the message for this user instead: the reader shows it at that user's next "
                    "verification");
}

void RegisterDoor(Registry& reg) {
    DoorOptions& o = reg.Options<DoorOptions>();
    CLI::App* door = reg.Group(reg.Root(), "door", "Unlock or relock the door");
    reg.Command(*door, "unlock", "Unlock the door", HandOnly(o, Unlock))
        ->add_flag("--hold", o.hold, "Stay unlocked until relocked (default: for the lock time)");
    reg.Command(*door, "relock", "Relock the door now", HandOnly(o, Relock));
}

void RegisterBeep(Registry& reg) {
    BeepOptions& o = reg.Options<BeepOptions>();
    CLI::App* beep = reg.Command(reg.Root(), "beep", "Sound the reader's beeper",
                                 Actions(o, HandBeep, FingerBeep));
    beep->add_option("--length", o.length, "Length of each beep (default 1)");
    beep->add_option("--count", o.beeps, "Number of beeps (default 1)");
}

void RegisterLed(Registry& reg) {
    LedOptions& o = reg.Options<LedOptions>();
    CLI::App* led = reg.Command(reg.Root(), "led", "Set a finger reader's LED (--family merlin)",
                                FingerOnly(o, Led));
    led->add_option("STATE", o.led, "off, red, green or red-flash")
        ->required()
        ->transform(CLI::CheckedTransformer(std::map<std::string, KYR_ML_LED_OPER_TYPE>{
            {"off", KYR_ML_LED_RED_GREEN_OFF},
            {"red", KYR_ML_LED_RED_ON},
            {"green", KYR_ML_LED_GREEN_ON},
            {"red-flash", KYR_ML_LED_RED_FLASH}}));
    led->add_option("--rate", o.rate, "Flash rate in the reader's units (default 0)")->check(CLI::Range(0, 255));
    led->add_option("--seconds", o.seconds, "How long, in seconds (default 0)")->check(CLI::Range(0, 255));
}

}  // namespace Tarnwick::RdrAccess::Tool
