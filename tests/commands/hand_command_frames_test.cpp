// The hand-reader command set on the wire: every frame a command method sends,
// compared byte for byte (check included) with frames written out by hand
// from the frame and record layouts, and which reply codes and lengths each
// method's reply record accepts. The far end is a scripted responder, not the
// simulator, so a layout mistake shared by both sides cannot hide here.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/responder.h"
#include "rdraccess/hand_reader.h"
#include "rdraccess/handle_channel.h"
#include "rdraccess/network.h"

using namespace Tarnwick::RdrAccess;
using rdrtest::Action;
using rdrtest::Bytes;

namespace {

// The third byte of each command frame written out below, after FF 0A.
constexpr uint8_t kAddr = 0x21;

// "FF 0A 21 ..." to bytes.
Bytes Hex(std::string_view text) {
    // Takes digits in pairs and skips every other character, so spaces are free to group the
    // bytes. For "0A" the value goes from 0 to 10 and is stored after the second digit. Lower-case
    // letters are skipped as well, and a single digit left at the end is dropped, so the tables
    // must use capitals and whole bytes.
    Bytes out;
    unsigned value = 0;
    int digits = 0;
    for (char c : text) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v < 0) continue;
        value = value * 16 + static_cast<unsigned>(v);
        if (++digits == 2) {
            out.push_back(static_cast<uint8_t>(value));
            value = 0;
            digits = 0;
        }
    }
    return out;
}

// A reply frame whose code byte is sent as given: with bit 7 set the length
// takes two bytes, as a reader sends it for a long payload.
Bytes ReplyAsIs(uint8_t codeByte, const Bytes& payload) {
    // The leading 0A goes in directly and stays out of the check, which starts with the FF that
    // follows. Unlike a command frame, this one has no FF after its check.
    Bytes f{0x0A};
    CKyrFCS fcs;
    auto add = [&](uint8_t b) {
        f.push_back(b);
        fcs.Update(b);
    };
    add(0xFF);
    add(codeByte);
    add(static_cast<uint8_t>(payload.size() & 0xFF));
    // The high length byte is sent only when bit 7 of the code is set. A payload of 768 bytes
    // (0300 in hexadecimal) needs code 36 | 0x80 and gives the length bytes 00 03; without the
    // bit, only the low byte would go out.
    if (codeByte & 0x80) add(static_cast<uint8_t>(payload.size() >> 8));
    for (uint8_t b : payload) add(b);
    // Appended without updating the check, low byte first, after all the bytes it covers.
    f.push_back(fcs.LoByte());
    f.push_back(fcs.HiByte());
    return f;
}

// A hand reader at 0x21 on a loopback TCP line with a responder at the far end.
class Wire : public ::testing::Test {
protected:
    // Builds the host side on one end of the TCP pair and the scripted responder on the other. The
    // default answer is a status, which suits the commands that expect one; tests of other
    // commands replace it before they call.
    void SetUp() override {
        ASSERT_TRUE(pair.ok());
        auto channel = std::make_unique<CKyrComHandle>(TCP, pair.host);
        channel->SetRxTimeout(300);
        net = std::make_unique<CKyrNetwork>(std::move(channel));
        reader = std::make_unique<CKyrHandReader>(net.get(), kAddr);
        responder = std::make_unique<rdrtest::Responder>(pair.device);
        responder->SetDefault(Action::Send(rdrtest::StatusReply()));
    }
    // Also runs when SetUp failed early, hence the test for a null responder. The reader goes
    // before the network it points to.
    void TearDown() override {
        if (responder) responder->Stop();
        reader.reset();
        net.reset();
    }
    // Runs `call` and returns the frames it sent.
    std::vector<Bytes> Sent(const std::function<int32_t()>& call, int32_t want = 1) {
        // Remembers how many frames had arrived, so only those caused by the call are returned,
        // even when a test calls this several times. A wrong result is reported but does not stop
        // the comparison of the frames. `want` differs from 1 for calls that return a count.
        const size_t before = responder->FrameCount();
        EXPECT_EQ(call(), want) << reader->ErrorText();
        auto frames = responder->Frames();
        return {frames.begin() + static_cast<std::ptrdiff_t>(before), frames.end()};
    }
    CKyrHandReader& r() { return *reader; }

    // Declared first so that it is destroyed after the network and the responder that use its two
    // ends.
    rdrtest::LinePair pair = rdrtest::MakeTcp();
    std::unique_ptr<CKyrNetwork> net;
    std::unique_ptr<CKyrHandReader> reader;
    std::unique_ptr<rdrtest::Responder> responder;
};

KYR_ID Id4242() {
    KYR_ID id;
    // Two decimal digits to a byte, filled with zeros on the left. The methods that take the text
    // "4242" must produce these same five bytes.
    id.pBCD = {0x00, 0x00, 0x00, 0x42, 0x42};
    return id;
}

// Identifier 1234567890, template 01..09, authority 3, threshold 95, zone 7.
KYR_USER_RECORD User() {
    // On the wire this takes 16 bytes: 5 of identifier, 9 of template, then 4B and 07. Authority
    // and threshold share one byte, the threshold in tens: 95 gives 9, and 9 * 8 + 3 = 75, which
    // is 4B. The units are lost, so such a byte reads back as 90.
    KYR_USER_RECORD u;
    u.pID.pBCD = {0x12, 0x34, 0x56, 0x78, 0x90};
    u.pTemplateVector.str = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    u.authorityLevel = KYR_AUTHORITY_MANAGEMENT;
    u.rejectThreshold = 95;
    u.timeZone = 7;
    return u;
}

// 08:30-17:00 Monday to Friday, 00:00-23:59 every day, keys F1 and F10,
// name ALICE, user data A0..B7, amnesty 5A, stand-off end 01020304.
KYR_EXT_USER_DATA ExtData() {
    KYR_EXT_USER_DATA x;
    // Start and end are minutes since midnight, 12 bits each, low byte first, followed by the day
    // mask. 08:30 is 510 (1FE) and 17:00 is 1020 (3FC), together 3FC1FE, sent as FE C1 3F; the
    // mask 62 follows as 3E. In the second interval 23:59 is 1439 (59F), which gives 00 F0 59 7F.
    x.pTI[0] = {8, 30, 17, 0, 62};
    x.pTI[1] = {0, 0, 23, 59, 127};
    // Sent low byte first as 01 02, one bit in each byte, so a swap of the two bytes would show.
    x.fkmask = KYR_F1 | KYR_F10;
    x.pName.Set("ALICE");
    for (size_t i = 0; i < 24; ++i) x.pUDF.pData[i] = static_cast<uint8_t>(0xA0 + i);
    x.amnesty = 0x5A;
    // Four different bytes, so the order on the wire can be read off: 04 03 02 01.
    x.standoffEnd = 0x01020304;
    return x;
}

}  // namespace

// Every method answered by a status that has a payload layout of its own:
// the whole frame FF 0A addr code len payload CRC-lo CRC-hi FF.
TEST_F(Wire, StatusCommandsSendTheirFramesByteForByte) {
    // The inputs use different values in neighbouring fields, so that a swapped or shifted field
    // changes the frame. Frames are compared whole, which also covers the length and the check.
    const KYR_ID id = Id4242();
    KYR_TEMPLATE tmpl;
    tmpl.str = {0x0A, 0x14, 0x1E, 0x28, 0x32, 0x3C, 0x46, 0x50, 0x5A};
    KYR_USER_RECORD user = User();
    KYR_EXT_USER_RECORD ext;
    // Assigns only the basic part of the extended record; the extension is filled in by the next
    // line.
    static_cast<KYR_USER_RECORD&>(ext) = User();
    ext.pXUD = ExtData();
    KYR_UDF udf;
    for (size_t i = 0; i < 24; ++i) udf.pData[i] = static_cast<uint8_t>(0x30 + i);
    KYR_EXT_USER_DATA extData = ExtData();
    KYR_TIME_DATE time;
    // The frame carries the fields in this order, seconds first: 1E 2D 0C 0F 06 0B.
    time.second = 30;
    time.minute = 45;
    time.hour = 12;
    time.day = 15;
    time.month = 6;
    time.year = 11;
    KYR_DISPLAY_MESSAGE timed;
    // A timed message puts FF, the half seconds and three zeros where the other kind has the
    // user's five bytes. Both forms are thus 5 bytes and 32 of text, 37 in all (25 in
    // hexadecimal).
    timed.userSpecific = 0;
    timed.pUserSpecificUnion.halfsecs = 6;
    timed.pMsg.Set(std::string_view("OPEN"));
    // A copy with the same text, so the two expected frames differ only in the first five payload
    // bytes and the check.
    KYR_DISPLAY_MESSAGE personal = timed;
    personal.userSpecific = 1;
    personal.pUserSpecificUnion.pID = id;

    // The call takes the status pointer as a parameter, so that the loop can run each method with
    // a status record and without one.
    struct Case {
        const char* name;
        std::function<int32_t(KYR_STATUS*)> call;
        const char* frame;
    };
    // The lambdas hold references to the records above and run in the loop below. Where an
    // argument is wider than its field, the low byte is sent: a beep of 300 is 12C in hexadecimal
    // and goes out as 2C. The extended user's length 4D is 77, the 16 bytes of the basic record
    // and 61 of extension.
    const Case cases[] = {
        {"Abort", [&](KYR_STATUS* s) { return r().CmdAbort(s); }, "FF 0A 21 32 00 01 D2 FF"},
        {"Calibrate", [&](KYR_STATUS* s) { return r().CmdCalibrate(s); }, "FF 0A 21 3A 00 A8 5B FF"},
        {"ClearUserDatabase", [&](KYR_STATUS* s) { return r().CmdClearUserDatabase(s); },
         "FF 0A 21 3E 00 6C 97 FF"},
        {"EnterIdleMode", [&](KYR_STATUS* s) { return r().CmdEnterIdleMode(s); }, "FF 0A 21 45 00 CF 43 FF"},
        {"EnterIdleMode2", [&](KYR_STATUS* s) { return r().CmdEnterIdleMode2(s); }, "FF 0A 21 65 00 29 45 FF"},
        {"ExitIdleMode", [&](KYR_STATUS* s) { return r().CmdExitIdleMode(s); }, "FF 0A 21 31 00 52 87 FF"},
        {"NextMessageIsBellScheduleTable", [&](KYR_STATUS* s) { return r().CmdNextMessageIsBellScheduleTable(s); },
         "FF 0A 21 57 00 DE 26 FF"},
        {"NextMessageIsTimeZones", [&](KYR_STATUS* s) { return r().CmdNextMessageIsTimeZones(s); },
         "FF 0A 21 52 00 2B D9 FF"},
        {"ClearAllUserMessages", [&](KYR_STATUS* s) { return r().CmdClearAllUserMessages(s); },
         "FF 0A 21 79 00 37 03 FF"},
        {"UpdateNVRAM", [&](KYR_STATUS* s) { return r().LibCmdUpdateNVRAM(s); }, "FF 0A 21 4C 00 57 F9 FF"},
        {"Beep 300 2: low bytes", [&](KYR_STATUS* s) { return r().CmdBeep(300, 2, s); },
         "FF 0A 21 62 02 2C 02 F6 1B FF"},
        {"DisplaySelectedAccessMessage", [&](KYR_STATUS* s) {
             return r().CmdDisplaySelectedAccessMessage(KYR_HAND_NOT_CLEARED, 9, s); },
         "FF 0A 21 56 02 02 09 6C 69 FF"},
        {"EnrollUser: prompt as a word", [&](KYR_STATUS* s) { return r().CmdEnrollUser(KYR_LEFT, s); },
         "FF 0A 21 49 02 01 00 5F 62 FF"},
        {"LEDControl", [&](KYR_STATUS* s) { return r().CmdLEDControl(KYR_RED_ON, s); },
         "FF 0A 21 23 01 52 EA D7 FF"},
        {"OutputControl", [&](KYR_STATUS* s) { return r().CmdOutputControl(KYR_AUX2_OFF, s); },
         "FF 0A 21 4F 01 0A 1D E2 FF"},
        {"SendCardReaderOutput", [&](KYR_STATUS* s) { return r().CmdSendCardReaderOutput("1234567890", s); },
         "FF 0A 21 42 05 12 34 56 78 90 53 8A FF"},
        {"RemoveUser", [&](KYR_STATUS* s) { return r().CmdRemoveUser("4242", s); },
         "FF 0A 21 3F 05 00 00 00 42 42 F6 AF FF"},
        {"VerifyWithReaderTemplate", [&](KYR_STATUS* s) { return r().CmdVerifyWithReaderTemplate(id, s); },
         "FF 0A 21 51 05 00 00 00 42 42 64 2E FF"},
        {"RemoveUserMessages", [&](KYR_STATUS* s) { return r().CmdRemoveUserMessages("4242", s); },
         "FF 0A 21 77 05 00 00 00 42 42 B7 E1 FF"},
        {"VerifyWithHostTemplate", [&](KYR_STATUS* s) { return r().CmdVerifyWithHostTemplate(KYR_BLANK, tmpl, s); },
         "FF 0A 21 4A 0B 02 00 0A 14 1E 28 32 3C 46 50 5A 25 12 FF"},
        {"PrinterPassThrough", [&](KYR_STATUS* s) { return r().CmdPrinterPassThrough("AB\r\n", s); },
         "FF 0A 21 70 04 41 42 0D 0A FE A6 FF"},
        {"PutTime", [&](KYR_STATUS* s) { return r().CmdPutTime(time, s); },
         "FF 0A 21 41 06 1E 2D 0C 0F 06 0B DE 97 FF"},
        {"PutUserRecord", [&](KYR_STATUS* s) { return r().CmdPutUserRecord(user, s); },
         "FF 0A 21 37 10 12 34 56 78 90 01 02 03 04 05 06 07 08 09 4B 07 6D 60 FF"},
        {"PutUserRecordOnSmartcard", [&](KYR_STATUS* s) { return r().CmdPutUserRecordOnSmartcard(user, s); },
         "FF 0A 21 69 10 12 34 56 78 90 01 02 03 04 05 06 07 08 09 4B 07 86 98 FF"},
        {"PutExtUser", [&](KYR_STATUS* s) { return r().CmdPutExtUser(ext, s); },
         "FF 0A 21 78 4D 12 34 56 78 90 01 02 03 04 05 06 07 08 09 4B 07"
         " FE C1 3F 3E 00 F0 59 7F 00 00 00 00 01 02 41 4C 49 43 45 00 00 00 00 00 00 00 00 00 00 00"
         " A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF B0 B1 B2 B3 B4 B5 B6 B7"
         " 5A 04 03 02 01 00 00 66 78 FF"},
        {"SetUserDataField", [&](KYR_STATUS* s) { return r().CmdSetUserDataField("4242", udf, s); },
         "FF 0A 21 66 1D 00 00 00 42 42 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F"
         " 40 41 42 43 44 45 46 47 C7 02 FF"},
        {"SetExtUserData", [&](KYR_STATUS* s) { return r().CmdSetExtUserData(id, extData, s); },
         "FF 0A 21 75 42 00 00 00 42 42"
         " FE C1 3F 3E 00 F0 59 7F 00 00 00 00 01 02 41 4C 49 43 45 00 00 00 00 00 00 00 00 00 00 00"
         " A0 A1 A2 A3 A4 A5 A6 A7 A8 A9 AA AB AC AD AE AF B0 B1 B2 B3 B4 B5 B6 B7"
         " 5A 04 03 02 01 00 00 66 17 FF"},
        {"AddUserMessage", [&](KYR_STATUS* s) { return r().CmdAddUserMessage("4242", "HELLO", s); },
         "FF 0A 21 76 25 00 00 00 42 42 48 45 4C 4C 4F 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
         " 00 00 00 00 00 00 00 00 00 00 00 00 00 0E AE FF"},
        {"PutDisplayMessage timed", [&](KYR_STATUS* s) { return r().CmdPutDisplayMessage(timed, s); },
         "FF 0A 21 50 25 FF 06 00 00 00 4F 50 45 4E 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
         " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 C3 5D FF"},
        {"PutDisplayMessage for one user", [&](KYR_STATUS* s) { return r().CmdPutDisplayMessage(personal, s); },
         "FF 0A 21 50 25 00 00 00 42 42 4F 50 45 4E 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
         " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 DC 48 FF"},
        {"PutBankNumber", [&](KYR_STATUS* s) { return r().LibCmdPutBankNumber(0x0102, s); },
         "FF 0A 21 46 02 02 01 C3 F3 FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KYR_STATUS st;
        const auto frames = Sent([&] { return c.call(&st); });
        // More than one frame would mean that the command was repeated or that the method sent
        // something extra. It is asserted because frames[0] is read next.
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], Hex(c.frame));
        // The form without a status record sends the same frame.
        const auto again = Sent([&] { return c.call(nullptr); });
        // A null status must change only what the caller gets back, not what is sent.
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(again[0], Hex(c.frame));
    }
}

// Every method answered by a record of its own, with the reply it expects.
TEST_F(Wire, RecordCommandsSendTheirFramesByteForByte) {
    const KYR_ID id = Id4242();
    KYR_STATUS st;
    KYR_STATUS_WITH_DATA sd;
    KYR_SETUP_DATA setup;
    KYR_EXT_SETUP_DATA extSetup;
    KYR_TIME_DATE time;
    KYR_TIME_ZONE_TABLE zones;
    KYR_DATALOG log;
    KYR_USER_RECORD user;
    KYR_EXT_USER_RECORD extUser;
    KYR_READER_INFO info;
    KYR_CALIBRATION_DATA cal;
    KYR_RESULTS results;
    KYR_LAST_TEMPLATE last;
    KYR_OEM_CODE oem;
    CKyrDataBank bank;
    // The buffer holds 32 bytes but the scripted reply has only 4, and the call must still
    // succeed.
    CKyrRawData errors(32, 0);
    CKyrRawData special(3, 3);
    special.SetData(0, 1);
    special.SetData(1, 2);
    special.SetData(2, 3);
    CKyrRawData specialReply(8, 0);

    // Replies about a user must begin with the identifier asked for, or the library rejects them
    // as someone else's record. The rest is filled with zeros up to the 16 bytes of a basic record
    // and the 77 of an extended one.
    Bytes userReply{0x00, 0x00, 0x00, 0x42, 0x42};
    userReply.resize(16);
    Bytes extReply = userReply;
    extReply.resize(77);

    struct Case {
        const char* name;
        std::function<int32_t()> call;
        Bytes reply;
        const char* frame;
    };
    // Each reply has the code and the length its method accepts; the contents are mostly zeros,
    // since only the frame sent is under test. The time zones (768 bytes) and the data bank (4096)
    // are too long for one length byte, so their codes have bit 7 set.
    const Case cases[] = {
        {"GetStatus", [&] { return r().CmdGetStatus(&st); }, ReplyAsIs(48, {0, 0, 0}), "FF 0A 21 44 00 FE 70 FF"},
        {"GetStatusWithData", [&] { return r().CmdGetStatusWithData(&sd); }, ReplyAsIs(52, {0, 0, 0, 0}),
         "FF 0A 21 67 00 4B 23 FF"},
        {"GetSetup", [&] { return r().CmdGetSetup(setup); }, ReplyAsIs(57, Bytes(128)), "FF 0A 21 4E 00 35 9F FF"},
        {"GetExtSetup", [&] { return r().CmdGetExtSetup(extSetup); }, ReplyAsIs(65, Bytes(128)),
         "FF 0A 21 2C 00 7D F2 FF"},
        {"GetTime", [&] { return r().CmdGetTime(time); }, ReplyAsIs(97, Bytes(6)), "FF 0A 21 61 00 ED 89 FF"},
        {"GetTimeZones", [&] { return r().CmdGetTimeZones(zones); }, ReplyAsIs(36 | 0x80, Bytes(768)),
         "FF 0A 21 24 00 D4 7B FF"},
        {"GetDatalog", [&] { return r().CmdGetDatalog(log); }, ReplyAsIs(56, Bytes(18)), "FF 0A 21 4D 00 66 CA FF"},
        {"GetPreviousDatalog", [&] { return r().CmdGetPreviousDatalog(log); }, ReplyAsIs(56, Bytes(18)),
         "FF 0A 21 6D 00 80 CC FF"},
        {"GetLastUser", [&] { return r().CmdGetLastUser(user); }, ReplyAsIs(50, userReply),
         "FF 0A 21 40 00 3A BC FF"},
        {"GetUser", [&] { return r().CmdGetUser("4242", user); }, ReplyAsIs(50, userReply),
         "FF 0A 21 38 05 00 00 00 42 42 B2 B6 FF"},
        {"GetExtUser", [&] { return r().CmdGetExtUser(id, extUser); }, ReplyAsIs(49, extReply),
         "FF 0A 21 74 05 00 00 00 42 42 35 39 FF"},
        {"GetReaderInfo", [&] { return r().CmdGetReaderInfo(info); }, ReplyAsIs(83, Bytes(102)),
         "FF 0A 21 73 00 FC EC FF"},
        {"GetCalibrationData", [&] { return r().CmdGetCalibrationData(cal); }, ReplyAsIs(51, Bytes(6)),
         "FF 0A 21 3C 00 0E F1 FF"},
        {"GetResults", [&] { return r().CmdGetResults(&results); }, ReplyAsIs(53, Bytes(7)),
         "FF 0A 21 43 00 69 E9 FF"},
        {"GetTemplate", [&] { return r().CmdGetTemplate(last); }, ReplyAsIs(55, Bytes(11)),
         "FF 0A 21 4B 00 C0 60 FF"},
        {"GetOEMCode", [&] { return r().CmdGetOEMCode(oem); }, ReplyAsIs(79, Bytes(2)), "FF 0A 21 6F 00 E2 AA FF"},
        {"GetDataBank: bank number low byte first", [&] { return r().CmdGetDataBank(0x0203, bank); },
         ReplyAsIs(54 | 0x80, Bytes(4096, 0xFF)), "FF 0A 21 48 02 03 02 CB 52 FF"},
        {"GetInternalErrorLog", [&] { return r().CmdGetInternalErrorLog(errors); }, ReplyAsIs(92, Bytes(4)),
         "FF 0A 21 5C 00 24 FA FF"},
        {"SpecialCommand", [&] { return r().CmdSpecialCommand(special, specialReply); }, ReplyAsIs(90, Bytes(8)),
         "FF 0A 21 5A 03 01 02 03 D9 D9 FF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the call, because the fixture's default status is the wrong reply for most of
        // these methods.
        responder->SetDefault(Action::Send(c.reply));
        const auto frames = Sent(c.call);
        // One frame also shows that the reply was taken at the first attempt.
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], Hex(c.frame));
    }
}

// The 4096-byte payloads go out with the long length: code | 80, 00 10.
TEST_F(Wire, LongPayloadsCarryTheTwoByteLength) {
    // The multiples of 7, cut to a byte, run through all 256 values before they repeat. A payload
    // shifted by a few bytes therefore cannot match.
    CKyrFkeyData fkey;
    for (int32_t i = 0; i < 4096; ++i) fkey.SetData(i, static_cast<uint8_t>(i * 7));
    CKyrDataBank bank;
    // The bank is given its reader family before a user is added to it.
    bank.SetReaderFamily(KYR_FAMILY_KESTREL);
    KYR_USER_RECORD u = User();
    ASSERT_TRUE(bank.AppendBasicUser(u));

    // Cuts a frame into 6 bytes of head, 4096 of payload and 3 of tail (the check and FF). The
    // size is asserted first because the slices rely on it; a failed assertion leaves only this
    // lambda, and the test goes on.
    auto check = [](const Bytes& f, const char* head, const Bytes& payload, const char* tail) {
        ASSERT_EQ(f.size(), 6u + 4096u + 3u);
        EXPECT_EQ(Bytes(f.begin(), f.begin() + 6), Hex(head));
        EXPECT_EQ(Bytes(f.begin() + 6, f.end() - 3), payload);
        EXPECT_EQ(Bytes(f.end() - 3, f.end()), Hex(tail));
    };
    // Built separately from the object under test, so that the expected bytes do not pass through
    // the library.
    Bytes fkeyBytes(4096);
    for (size_t i = 0; i < fkeyBytes.size(); ++i) fkeyBytes[i] = static_cast<uint8_t>(i * 7);
    auto frames = Sent([&] { return r().CmdPutFkeyData(fkey); });
    ASSERT_EQ(frames.size(), 1u);
    // E4 is code 64 with bit 7 set, and 00 10 is 4096 with its low byte first.
    check(frames[0], "FF 0A 21 E4 00 10", fkeyBytes, "C4 8B FF");

    // The one appended user takes the first 16 bytes, in the same form as in a single user
    // command. The rest of the bank is expected to be FF.
    Bytes bankBytes = Hex("12 34 56 78 90 01 02 03 04 05 06 07 08 09 4B 07");
    bankBytes.resize(4096, 0xFF);
    // The composite sends the bank number first, then the bank.
    frames = Sent([&] { return r().CmdPutDataBank(0x0102, bank); });
    ASSERT_EQ(frames.size(), 2u);
    // The same frame as the bank number command sends by itself, with 0102 as 02 01.
    EXPECT_EQ(frames[0], Hex("FF 0A 21 46 02 02 01 C3 F3 FF"));
    check(frames[1], "FF 0A 21 C7 00 10", bankBytes, "AB 9C FF");
}

// The datalog generator's special commands: 44, the 18-byte record, the
// CRC of those 19 bytes, inside a frame of its own; the date carries into
// March, or into 29 February in a leap year.
TEST_F(Wire, GeneratedLogRecordsCarryTheRecordAndItsCheck) {
    // The fixture's default status would not do here; the records go out as special commands,
    // which are answered with code 90.
    responder->SetDefault(Action::Send(ReplyAsIs(90, Bytes(11))));
    struct Case {
        uint8_t year;
        const char* first;
        const char* second;
    };
    // The length 15 is 21: the code 44, 18 bytes of record and 2 of inner check. The start is
    // 23:59:55 on 28 February, so ten seconds later it is 00:00:05 on 1 March in year 3 (05 00 00
    // 01 03) and on 29 February in year 4 (05 00 00 1D 02).
    const Case cases[] = {
        {3,
         "FF 0A 21 5A 15 44 05 37 3B 17 1C 02 03 07 00 00 00 00 00 00 00 01 00 00 76 32 B1 2A FF",
         "FF 0A 21 5A 15 44 05 05 00 00 01 03 03 07 00 00 00 00 00 00 00 01 00 01 60 65 A9 4C FF"},
        {4,
         "FF 0A 21 5A 15 44 05 37 3B 17 1C 02 04 07 00 00 00 00 00 00 00 01 00 00 3D 3A 89 0A FF",
         "FF 0A 21 5A 15 44 05 05 00 00 1D 02 04 07 00 00 00 00 00 00 00 01 00 01 71 F8 58 42 FF"},
    };
    for (const Case& c : cases) {
        // Converted to int because a uint8_t would be printed as a character.
        SCOPED_TRACE(int{c.year});
        KYR_DATALOG start;
        start.address = 5;
        start.pTimestamp.second = 55;
        start.pTimestamp.minute = 59;
        start.pTimestamp.hour = 23;
        start.pTimestamp.day = 28;
        start.pTimestamp.month = 2;
        start.pTimestamp.year = c.year;
        // Two records, ten seconds apart, numbered from 10000. The number is packed two decimal
        // digits to a byte, so the records end in 01 00 00 and 01 00 01. The call returns how many
        // were generated, hence the 2 as the wanted result.
        const auto frames = Sent([&] { return r().CmdGenerateLogRecords(start, 10, 10000, 2); }, 2);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[0], Hex(c.first));
        EXPECT_EQ(frames[1], Hex(c.second));
    }
}

// Which reply codes and lengths each method accepts: its own code (and, where
// the low 7 bits are compared, the same code in the long-length form), a
// payload one byte short of the minimum, and a foreign code.
TEST_F(Wire, ReplyCodesAndMinimumLengthsPerMethod) {
    // With a single attempt a rejected reply ends the call at once, so the error read afterwards
    // belongs to the reply under test.
    r().LibSetRetries(1);
    KYR_STATUS st;
    KYR_STATUS_WITH_DATA sd;
    KYR_SETUP_DATA setup;
    KYR_EXT_SETUP_DATA extSetup;
    KYR_TIME_DATE time;
    KYR_TIME_ZONE_TABLE zones;
    KYR_DATALOG log;
    KYR_USER_RECORD user;
    KYR_EXT_USER_RECORD extUser;
    KYR_READER_INFO info;
    KYR_CALIBRATION_DATA cal;
    KYR_RESULTS results;
    KYR_LAST_TEMPLATE last;
    KYR_OEM_CODE oem;
    CKyrDataBank bank;
    // Exact8 compares the whole code byte, so the long-length form is a different code. Low7
    // ignores bit 7 and takes both forms. For Any the loop leaves out the test with a foreign
    // code.
    enum Match { Exact8, Low7, Any };
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        uint8_t code;
        Match match;
        size_t minLen;
    };
    // Status commands take more than one code, which is why 88 is listed for GetStatus and 52 for
    // Abort. The extended user is asked for as "0" because the replies here are all zeros, and a
    // record with another identifier would be refused for that reason instead.
    const Case cases[] = {
        {"GetStatus", [&] { return r().CmdGetStatus(&st); }, 48, Exact8, 3},
        {"GetStatus unable to complete", [&] { return r().CmdGetStatus(&st); }, 88, Exact8, 3},
        {"Abort", [&] { return r().CmdAbort(&st); }, 52, Exact8, 3},
        {"GetStatusWithData", [&] { return r().CmdGetStatusWithData(&sd); }, 52, Exact8, 4},
        {"GetSetup", [&] { return r().CmdGetSetup(setup); }, 57, Low7, 128},
        {"GetExtSetup", [&] { return r().CmdGetExtSetup(extSetup); }, 65, Low7, 128},
        {"GetTime", [&] { return r().CmdGetTime(time); }, 97, Any, 6},
        {"GetTimeZones", [&] { return r().CmdGetTimeZones(zones); }, 36, Low7, 768},
        {"GetDatalog", [&] { return r().CmdGetDatalog(log); }, 56, Low7, 18},
        {"GetPreviousDatalog", [&] { return r().CmdGetPreviousDatalog(log); }, 56, Low7, 18},
        {"GetLastUser", [&] { return r().CmdGetLastUser(user); }, 50, Any, 16},
        {"GetExtUser", [&] { return r().CmdGetExtUser("0", extUser); }, 49, Any, 77},
        {"GetReaderInfo", [&] { return r().CmdGetReaderInfo(info); }, 83, Low7, 102},
        {"GetCalibrationData", [&] { return r().CmdGetCalibrationData(cal); }, 51, Low7, 6},
        {"GetResults", [&] { return r().CmdGetResults(&results); }, 53, Low7, 7},
        {"GetTemplate", [&] { return r().CmdGetTemplate(last); }, 55, Low7, 11},
        {"GetOEMCode", [&] { return r().CmdGetOEMCode(oem); }, 79, Low7, 1},
        {"GetDataBank", [&] { return r().CmdGetDataBank(1, bank); }, 54, Any, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Scripts one reply, makes the call and returns its result together with the error. The
        // error is read right after the call, before another one can replace it.
        auto reply = [&](uint8_t code, size_t len) {
            responder->SetDefault(Action::Send(ReplyAsIs(code, Bytes(len))));
            const int32_t got = c.call();
            return std::make_pair(got, r().GetError());
        };
        // From 256 bytes on, the length does not fit in one byte, so for these methods the short
        // form cannot be tried at all.
        const bool longOnly = c.minLen >= 256;
        if (!longOnly) {
            EXPECT_EQ(reply(c.code, c.minLen), std::make_pair(1, KYR_ERROR_NONE));
        }
        // The same payload with bit 7 set and a two-byte length. It is a valid frame, so a refusal
        // can only come from the comparison of the code.
        const auto longForm = reply(static_cast<uint8_t>(c.code | 0x80), c.minLen);
        if (c.match == Exact8) {
            EXPECT_EQ(longForm, std::make_pair(0, KYR_ERROR_WRONGTYPE));
        } else {
            EXPECT_EQ(longForm, std::make_pair(1, KYR_ERROR_NONE));
        }
        // Uses whichever form can express the length, so that the missing byte is the only thing
        // wrong with the reply. For GetSetup that means 127 bytes instead of 128, for GetTimeZones
        // 767 instead of 768.
        const uint8_t shortCode = longOnly ? static_cast<uint8_t>(c.code | 0x80) : c.code;
        EXPECT_EQ(reply(shortCode, c.minLen - 1), std::make_pair(0, KYR_ERROR_SHORTRSP));
        if (c.match != Any) {
            // 53 is foreign to every method here but GetResults, whose own code it is; that one
            // gets 54.
            const uint8_t foreign = c.code == 53 ? 54 : 53;
            const uint8_t code = longOnly ? static_cast<uint8_t>(foreign | 0x80) : foreign;
            // The payload has its full length, so the code alone must cause the refusal.
            EXPECT_EQ(reply(code, c.minLen), std::make_pair(0, KYR_ERROR_WRONGTYPE));
        }
    }
}

// A reply that carries another user's record is no answer: 0 with
// KYR_ERROR_RESPONSE, and the host's record keeps what it held (it never
// shows the other user).
TEST_F(Wire, RecordOfAnotherUserLeavesTheHostsRecordAsItWas) {
    // The foreign record and the right one differ in identifier and template, and both differ from
    // User(), which the host holds at the start. Each check below can thus tell which of the three
    // it sees. The 33 that fills the extended replies occurs nowhere in ExtData().
    Bytes other = Hex("00 00 00 99 99 11 12 13 14 15 16 17 18 19 4B 05");
    Bytes otherExt = other;
    otherExt.resize(77, 0x33);
    Bytes mine = Hex("00 00 00 42 42 21 22 23 24 25 26 27 28 29 4B 05");
    Bytes mineExt = mine;
    mineExt.resize(77, 0x33);

    KYR_USER_RECORD user = User();
    KYR_TEMPLATE sample;
    // Gives the record an averaging list with one template in it. This list lives only on the
    // host, so no reply may disturb it.
    user.pTemplateVector.InitAvgTmplArray(2);
    ASSERT_EQ(user.pTemplateVector.AppendToAvgTmplArray(&sample), 1);
    responder->SetDefault(Action::Send(ReplyAsIs(50, other)));
    EXPECT_EQ(r().CmdGetUser("4242", user), 0);
    EXPECT_EQ(r().GetError(), KYR_ERROR_RESPONSE);
    // Still 1234567890: neither the identifier asked for nor the one that arrived.
    EXPECT_EQ(user.pID.pBCD, User().pID.pBCD);
    EXPECT_EQ(user.pTemplateVector.str, User().pTemplateVector.str);
    EXPECT_EQ(user.authorityLevel, KYR_AUTHORITY_MANAGEMENT);
    EXPECT_EQ(user.rejectThreshold, 95);
    EXPECT_EQ(user.timeZone, 7);

    // The asked-for user fills the record (and leaves its averaging list alone).
    responder->SetDefault(Action::Send(ReplyAsIs(50, mine)));
    ASSERT_EQ(r().CmdGetUser("4242", user), 1) << r().ErrorText();
    EXPECT_EQ(user.pID.pBCD, Id4242().pBCD);
    EXPECT_EQ(user.pTemplateVector.str[0], 0x21);
    // From 4B, or 75: divided by 8 it gives 9, and the threshold is stored in tens. The 95 held
    // before is gone, so the byte really came from the reply.
    EXPECT_EQ(user.rejectThreshold, 90);
    EXPECT_EQ(user.timeZone, 5);
    // Still the one template appended above, although the template vector around it was replaced.
    EXPECT_EQ(user.pTemplateVector.GetAvgTmplSet(), 1);

    KYR_EXT_USER_RECORD ext;
    // Fills the basic part and then the extension, so that a partial overwrite of either would be
    // noticed.
    static_cast<KYR_USER_RECORD&>(ext) = User();
    ext.pXUD = ExtData();
    responder->SetDefault(Action::Send(ReplyAsIs(49, otherExt)));
    EXPECT_EQ(r().CmdGetExtUser(Id4242(), ext), 0);
    EXPECT_EQ(r().GetError(), KYR_ERROR_RESPONSE);
    EXPECT_EQ(ext.pID.pBCD, User().pID.pBCD);
    EXPECT_EQ(ext.pTemplateVector.str, User().pTemplateVector.str);
    // A 33 here would mean that the extension had been copied before the identifier was compared.
    EXPECT_EQ(ext.pXUD.amnesty, 0x5A);
    EXPECT_EQ(ext.pXUD.pName.Get(), "ALICE");

    responder->SetDefault(Action::Send(ReplyAsIs(49, mineExt)));
    ASSERT_EQ(r().CmdGetExtUser(Id4242(), ext), 1) << r().ErrorText();
    EXPECT_EQ(ext.pID.pBCD, Id4242().pBCD);
    EXPECT_EQ(ext.pXUD.amnesty, 0x33);
    // Two of the fill bytes. With the amnesty byte above it shows that the extension is now taken
    // from the reply as well.
    EXPECT_EQ(ext.pXUD.fkmask, 0x3333);
}
