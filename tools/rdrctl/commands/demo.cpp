// rdrctl demo: a tour of the main jobs on an in-process simulated line with
// hand readers at addresses 1 and 2 and a finger reader at address 3.
#include <CLI/CLI.hpp>

#include "json_finger.h"
#include "json_finger_users.h"
#include "tools/rdrctl/commands/groups.h"
#include "tools/rdrctl/commands/reader_support.h"
#include "tools/rdrctl/registry.h"
#include "tools/rdrctl/commands/finger_users.h"
#include "tools/rdrctl/app.h"
#include "tools/rdrctl/commands/user_banks.h"

namespace Tarnwick::RdrAccess::Tool {
namespace {

class Tour {
public:
    explicit Tour(Context& ctx) : m_ctx(ctx) {}

    void Step(const std::string& title) {
        ++m_step;
        Say("\n" + std::to_string(m_step) + ". " + title + "\n");
    }
    void Say(const std::string& text) {
        if (m_ctx.json) return;
        std::fwrite(text.data(), 1, text.size(), m_ctx.out);
        std::fflush(m_ctx.out);
    }
    void Indent(const std::string& text) {
        std::string out;
        size_t start = 0;
        while (start < text.size()) {
            const size_t end = text.find('\n', start);
            const size_t stop = end == std::string::npos ? text.size() : end;
            out += "   " + text.substr(start, stop - start) + "\n";
            start = stop + 1;
        }
        Say(out);
    }

private:
    Context& m_ctx;
    int m_step = 0;
};

KYR_EXT_USER_RECORD DemoUser(const char* id, uint8_t seed, KYR_AUTHORITY_LEVEL level) {
    KYR_EXT_USER_RECORD u;
    u.pID.SetID(id);
    for (size_t i = 0; i < u.pTemplateVector.str.size(); ++i) {
        u.pTemplateVector.str[i] = static_cast<uint8_t>(seed + 17 * i);
    }
    u.authorityLevel = level;
    return u;
}

}  // namespace

int RunDemo(Context& ctx) {
    Tour tour(ctx);
    LineOptions o = ctx.line;
    o.serial.clear();
    o.tcp.clear();
    o.sim = true;
    o.address = 1;
    auto line = Line::Open(o, {1, 2}, {3, 4});
    CKyrHandReader& r1 = line->ReaderAt(1);
    CKyrHandReader& r2 = line->ReaderAt(2);
    CKyrFingerReader& f3 = line->FingerReaderAt(3);
    CKyrFingerReader& f4 = line->FingerReaderAt(4);
    tour.Say("rdrctl demo: a simulated line with hand readers at addresses 1 and 2 and a finger reader at 3"
             " (and a second one at 4)\n");

    tour.Step("Status of both readers");
    for (CKyrHandReader* r : {&r1, &r2}) {
        KYR_STATUS s;
        Expect("status", *r, r->CmdGetStatus(&s));
        std::string flags;
        for (const auto& n : StatusFlagNames(s)) flags += " " + n;
        tour.Indent("reader " + std::to_string(r->GetAddress()) + ":" + (flags.empty() ? " (no flag set)" : flags));
    }

    tour.Step("Reader information of reader 1");
    KYR_READER_INFO info;
    Expect("info", r1, r1.CmdGetReaderInfo(info));
    Json ij = ReaderInfoToJson(info);
    tour.Indent("model " + ij["model"].get<std::string>() + ", firmware " + info.pConfig.Get() + " (version " +
                std::to_string(info.GetPromVersion()) + "), serial number " + std::to_string(info.sn) +
                ", room for " + std::to_string(info.userCap) + " users and " + std::to_string(info.dlogCap) +
                " events");

    tour.Step("The finger reader at address 3, on the same line: status, information, clock, beeper, LED");
    {
        KYR_ML_STATUS fs;
        Expect("finger status", f3, f3.CmdGetStatus(&fs));
        std::string flags;
        for (const auto& n : MLStatusFlagNames(fs)) flags += " " + n;
        tour.Indent("finger reader 3:" + (flags.empty() ? std::string(" (no flag set)") : flags));
        Expect("finger status clear", f3, f3.CmdStatusClear(KYR_ML_CLEAR_COLD_BOOT_STATUS, &fs));
        tour.Indent(std::string("cold boot cleared: ") + (fs.fpt_coldBoot ? "still set" : "done"));
        KYR_ML_READER_INFO fi;
        Expect("finger info", f3, f3.CmdGetReaderInfo(fi));
        tour.Indent(fi.pmlModelName.Get() + ", firmware " + fi.pPromDate.Get() + " (flash version " +
                    std::to_string(fi.GetFlashVersion()) + "), serial number " + std::to_string(fi.serialNumber) +
                    ", room for " + std::to_string(fi.userCapacity) + " users");
        KYR_TIME_DATE fnow = LocalTimeNow();
        Expect("finger time set", f3, f3.CmdSetTime(fnow, &fs));
        KYR_TIME_DATE fback;
        Expect("finger time get", f3, f3.CmdGetTime(fback));
        tour.Indent("clock set " + TimeToText(fnow) + ", the reader says " + TimeToText(fback));
        KYR_ML_BEEPER_CTRL beep;
        beep.beepDuration = 2;
        beep.numBeeps = 3;
        Expect("finger beep", f3, f3.CmdBeeperCtrl(beep, &fs));
        KYR_ML_LED_CTRL led;
        led.LEDOper = KYR_ML_LED_GREEN_ON;
        led.maxDurationSec = 5;
        Expect("finger led", f3, f3.CmdLEDCtrl(led, &fs));
        tour.Indent("three beeps, and the green LED on for 5 seconds");
    }

    tour.Step("Set the clock of reader 1 to the host's time, and read it back");
    KYR_TIME_DATE now = LocalTimeNow();
    KYR_STATUS st;
    Expect("time set", r1, r1.CmdPutTime(now, &st));
    KYR_TIME_DATE back;
    Expect("time get", r1, r1.CmdGetTime(back));
    tour.Indent("set " + TimeToText(now) + ", the reader says " + TimeToText(back));

    tour.Step("Write a setup: facility code 123, three tries, a new first password");
    {
        KYR_SETUP_DATA setup;
        Expect("setup get", r1, r1.CmdGetSetup(setup));
        setup.facilityCode = 123;
        setup.numberOfTries = 3;
        setup.passwords[0].Set("4711");
        Expect("setup put", r1, r1.CmdPutSetup(setup, &st));
        KYR_SETUP_DATA check;
        Expect("setup get", r1, r1.CmdGetSetup(check));
        Json sj = SetupToJson(check, false);
        tour.Indent("facility code " + std::to_string(check.facilityCode) + ", tries " +
                    std::to_string(check.numberOfTries) + ", passwords shown as " + sj["passwords"].dump() +
                    " (use --show-secrets to see them)");
    }

    tour.Step("Add three users to reader 1");
    std::vector<KYR_EXT_USER_RECORD> users = {DemoUser("1001", 40, KYR_AUTHORITY_NONE),
                                              DemoUser("1002", 80, KYR_AUTHORITY_NONE),
                                              DemoUser("1003", 120, KYR_AUTHORITY_SECURITY)};
    for (auto& u : users) {
        Expect("users put", r1, r1.CmdPutUserRecord(u, &st));
        tour.Indent("user " + u.pID.GetID() + " (authority " + UserToJson(u, false)["authorityLevel"].get<std::string>() + ")");
    }

    tour.Step("Generate three events on reader 1 and read its datalog");
    KYR_DATALOG start;
    start.address = 1;
    start.pTimestamp = back;
    const int32_t made = r1.CmdGenerateLogRecords(start, 10, 10000, 3);
    if (made != 3) throw MakeFailure("datalog generate", r1);
    size_t events = 0;
    for (int i = 0; i < 100000; ++i) {
        KYR_DATALOG d;
        Expect("datalog", r1, r1.CmdGetDatalog(d));
        if (d.format == KYR_DLF_BUFFER_EMPTY) break;
        ++events;
        tour.Indent(DatalogToText(d));
    }

    tour.Step("Export the user database of reader 1 and import it into reader 2");
    const UserDatabase db = ReadUserDatabase(r1, false, nullptr);
    const std::string file = UserDatabaseToJson(db).dump(2);
    tour.Indent("export: " + std::to_string(db.users.size()) + " users, " + std::to_string(file.size()) +
                " bytes of JSON");
    auto banks = BuildBanks(db);
    WriteUserDatabase(r2, banks, db.users.size(), false, nullptr);
    const UserDatabase copy = ReadUserDatabase(r2, false, nullptr);
    bool same = copy.users.size() == db.users.size();
    for (size_t i = 0; same && i < db.users.size(); ++i) {
        same = UserToJson(copy.users[i], false) == UserToJson(db.users[i], false);
    }
    tour.Indent(std::string("reader 2 now holds ") + std::to_string(copy.users.size()) + " users, " +
                (same ? "the same as reader 1" : "NOT the same as reader 1"));
    if (!same) throw ReaderFailure("demo: the imported database differs from the exported one", 0, 0, 0);

    tour.Step("Enrol three finger users on finger reader 3 and copy them, templates and all, to finger reader 4");
    KYR_ML_STATUS fs;
    for (const char* id : {"Alice1", "Bob2", "Carol3"}) {
        KYR_ML_ID fid;
        fid.SetID(id);
        ExpectFinger(std::string("finger enroll ") + id, f3, f3.CmdEnrollUser(fid, &fs));
    }
    std::vector<KYR_ML_USER> fingerUsers;
    WalkFingerUsers(f3, 0, [&](const KYR_ML_USER& u) { fingerUsers.push_back(u); });
    const std::string fingerFile = MLUsersToJson(fingerUsers, true).dump(2);
    tour.Indent("export: " + std::to_string(fingerUsers.size()) + " finger users, " +
                std::to_string(fingerFile.size()) + " bytes of JSON with base64 templates");
    ExpectFinger("finger users clear", f4, f4.CmdClearUserDB(&fs));
    for (const MLUserEntry& e : MLUsersFromJson(ParseJsonText(fingerFile))) {
        KYR_ML_USER u = e.user;
        ExpectFinger("finger users put " + u.pUserHeader.pID.GetID(), f4, f4.CmdPutUser(u, 0, &fs));
    }
    std::vector<KYR_ML_USER> fingerCopy;
    WalkFingerUsers(f4, 0, [&](const KYR_ML_USER& u) { fingerCopy.push_back(u); });
    bool fingerSame = fingerCopy.size() == fingerUsers.size();
    for (size_t i = 0; fingerSame && i < fingerUsers.size(); ++i) {
        Json a = MLUserToJson(fingerCopy[i], true);
        Json b = MLUserToJson(fingerUsers[i], true);
        a.erase("seqNum");
        b.erase("seqNum");
        fingerSame = a == b;
    }
    tour.Indent(std::string("finger reader 4 now holds ") + std::to_string(fingerCopy.size()) + " users, " +
                (fingerSame ? "the same as finger reader 3" : "NOT the same as finger reader 3"));
    if (!fingerSame) throw ReaderFailure("demo: the copied finger users differ from the exported ones", 0, 0, 0);

    tour.Step("A dial-up line: a simulated modem dials a line with reader 1");
    tour.Indent(DialUpTour());

    CKyrNetwork& net = line->Network();
    const Sim::SimLineStats stats = line->Simulated()->GetStats();
    tour.Step("Summary");
    tour.Indent(std::to_string(net.GetTxMsgCount()) + " frames sent, " + std::to_string(net.GetRxMsgCount()) +
                " replies accepted, " + std::to_string(net.GetRetransCount()) + " retransmissions, " +
                std::to_string(stats.badCheck) + " bad frames seen by the readers");
    tour.Indent(std::to_string(users.size()) + " users added, " + std::to_string(events) + " events read, " +
                std::to_string(copy.users.size()) + " users copied from reader 1 to reader 2");
    tour.Say("\nDone. Try `rdrctl --sim status`, `rdrctl --sim --family merlin --addr 3 info` or "
             "`rdrctl --help-all`.\n");
    if (ctx.json) {
        Print(ctx, Json{{"framesSent", net.GetTxMsgCount()},
                        {"repliesAccepted", net.GetRxMsgCount()},
                        {"retransmissions", net.GetRetransCount()},
                        {"usersAdded", users.size()},
                        {"eventsRead", events},
                        {"usersCopied", copy.users.size()},
                        {"fingerUsersCopied", fingerCopy.size()},
                        {"copyMatches", same}});
    }
    return kExitOk;
}

void RegisterDemo(Registry& reg) {
    reg.Command(reg.Root(), "demo", "A tour on an in-process simulated line with two hand readers and a finger reader",
                Action(RunDemo));
}

}  // namespace Tarnwick::RdrAccess::Tool
