// The JSON forms of the records that rdrctl reads and writes.
#include <gtest/gtest.h>

#include <string>

#include "json_records.h"
#include "rdraccess/setup.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Tool;

namespace {

// Five different passwords, one per slot, so that a slot lost, swapped or shown in clear can be
// told from the others.
KYR_SETUP_DATA SetupWithPasswords() {
    KYR_SETUP_DATA s;
    const char* pw[] = {"alpha", "bravo", "charlie", "delta", "echo"};
    for (int i = 0; i < 5; ++i) s.passwords[static_cast<size_t>(i)].Set(pw[i]);
    s.facilityCode = 321;
    s.readerAddress = 9;
    return s;
}

// The field and the reason of a refusal, or "accepted".
template <class F>
std::string Refusal(F&& convert) {
    // Turns a refusal into text that can be compared. Another exception type is not caught and
    // fails the test through gtest, while a conversion that succeeds gives "accepted", which
    // matches none of the expected refusals.
    try {
        convert();
    } catch (const JsonFieldError& e) {
        return e.Field() + ": " + e.Reason();
    }
    return "accepted";
}

}  // namespace

TEST(ToolJsonSetup, OutputMasksPasswordsUnlessAskedAndNeverHoldsThemMasked) {
    const KYR_SETUP_DATA s = SetupWithPasswords();
    // The whole dump is searched, not just the passwords list, so a password leaking through
    // another field would be found as well.
    const std::string masked = SetupToJson(s, false).dump();
    for (const char* pw : {"alpha", "bravo", "charlie", "delta", "echo"}) {
        EXPECT_EQ(masked.find(pw), std::string::npos) << pw;
    }
    EXPECT_EQ(SetupToJson(s, false)["passwords"][0], kMaskedSecret);
    EXPECT_EQ(SetupToJson(s, true)["passwords"][2], "charlie");
}

TEST(ToolJsonSetup, MaskedFileOverlaidOnTheReadersSetupKeepsItsPasswords) {
    const KYR_SETUP_DATA reader = SetupWithPasswords();
    Json file = SetupToJson(reader, false);
    file["facilityCode"] = 77;
    file["passwords"][1] = "newpass";
    // Slot 1 now holds a clear password but the other four are still masked, and one masked entry
    // is enough for the answer to be true.
    ASSERT_TRUE(SetupKeepsSomePassword(file));

    // Reading overlays the file on what the target already holds, so the target has to start as
    // the reader's setup; slots 0 and 4 are then kept and slot 1 is replaced.
    KYR_SETUP_DATA target = reader;
    SetupFromJson(file, target);
    EXPECT_EQ(target.facilityCode, 77);
    EXPECT_EQ(target.passwords[0].Get(), "alpha");
    EXPECT_EQ(target.passwords[1].Get(), "newpass");
    EXPECT_EQ(target.passwords[4].Get(), "echo");
    // Everything the file names round-trips.
    EXPECT_EQ(SetupToJson(target, false), [&] {
        Json j = file;
        j["passwords"][1] = kMaskedSecret;
        return j;
    }());
}

TEST(ToolJsonSetup, AFileWithAllPasswordsInClearKeepsNone) {
    Json file = SetupToJson(SetupWithPasswords(), true);
    EXPECT_FALSE(SetupKeepsSomePassword(file));
    // A null entry counts as "keep the reader's password", just as the mask does.
    file["passwords"][3] = nullptr;
    EXPECT_TRUE(SetupKeepsSomePassword(file));
}

TEST(ToolJsonRefusals, EachBadFieldIsNamedWithItsReason) {
    struct Case {
        const char* record;
        const char* json;
        const char* expected;  // the start of "field: reason"
    };
    // The cases go through the layers of checking. For readerAddress, "7" fails on its type, 300
    // on the range of a byte, and 170 fits a byte but is refused by the reader's own field check,
    // whose error name then stands in the reason. Nested fields are named by their full path with
    // positions from 0, so the second event of aux1 is aux1.events[1]. The identifiers "1" and
    // "01" are the same user once padded to ten digits, so the second is refused as a duplicate.
    const Case cases[] = {
        {"setup", R"({"readerAddress": 170})", "readerAddress: refused by the reader's field check KYR_DATA_ERROR_ADDRESS (3)"},
        {"setup", R"({"readerAddress": 300})", "readerAddress: must be from 0 to 255"},
        {"setup", R"({"readerAddress": "7"})", "readerAddress: must be a whole number"},
        {"setup", R"({"facilityCode": 5000})", "facilityCode: refused by the reader's field check KYR_DATA_ERROR_FACILITY_CODE"},
        {"setup", R"({"networkBaud": 1234})", "networkBaud: must be one of 38400"},
        {"setup", R"({"operatingMode": "boss"})", "operatingMode: must be one of stand-alone, master, remote"},
        {"setup", R"({"auxFlag": 2})", "auxFlag: must be true or false"},
        {"setup", R"({"duressCharacter": "x"})", "duressCharacter: refused by the reader's field check KYR_DATA_ERROR_DURESS"},
        {"setup", R"({"dlsOn": {"month": 13}})", "dlsOn.month: refused by the reader's field check KYR_DATA_ERROR_MONTH"},
        {"setup", R"({"passwords": ["12345678901"]})", "passwords[0]: must be at most 10 characters"},
        {"setup", R"({"tresholdd": 100})", "tresholdd: unknown field"},
        {"setup", R"([1, 2])", "(file): must be a JSON object"},
        {"ext-setup", R"({"serMode": 2})", "serMode: refused by the reader's field check KYR_DATA_ERROR_SERIAL_MODE"},
        {"ext-setup", R"({"aux1": {"events": ["door", "doorbell"]}})", "aux1.events[1]: must be one of tamper"},
        {"ext-setup", R"({"readyText": "much too long a text"})", "readyText: must be at most 14 characters"},
        {"timezones", R"({"zones": [{"zone": 61, "intervals": []}]})", "zones[0].zone: must be from 1 to 60"},
        {"timezones", R"({"zones": [{"zone": 2, "intervals": [{"start": 241}]}]})",
         "zones[0].intervals[0].start: refused by the reader's field check KYR_DATA_ERROR_TIME_BYTE"},
        {"timezones", R"({"holidays": [{"month": 2, "days": [0]}]})", "holidays[0].days[0]: must be from 1 to 31"},
        {"timezones", R"({"zones": [{"zone": 2, "intervals": [{"start": "08:05"}]}]})",
         "zones[0].intervals[0].start: must fall on a tenth of an hour (minutes a multiple of 6)"},
        {"timezones", R"({"zones": [{"zone": 2, "intervals": [{"stop": "24:06"}]}]})",
         "zones[0].intervals[0].stop: must be a time of day from \"00:00\" to \"24:00\""},
        {"timezones", R"({"zones": [{"zone": 2, "intervals": [{"stop": "8h"}]}]})",
         "zones[0].intervals[0].stop: must be a time of day \"HH:MM\" or tenths of an hour"},
        {"bells", R"({"bells": [{"time": "24:00"}]})", "bells[0].time: refused by the reader's field check KYR_DATA_ERROR_HOUR"},
        {"bells", R"({"bells": [{"time": "8:00", "hour": 8}]})", "bells[0].time: give either \"time\" or"},
        {"bells", R"({"bells": [{"time": "08:00:00"}]})", "bells[0].time: must be a time of day \"HH:MM\""},
        {"setup", R"({"dlsOn": {"time": "2:60"}})", "dlsOn.time: refused by the reader's field check KYR_DATA_ERROR_MINUTE"},
        {"bells", R"({"bells": [{"hour": 24}]})", "bells[0].hour: refused by the reader's field check KYR_DATA_ERROR_HOUR"},
        {"bells", R"({"bells": [{"days": ["someday"]}]})", "bells[0].days[0]: must be one of sun"},
        {"user", R"({"template": "00"})", "user.id: is required"},
        {"user", R"({"id": "123456789012"})", "user.id: must be a user identifier of 1 to 10 digits"},
        {"user", R"({"id": "12", "template": "0011"})", "user.template: must hold 9 bytes"},
        {"user", R"({"id": "12", "authorityLevel": "king"})", "user.authorityLevel: must be one of none"},
        {"user", R"({"id": "12", "timeZone": 62})", "user.timeZone: refused by the reader's field check KYR_DATA_ERROR_TIME_ZONE"},
        {"user", R"({"id": "12", "timeIntervals": [{"begin": "25:00"}]})",
         "user.timeIntervals[0].begin: refused by the reader's field check KYR_DATA_ERROR_HOUR"},
        {"user", R"({"id": "12", "userData": "zz"})", "user.userData: must be hexadecimal digits"},
        {"users", R"({"users": [{"id": "1"}, {"id": "01"}]})", "users[1].id: appears twice"},
        {"users", R"({"count": 3, "users": [{"id": "1"}]})", "count: does not match"},
    };
    // Each case converts into a fresh record, so no value carries over from the case before.
    for (const auto& c : cases) {
        const Json j = Json::parse(c.json);
        const std::string got = Refusal([&] {
            // Copied into a string so that the comparisons below look at the text and not at
            // pointers.
            const std::string r = c.record;
            if (r == "setup") {
                KYR_SETUP_DATA s;
                SetupFromJson(j, s);
            } else if (r == "ext-setup") {
                KYR_EXT_SETUP_DATA s;
                ExtSetupFromJson(j, s);
            } else if (r == "timezones") {
                KYR_TIME_ZONE_TABLE t;
                TimeZonesFromJson(j, t);
            } else if (r == "bells") {
                KYR_BELL_SCHEDULE_TABLE t;
                BellsFromJson(j, t);
            } else if (r == "user") {
                KYR_EXT_USER_RECORD u;
                // A refusal here names its fields with a leading "user.", unlike the setup and
                // table converters, which name them from the top of the file.
                UserFromJson(j, u, true);
            } else {
                // Every record name not matched above lands here, so a new kind of record needs
                // its own branch before this one.
                UserDatabaseFromJson(j);
            }
        });
        // Only the start is compared, as long lists of allowed values may follow it. A result
        // shorter than the expected text is taken whole and so does not match.
        EXPECT_EQ(got.substr(0, std::string(c.expected).size()), c.expected) << c.record << " " << c.json;
    }
}

TEST(ToolJsonRefusals, SyntaxErrorsNameThePosition) {
    // The second comma makes the text unparsable; as no field can be named yet, the refusal names
    // the file and gives the position in the reason.
    const std::string got = Refusal([] { ParseJsonText("{\"threshold\": 100,,}"); });
    EXPECT_NE(got.find("(file): is not valid JSON"), std::string::npos) << got;
    EXPECT_NE(got.find("line 1"), std::string::npos) << got;
}

TEST(ToolJsonTime, TextFormsOfTheClock) {
    struct Case {
        const char* text;
        bool ok;
    };
    // The first rows cover the form: a T or a blank between date and time, no missing seconds, no
    // trailing blank, no year 1999, no hour 24. The later rows cover the calendar: 2024 and 2000
    // have a 29 February, 2023 does not, and April and November end on the 30th.
    const Case cases[] = {
        {"2024-02-29 23:59:58", true}, {"2024-02-29T00:00:00", true}, {"1999-12-31 23:59:59", false},
        {"2024-13-01 00:00:00", false}, {"2024-01-01 24:00:00", false}, {"2024-01-01 12:60:00", false},
        {"2024-01-01 12:00", false},    {"2024-01-01 12:00:00 ", false}, {"", false},
        // Dates the calendar does not have.
        {"2024-02-30 00:00:00", false}, {"2023-02-29 00:00:00", false}, {"2023-02-28 00:00:00", true},
        {"2024-04-31 00:00:00", false}, {"2024-04-30 00:00:00", true},  {"2000-02-29 00:00:00", true},
        {"2024-12-31 00:00:00", true},  {"2024-11-31 00:00:00", false},
    };
    for (const auto& c : cases) {
        // Starts true and is cleared only by a refusal, so t holds a converted time exactly when
        // ok is still set.
        bool ok = true;
        KYR_TIME_DATE t;
        try {
            t = TimeFromText(c.text);
        } catch (const JsonFieldError&) {
            ok = false;
        }
        EXPECT_EQ(ok, c.ok) << c.text;
        if (ok) {
            std::string back = c.text;
            // Output puts a blank between date and time, so the T of the second case has to become
            // one before comparing. Position 10 exists in every accepted text, as the date takes
            // the first ten characters; the empty text is never accepted and does not get here.
            back[10] = ' ';
            EXPECT_EQ(TimeToText(t), back);
        }
    }
}

TEST(ToolJsonTables, TimeZonesAndBellsRoundTripOnlyWhatIsUsed) {
    KYR_TIME_ZONE_TABLE t;
    t.SetHoliday(12, 25);
    t.SetHoliday(1, 1);
    // Zone 3, interval 2, in tenths of an hour: 80 is 08:00 and 170 is 17:00.
    t.SetTimeZoneInterval(3, 2, 80, 170, KYR_MONDAY | KYR_FRIDAY | KYR_HOLIDAY);
    const Json j = TimeZonesToJson(t);
    // Only the zone that was set is written.
    ASSERT_EQ(j["zones"].size(), 1u);
    EXPECT_EQ(j["zones"][0]["zone"], 3);
    // Interval 2 is found at position 1, so the unused interval 1 still holds its place in the
    // list; dropping it would move the times to another interval on reading.
    EXPECT_EQ(j["zones"][0]["intervals"][1]["days"], Json::parse(R"(["mon", "fri", "holiday"])"));
    EXPECT_EQ(j["holidays"].size(), 2u);
    KYR_TIME_ZONE_TABLE back;
    TimeZonesFromJson(j, back);
    // Tables are compared by their JSON forms, and the check below then reads one value from the
    // table itself, so that an error made the same way in both directions is noticed.
    EXPECT_EQ(TimeZonesToJson(back), j);
    EXPECT_EQ(back.GetTimezoneElement(3)->GetInterval(2)->stop, 170);
    // Clock times in the output; tenths of an hour still read on input.
    EXPECT_EQ(j["zones"][0]["intervals"][1]["start"], "08:00");
    EXPECT_EQ(j["zones"][0]["intervals"][1]["stop"], "17:00");
    KYR_TIME_ZONE_TABLE mixed;
    // Numbers and clock times may be mixed within one interval. 85 stays 85, "24:00" becomes 240,
    // and "07:54" becomes 7 * 10 + 54 / 6 = 79; on output 85 is written as 08:30.
    TimeZonesFromJson(Json::parse(R"({"zones": [{"zone": 1, "intervals": [
        {"start": 85, "stop": "24:00"}, {"start": "00:00", "stop": "07:54"}]}]})"),
                      mixed);
    EXPECT_EQ(mixed.GetTimezoneElement(1)->GetInterval(1)->start, 85);
    EXPECT_EQ(mixed.GetTimezoneElement(1)->GetInterval(1)->stop, 240);
    EXPECT_EQ(mixed.GetTimezoneElement(1)->GetInterval(2)->stop, 79);
    EXPECT_EQ(TimeZonesToJson(mixed)["zones"][0]["intervals"][0]["start"], "08:30");

    KYR_BELL_SCHEDULE_TABLE b;
    // The minute comes first and the hour second, so this bell rings at 07:30.
    b.bell[0] = {30, 7, 5, 0x3E};
    b.bell[1] = {0, 12, 3, 0x3E};
    const Json bj = BellsToJson(b);
    // Bells left unset are not written, and reading the list back leaves the third bell with an
    // empty day mask.
    ASSERT_EQ(bj["bells"].size(), 2u);
    EXPECT_EQ(bj["bells"][0]["time"], "07:30");
    KYR_BELL_SCHEDULE_TABLE bback;
    BellsFromJson(bj, bback);
    EXPECT_EQ(bback.bell[0].min, 30);
    EXPECT_EQ(bback.bell[1].hour, 12);
    EXPECT_EQ(bback.bell[2].dowMask, 0);
    KYR_BELL_SCHEDULE_TABLE old;
    // The hour and minute fields are an accepted alternative to the time text; giving both for one
    // bell is refused, as the table of refusals above shows.
    BellsFromJson(Json::parse(R"({"bells": [{"hour": 9, "minute": 15, "duration": 2}]})"), old);
    EXPECT_EQ(old.bell[0].hour, 9);
    EXPECT_EQ(old.bell[0].min, 15);
}

TEST(ToolJsonUsers, DatabaseRoundTripKeepsEveryField) {
    UserDatabase db;
    db.extended = true;
    for (int i = 0; i < 3; ++i) {
        KYR_EXT_USER_RECORD u;
        u.pID.SetID(std::to_string(4000 + i));
        // User i starts at i * 30, so the nine bytes are 0 to 8, 30 to 38 and 60 to 68, and no
        // byte is shared between users.
        for (size_t k = 0; k < 9; ++k) u.pTemplateVector.str[k] = static_cast<uint8_t>(i * 30 + k);
        u.authorityLevel = KYR_AUTHORITY_ENROLLMENT;
        u.rejectThreshold = 120;
        u.timeZone = static_cast<uint8_t>(i + 1);
        u.pXUD.pTI[0] = {8, 30, 17, 15, 0x3E};
        u.pXUD.fkmask = KYR_F1 | KYR_F10;
        // The comma and quotation marks have to survive JSON escaping, which matters because the
        // database goes through text below.
        u.pXUD.pName.Set("User, \"quoted\"");
        // A negative number shows that the sign survives; it has to be read back with the same
        // second argument, 20.
        u.pXUD.pUDF.SetLong(-5, 20);
        u.pXUD.amnesty = 1;
        u.pXUD.standoffEnd = 123456;
        db.users.push_back(u);
    }
    const Json j = UserDatabaseToJson(db);
    EXPECT_EQ(j["count"], 3);
    // Identifiers are written padded with zeros to ten digits.
    EXPECT_EQ(j["users"][1]["id"], "0000004001");
    EXPECT_EQ(j["users"][0]["timeIntervals"][0]["begin"], "08:30");
    // Dumped and parsed again, so the trip includes the written text and not just the objects in
    // memory.
    const UserDatabase back = UserDatabaseFromJson(Json::parse(j.dump()));
    ASSERT_EQ(back.users.size(), 3u);
    EXPECT_EQ(UserDatabaseToJson(back), j);
    EXPECT_EQ(back.users[2].pXUD.pUDF.GetLong(20), -5);
    EXPECT_EQ(back.users[0].pXUD.pName.Get(), "User, \"quoted\"");
}

TEST(ToolJsonDatalog, TextJsonAndCsvOfOneEvent) {
    KYR_DATALOG d;
    d.address = 2;
    // The record holds the year without its century; 24 is shown as 2024.
    d.pTimestamp.year = 24;
    d.pTimestamp.month = 3;
    d.pTimestamp.day = 14;
    d.pTimestamp.hour = 9;
    d.pTimestamp.minute = 26;
    d.pTimestamp.second = 53;
    d.format = KYR_DLF_IDENTITY_VERIFIED;
    d.pRawData1.SetID("1234");
    d.pOperand.SetID("1234");
    EXPECT_EQ(DatalogToText(d), "2024-03-14 09:26:53  reader 2  identity verified  user 0000001234");
    // The format is given as its number, 7, next to its name. This event has no operator, and its
    // column stays empty so that the later columns keep their places under the header.
    EXPECT_EQ(DatalogToCsv(d), "2,2024-03-14 09:26:53,7,identity verified,0000001234,,0000001234,0000000000");
    EXPECT_EQ(DatalogCsvHeader(), "address,time,format,event,operand,operator,raw1,raw2");
    const Json j = DatalogToJson(d);
    EXPECT_EQ(j["event"], "identity verified");
    EXPECT_EQ(j["operand"], "0000001234");
    // JSON leaves the key out where CSV keeps an empty column.
    EXPECT_FALSE(j.contains("operator"));

    // A format number with no name must still give a readable event instead of failing.
    d.format = static_cast<KYR_DATALOG_FORMAT>(200);
    EXPECT_EQ(DatalogToJson(d)["event"], "unknown event");
}

TEST(ToolJsonText, ReadableFormNestsObjectsAndJoinsLists) {
    const Json j = Json::parse(R"({"a": 1, "b": {"c": true, "d": ["x", "y"]}, "e": [{"f": 2, "g": 3}], "h": []})");
    // True becomes yes, a list of plain values is joined on one line, a list of objects gets one
    // dash per object with its further fields aligned, and an empty list leaves just the name.
    EXPECT_EQ(JsonToText(j), "a: 1\nb:\n  c: yes\n  d: x, y\ne:\n  - f: 2\n    g: 3\nh:\n");
}

TEST(ToolJsonHex, HexadecimalBothWays) {
    // Blanks between bytes and digits of either case are accepted; output is lower case without
    // blanks.
    EXPECT_EQ(FromHex("0A 1b ff", "x"), (std::vector<uint8_t>{0x0A, 0x1B, 0xFF}));
    const uint8_t bytes[] = {0x00, 0xAB};
    EXPECT_EQ(ToHex(bytes, 2), "00ab");
    // A lone digit, a letter that is no hexadecimal digit, a blank that splits a byte, and an odd
    // number of digits.
    for (const char* bad : {"0", "0g", "0 a", "abc"}) {
        EXPECT_EQ(Refusal([&] { FromHex(bad, "x"); }), "x: must be hexadecimal digits, two per byte") << bad;
    }
}
