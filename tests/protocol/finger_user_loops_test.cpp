// The multi-fragment user commands and the setup command of a finger reader
// against a scripted reader on a real pseudo-terminal: the frames they send,
// the replies they take, and how every loop ends on a bad reply.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "protocol/responder.h"
#include "rdraccess/finger_reader.h"
#include "rdraccess/finger_setup.h"
#include "rdraccess/finger_user.h"
#include "rdraccess/globals.h"
#include "rdraccess/handle_channel.h"
#include "rdraccess/network.h"
#include "rdraccess/validators.h"

using namespace Tarnwick::RdrAccess;
using rdrtest::Action;
using rdrtest::Bytes;

namespace {

// A finger reply frame as a reader sends it (code -1: a later fragment).
Bytes Reply(uint8_t total, uint8_t frag, int32_t code, const Bytes& payload) {
    // The buffer only has to be larger than any reply built here. BuildReply returns the number of
    // bytes it wrote, and the resize cuts the unused rest off so that it never reaches the line.
    Bytes out(9000);
    const uint32_t n = CKyrFingerReader::BuildReply(out, total, frag, code, payload, KYR_CRC);
    out.resize(n);
    return out;
}
Bytes Status(uint8_t code) { return Reply(1, 1, code, {0x00, 0x00, 0x00}); }
// The second digit names the fragment the reader wants next, not the one it just took: Ack(3, 2)
// answers fragment 1 of 3.
Bytes Ack(uint8_t total, uint8_t next) { return Reply(total, next, -1, {}); }
// A refusal travels under its own code 21. The payload names the refused command first and then
// the reason.
Bytes Nak(uint8_t code, uint8_t reason) { return Reply(1, 1, 21, {code, reason}); }

// What one command frame carried: digits, and the bytes after the length
// (the code in fragment 1, then the payload).
struct Sent {
    uint8_t addr = 0;
    char total = 0;
    char frag = 0;
    // Counts payload bytes before each is written as two digits, so body ends up with exactly this
    // many entries.
    size_t length = 0;
    Bytes body;
};

// Takes a complete frame, since it indexes without looking at the size. The address is at 4, the
// two digits at 5 and 6, the length in four hex digits at 7 to 10, and the body from 11 on.
Sent Decode(const Bytes& f) {
    Sent s;
    s.addr = f[4];
    s.total = static_cast<char>(f[5]);
    s.frag = static_cast<char>(f[6]);
    auto hex = [&f](size_t i) {
        // Handles the digits 0 to 9 and capital A to F only; "D2" gives 13 * 16 + 2 = 210.
        auto v = [](uint8_t c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
        return static_cast<uint8_t>(v(f[i]) * 16 + v(f[i + 1]));
    };
    // High byte first: the digits "02D2" give 2 * 256 + 210 = 722.
    s.length = static_cast<size_t>(hex(7)) * 256 + hex(9);
    for (size_t i = 0; i < s.length; ++i) s.body.push_back(hex(11 + 2 * i));
    return s;
}

// The incoming message of a user: sequence number 0x0102, then the header
// and both templates of `u`.
Bytes Incoming(const KYR_ML_USER& u, bool full = true) {
    Bytes m = {0x01, 0x02};
    const KYR_ML_USER_HEADER& h = u.pUserHeader;
    m.insert(m.end(), h.pID.pStr.begin(), h.pID.pStr.end());
    m.insert(m.end(), {0x10, h.threshold, h.authority, h.timezone});
    m.insert(m.end(), h.pEffective.pArray.begin(), h.pEffective.pArray.end());
    m.insert(m.end(), h.pExpires.pArray.begin(), h.pExpires.pArray.end());
    // Without the templates the message is 48 bytes, 2 for the sequence number and 46 for the
    // header. Both templates of 800 bytes bring it to 1648.
    if (full) {
        for (const KYR_ML_TEMPLATE& t : u.pUserTemplate) m.insert(m.end(), t.str.begin(), t.str.end());
    }
    return m;
}

// The sequence number keeps its default, so a test that compares with a received record has to set
// it first.
KYR_ML_USER Sample(const char* id = "Bob7") {
    KYR_ML_USER u;
    u.pUserHeader.pID.SetID(id);
    u.pUserHeader.threshold = 9;
    u.pUserHeader.authority = 2;
    u.pUserHeader.timezone = 4;
    // The two templates follow different patterns, so swapped templates or a slice put at the
    // wrong offset change the bytes. Both wrap at 256: byte 799 is 31 in the first and 2398 mod
    // 256 = 94 in the second.
    for (size_t i = 0; i < 800; ++i) {
        u.pUserTemplate[0].str[i] = static_cast<uint8_t>(i);
        u.pUserTemplate[1].str[i] = static_cast<uint8_t>(i * 3 + 1);
    }
    return u;
}

// The range from `from` to `from + n` must lie inside `m`.
Bytes Slice(const Bytes& m, size_t from, size_t n) {
    return Bytes(m.begin() + static_cast<std::ptrdiff_t>(from), m.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// Joins a reader on the host end of a pseudo-terminal to a scripted responder on the device end. A
// test pushes its replies first, runs a command, and then looks at the frames the responder
// collected.
class FingerLoops : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure here skips the test body but still runs TearDown, which copes with empty
        // pointers.
        ASSERT_TRUE(pair.ok());
        auto channel = std::make_unique<CKyrComHandle>(SERIAL, pair.host);
        // Bounds how long a silent step of a script holds up a command before it ends with a
        // receive timeout.
        channel->SetRxTimeout(300);
        net = std::make_unique<CKyrNetwork>(std::move(channel));
        reader = std::make_unique<CKyrFingerReader>(net.get(), 1);
        // The tests count frames exactly, and a repeated attempt would add to that count.
        reader->LibSetRetries(1);  // one attempt per transaction
        UseFlashVersion("00.20");
    }
    // The reader was built on a raw pointer to the network, so it has to go before the network
    // does.
    void TearDown() override {
        responder.Stop();
        reader.reset();
        net.reset();
    }
    // The version text decides how the put command slices its message, so a test can call this
    // again to switch sizes.
    void UseFlashVersion(const char* promDate) {
        info.pPromDate.Set(promDate);
        reader->SetInfo(&info);
    }
    // Returns every frame since the test began. A test that runs several commands skips the
    // earlier ones with a count taken beforehand.
    std::vector<Sent> SentFrames() {
        std::vector<Sent> out;
        for (const Bytes& f : responder.Frames()) out.push_back(Decode(f));
        return out;
    }

    // Must stay declared ahead of the responder, whose initializer reads pair.device; members are
    // initialized in this order.
    rdrtest::LinePair pair = rdrtest::MakePty();
    rdrtest::Responder responder{pair.device};
    std::unique_ptr<CKyrNetwork> net;
    std::unique_ptr<CKyrFingerReader> reader;
    // Handed to the reader by address, so it lives in the fixture and outlasts the reader that
    // TearDown destroys.
    KYR_ML_READER_INFO info;
};

}  // namespace

TEST_F(FingerLoops, FullPutIsThreeFramesAnsweredByTwoAcksAndAStatus) {
    struct Case {
        const char* promDate;
        std::array<size_t, 3> slices;
    };
    // Both rows add up to 1647: 721 + 722 + 204 and 631 + 632 + 384. The first slice is one byte
    // shorter than the second because fragment 1 also carries the code.
    for (const Case& k : {Case{"00.20", {721, 722, 204}}, Case{"00.21", {631, 632, 384}}}) {
        SCOPED_TRACE(k.promDate);
        UseFlashVersion(k.promDate);
        const size_t before = responder.FrameCount();
        responder.Push(Action::Send(Ack(3, 2)));
        responder.Push(Action::Send(Ack(3, 3)));
        // Bit 0x20 of the first status byte is the one that must come back as user_rec_mod.
        responder.Push(Action::Send(Reply(1, 1, 52, {0x20, 0x00, 0x00})));
        KYR_ML_USER u = Sample();
        KYR_ML_STATUS st;
        ASSERT_EQ(reader->CmdPutUser(u, 0, &st), 1) << reader->ErrorText();
        EXPECT_TRUE(st.user_rec_mod);
        const std::vector<Sent> frames = SentFrames();
        ASSERT_EQ(frames.size() - before, 3u);
        Bytes joined;
        for (size_t i = 0; i < 3; ++i) {
            const Sent& s = frames[before + i];
            EXPECT_EQ(s.total, '3');
            EXPECT_EQ(s.frag, static_cast<char>('1' + i));
            // The length counts the code in fragment 1.
            EXPECT_EQ(s.length, k.slices[i] + (i == 0 ? 1 : 0)) << i;
            // Leaves out the code byte of fragment 1, so the joined bytes are the message alone.
            joined.insert(joined.end(), s.body.begin() + (i == 0 ? 1 : 0), s.body.end());
        }
        EXPECT_EQ(frames[before].body[0], 52);
        // One leading byte, 46 of header and 1600 of templates. There is no sequence number here,
        // unlike in a message that comes from the reader.
        ASSERT_EQ(joined.size(), 1647u);
        EXPECT_EQ(joined[0], 0x00);
        EXPECT_EQ(Slice(joined, 1, 4), (Bytes{'B', 'o', 'b', '7'}));
        // The last byte of the second template sits at the last index, so nothing was lost between
        // slices or cut off at the end.
        EXPECT_EQ(joined[1646], u.pUserTemplate[1].str[799]);
    }
    // A fragment of 1460 bytes as sent (7 + 2 * (2 + 722 + 2) + 1) at flash version 20.
    EXPECT_EQ(responder.Frames()[0].size(), 1460u);
}

TEST_F(FingerLoops, HeaderOnlyGetIsOneTransactionAndClearsOldTemplates) {
    const KYR_ML_USER src = Sample();
    responder.Push(Action::Send(Reply(1, 1, 50, Incoming(src, false))));
    // Starts with filled templates because a header-only reply brings none. Left in place, they
    // would pass for Bob7's.
    KYR_ML_USER rec = Sample("Other1");  // templates of someone else
    KYR_ML_ID id;
    id.SetID("Bob7");
    ASSERT_EQ(reader->CmdGetUserByID(id, rec, 1), 1) << reader->ErrorText();
    const std::vector<Sent> frames = SentFrames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].total, '1');
    Bytes want = {50};
    want.insert(want.end(), id.pStr.begin(), id.pStr.end());
    want.push_back(0x10);
    EXPECT_EQ(frames[0].body, want);
    EXPECT_EQ(rec.pUserHeader.pID.GetID(), "Bob7");
    EXPECT_EQ(rec.pUserHeader.seqNum, 0x0102);
    for (const KYR_ML_TEMPLATE& t : rec.pUserTemplate) EXPECT_EQ(t.str, KYR_ML_TEMPLATE().str);
}

// The fresh record holds 0xFFFF as its sequence number, and the request carries it as two bytes.
// The three replies add up to 721 + 722 + 205 = 1648 bytes.
TEST_F(FingerLoops, NextUserOnAFreshRecordSendsFFFFAndAsksForEachFragment) {
    KYR_ML_USER src = Sample();
    const Bytes msg = Incoming(src);
    responder.Push(Action::Send(Reply(3, 1, 51, Slice(msg, 0, 721))));
    responder.Push(Action::Send(Reply(3, 2, -1, Slice(msg, 721, 722))));
    responder.Push(Action::Send(Reply(3, 3, -1, Slice(msg, 1443, 205))));
    KYR_ML_USER rec;
    ASSERT_EQ(reader->CmdGetNextUser(rec), 1) << reader->ErrorText();
    // The message carries this number but the sample does not, so it is set here to make the two
    // records agree.
    src.pUserHeader.seqNum = 0x0102;
    EXPECT_TRUE(rec.IsEquivalentTo(src));
    const std::vector<Sent> frames = SentFrames();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].body, (Bytes{51, 0xFF, 0xFF, 0x00}));
    EXPECT_EQ(frames[0].total, '1');
    // Later requests: 16 bytes, digits '0' and the fragment, length 0000.
    const std::vector<Bytes> raw = responder.Frames();
    // Starts at index 1 because the first frame is the full request. Index 1 asks for fragment '2'
    // and index 2 for fragment '3'.
    for (size_t i : {size_t{1}, size_t{2}}) {
        EXPECT_EQ(raw[i].size(), 16u);
        EXPECT_EQ(frames[i].total, '0');
        EXPECT_EQ(frames[i].frag, static_cast<char>('1' + i));
        EXPECT_EQ(Slice(raw[i], 7, 4), (Bytes{'0', '0', '0', '0'}));
    }
}

// Every bad reply ends its loop with an error, leaves the record as it was
// and sends nothing after the frame it answered.
TEST_F(FingerLoops, BadRepliesEndEveryLoopWithItsError) {
    const Bytes msg = Incoming(Sample("Carl9"));
    struct Case {
        const char* name;
        bool put;
        std::vector<Action> script;
        KYR_ERROR err;
        size_t frames;
    };
    const std::vector<Case> cases = {
        {"get: wrong fragment number",
         false,
         {Action::Send(Reply(3, 1, 50, Slice(msg, 0, 721))), Action::Send(Reply(3, 3, -1, Slice(msg, 721, 722)))},
         KYR_ERROR_RESPONSE,
         2},
        {"get: a fragment past the total",
         false,
         {Action::Send(Reply(3, 1, 50, Slice(msg, 0, 721))), Action::Send(Reply(3, 2, -1, Slice(msg, 721, 722))),
          Action::Send(Reply(3, 3, -1, Bytes(206, 0x5A)))},
         KYR_ERROR_RESPONSE,
         3},
        {"get: wrong code in fragment 1",
         false,
         {Action::Send(Reply(3, 1, 52, Slice(msg, 0, 721)))},
         KYR_ERROR_WRONGTYPE,
         1},
        {"get: NAK in the middle",
         false,
         {Action::Send(Reply(3, 1, 50, Slice(msg, 0, 721))), Action::Send(Nak(50, 12))},
         KYR_ERROR_INCOMPLETE,
         2},
        {"get: silence in the middle",
         false,
         {Action::Send(Reply(3, 1, 50, Slice(msg, 0, 721))), Action::Quiet()},
         KYR_ERROR_RXTIMEOUT,
         2},
        {"get: fragments that never complete the reply",
         false,
         {Action::Send(Reply(3, 1, 50, Bytes(10, 1))), Action::Send(Reply(3, 2, -1, Bytes(10, 2))),
          Action::Send(Reply(3, 3, -1, Bytes(10, 3))), Action::Send(Reply(3, 3, -1, Bytes(10, 4)))},
         KYR_ERROR_RESPONSE,
         4},
        {"put: acknowledgement of the wrong fragment",
         true,
         {Action::Send(Ack(3, 3))},
         KYR_ERROR_RESPONSE,
         1},
        {"put: status instead of an acknowledgement",
         true,
         {Action::Send(Ack(3, 2)), Action::Send(Status(52))},
         KYR_ERROR_RESPONSE,
         2},
        {"put: NAK in the middle", true, {Action::Send(Ack(3, 2)), Action::Send(Nak(52, 10))}, KYR_ERROR_ML_NAK, 2},
        {"put: silence in the middle", true, {Action::Send(Ack(3, 2)), Action::Quiet()}, KYR_ERROR_RXTIMEOUT, 2},
        {"put: final status of another command",
         true,
         {Action::Send(Ack(3, 2)), Action::Send(Ack(3, 3)), Action::Send(Status(53))},
         KYR_ERROR_WRONGTYPE,
         3},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const size_t before = responder.FrameCount();
        for (const Action& a : k.script) responder.Push(a);
        KYR_ML_USER rec = Sample("Dave3");
        const KYR_ML_USER start = rec;
        KYR_ML_STATUS st;
        int32_t r;
        if (k.put) {
            r = reader->CmdPutUser(rec, 0, &st);
        } else {
            KYR_ML_ID id;
            id.SetID("Carl9");
            r = reader->CmdGetUserByID(id, rec);
        }
        EXPECT_EQ(r, 0);
        EXPECT_EQ(reader->GetError(), k.err) << reader->ErrorText();
        EXPECT_TRUE(rec.IsEquivalentTo(start));
        // Nothing further goes out (a late frame would show within this wait).
        responder.WaitFrames(before + k.frames + 1, 150);
        EXPECT_EQ(responder.FrameCount() - before, k.frames);
    }
}

TEST_F(FingerLoops, EndOfRecordsNakIsToldApartFromAFailure) {
    // The payload {51, 4} comes back as the refused command and the reason, which lets a caller
    // walking through the users tell the end of the list from a fault.
    responder.Push(Action::Send(Nak(51, 4)));
    KYR_ML_USER rec;
    EXPECT_EQ(reader->CmdGetNextUser(rec, 1), 0);
    EXPECT_EQ(reader->GetError(), KYR_ERROR_ML_NAK);
    EXPECT_EQ(reader->GetNAKedCommand(), KYR_ML_CMD_GET_NEXT_USER);
    EXPECT_EQ(reader->GetNAKReason(), ML_NAK_EndOfUserRecords);
    // The sequence number keeps its fresh value, so the refusal has not moved the caller's place
    // in the list.
    EXPECT_EQ(rec.pUserHeader.seqNum, 0xFFFF);
}

TEST_F(FingerLoops, AnotherThreadsCommandWaitsUntilThePutEnds) {
    // The reader takes its time over each acknowledgement; a status request
    // from a second thread starts while the first fragment is out.
    responder.Push(Action::After(100, Ack(3, 2)));
    responder.Push(Action::After(100, Ack(3, 3)));
    responder.Push(Action::Send(Status(52)));
    // Replies go out in the order they were pushed. A status request that slipped in between
    // fragments would take an acknowledgement meant for the put, and both commands would fail.
    responder.Push(Action::Send(Status(48)));
    KYR_ML_USER u = Sample();
    // Starts as neither success nor failure, and is read only after the join, when the other
    // thread can no longer write it.
    int32_t putResult = -1;
    std::thread put([&] { putResult = reader->CmdPutUser(u); });
    // Once the first fragment has arrived, the put is under way with two acknowledgements still to
    // come, so the status request below really meets a busy reader.
    ASSERT_TRUE(responder.WaitFrames(1, 2000));
    KYR_ML_STATUS st;
    const int32_t statusResult = reader->CmdGetStatus(&st);
    put.join();
    EXPECT_EQ(putResult, 1) << reader->ErrorText();
    EXPECT_EQ(statusResult, 1);
    const std::vector<Sent> frames = SentFrames();
    ASSERT_EQ(frames.size(), 4u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(frames[i].frag, static_cast<char>('1' + i));
    // The status request comes last, behind all three fragments.
    EXPECT_EQ(frames[3].body, (Bytes{48}));
}

TEST_F(FingerLoops, AcceptedSetupMovesTheReaderToItsNewAddress) {
    KYR_ML_SETUP setup;
    setup.readerAddr = 7;
    // Refused with "unable to complete": the reader stays where it is.
    responder.Push(Action::Send(Status(88)));
    // The call returns 1 although the setup was refused, because a valid status came back. Only
    // the address tells the two outcomes apart.
    ASSERT_EQ(reader->CmdPutSetup(setup), 1) << reader->ErrorText();
    EXPECT_EQ(reader->GetAddress(), 1);
    responder.Push(Action::Send(Status(56)));
    ASSERT_EQ(reader->CmdPutSetup(setup), 1) << reader->ErrorText();
    EXPECT_EQ(reader->GetAddress(), 7);
    responder.Push(Action::Send(Status(48)));
    ASSERT_EQ(reader->CmdGetStatus(nullptr), 1);
    const std::vector<Sent> frames = SentFrames();
    ASSERT_EQ(frames.size(), 3u);
    // The setup itself still goes to address 1; the new address counts from the next frame on.
    EXPECT_EQ(frames[1].addr, 1);
    // The code and 256 bytes of setup. Skipping the code, the address is at offset 88 of the
    // setup, so at 89 in the body.
    EXPECT_EQ(frames[1].length, 257u);
    EXPECT_EQ(frames[1].body[0], 56);
    EXPECT_EQ(frames[1].body[1 + 88], 7);
    EXPECT_EQ(frames[2].addr, 7);
}

TEST_F(FingerLoops, RefusedSetupAddressSendsNothingUntilItsCheckIsOff) {
    // The mask is shared by the whole process, so it has to be put back for the tests that follow.
    const uint32_t saved = CKyrGlobals::mlVerifications.load();
    KYR_ML_SETUP setup;
    setup.readerAddr = 33;
    EXPECT_EQ(reader->CmdPutSetup(setup), 0);
    EXPECT_EQ(reader->GetError(), KYR_ERROR_VERIFY);
    EXPECT_EQ(reader->GetDataError(), 30);
    // Here a timed-out wait is the success: the address was refused before a frame was sent.
    EXPECT_FALSE(responder.WaitFrames(1, 100));
    // Clears this one check and leaves the others on.
    CKyrGlobals::mlVerifications.store(saved & ~static_cast<uint32_t>(KYR_ML_VERIFY_ML_READER_ADDR_TYPE));
    responder.Push(Action::Send(Status(56)));
    const int32_t r = reader->CmdPutSetup(setup);
    CKyrGlobals::mlVerifications.store(saved);
    EXPECT_EQ(r, 1) << reader->ErrorText();
    // One frame in total, from the second call.
    EXPECT_EQ(responder.FrameCount(), 1u);
}

// A NAK answers the question only when it refuses the first request of a
// get: one that breaks off a reply already begun fails with an error of its
// own, so no walk takes it for the end of the database and no caller for an
// absent user.
TEST_F(FingerLoops, OnlyARefusalOfTheFirstRequestAnswersTheQuestion) {
    const KYR_ML_USER src = Sample("Carl9");
    const Bytes msg = Incoming(src);
    const Bytes parts[] = {Slice(msg, 0, 721), Slice(msg, 721, 722), Slice(msg, 1443, 205)};
    struct Case {
        const char* name;
        bool byId;
        uint8_t reason;
        size_t nakAt;  // the request (1 to 3) the reader refuses
        KYR_ERROR err;
    };
    const Case cases[] = {
        {"next: end of records to the first request", false, ML_NAK_EndOfUserRecords, 1, KYR_ERROR_ML_NAK},
        {"next: end of records to fragment 2", false, ML_NAK_EndOfUserRecords, 2, KYR_ERROR_INCOMPLETE},
        {"next: end of records to fragment 3", false, ML_NAK_EndOfUserRecords, 3, KYR_ERROR_INCOMPLETE},
        {"by id: not found to the first request", true, ML_NAK_UserIDNotFound, 1, KYR_ERROR_ML_NAK},
        {"by id: not found to fragment 2", true, ML_NAK_UserIDNotFound, 2, KYR_ERROR_INCOMPLETE},
        {"by id: end of records to fragment 3", true, ML_NAK_EndOfUserRecords, 3, KYR_ERROR_INCOMPLETE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint8_t code = c.byId ? 50 : 51;
        const size_t before = responder.FrameCount();
        for (size_t i = 1; i < c.nakAt; ++i) {
            responder.Push(Action::Send(Reply(3, static_cast<uint8_t>(i), i == 1 ? code : -1, parts[i - 1])));
        }
        responder.Push(Action::Send(Nak(code, c.reason)));
        KYR_ML_USER rec = Sample("Keep1");
        const KYR_ML_USER start = rec;
        KYR_ML_ID id;
        id.SetID("Carl9");
        const int32_t r = c.byId ? reader->CmdGetUserByID(id, rec) : reader->CmdGetNextUser(rec);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(reader->GetError(), c.err) << reader->ErrorText();
        // The reason stays readable either way.
        EXPECT_EQ(reader->GetNAKReason(), c.reason);
        if (c.err == KYR_ERROR_INCOMPLETE) {
            EXPECT_EQ(reader->GetErrorCode(), c.reason);
        }
        EXPECT_TRUE(rec.IsEquivalentTo(start));
        responder.WaitFrames(before + c.nakAt + 1, 150);
        EXPECT_EQ(responder.FrameCount() - before, c.nakAt);
    }

    // With the exception switch on, the broken-off reply is thrown as such.
    reader->SetExceptions(true);
    responder.Push(Action::Send(Reply(3, 1, 51, parts[0])));
    responder.Push(Action::Send(Nak(51, ML_NAK_EndOfUserRecords)));
    KYR_ML_USER rec;
    try {
        (void)reader->CmdGetNextUser(rec);
        ADD_FAILURE() << "no exception";
    } catch (const CKyrErrorException& e) {
        EXPECT_EQ(e.GetError(), KYR_ERROR_INCOMPLETE);
    }
    reader->SetExceptions(false);
}

// A record that names another user is no answer to a get by identifier
// (a late reply, a confused reader): the command fails and the host's
// record stays as it was.
TEST_F(FingerLoops, GetByIdRefusesTheRecordOfAnotherUser) {
    for (const bool headerOnly : {false, true}) {
        SCOPED_TRACE(headerOnly ? "header only" : "full");
        const Bytes msg = Incoming(Sample("Carl9"), !headerOnly);
        if (headerOnly) {
            responder.Push(Action::Send(Reply(1, 1, 50, msg)));
        } else {
            responder.Push(Action::Send(Reply(3, 1, 50, Slice(msg, 0, 721))));
            responder.Push(Action::Send(Reply(3, 2, -1, Slice(msg, 721, 722))));
            responder.Push(Action::Send(Reply(3, 3, -1, Slice(msg, 1443, 205))));
        }
        KYR_ML_USER rec = Sample("Keep1");
        const KYR_ML_USER start = rec;
        KYR_ML_ID id;
        id.SetID("Dave3");
        EXPECT_EQ(reader->CmdGetUserByID(id, rec, headerOnly ? 1 : 0), 0);
        EXPECT_EQ(reader->GetError(), KYR_ERROR_RESPONSE) << reader->ErrorText();
        EXPECT_TRUE(rec.IsEquivalentTo(start));
    }
    // The same reply for the user asked for is taken.
    const KYR_ML_USER carl = Sample("Carl9");
    const Bytes msg = Incoming(carl);
    responder.Push(Action::Send(Reply(3, 1, 50, Slice(msg, 0, 721))));
    responder.Push(Action::Send(Reply(3, 2, -1, Slice(msg, 721, 722))));
    responder.Push(Action::Send(Reply(3, 3, -1, Slice(msg, 1443, 205))));
    KYR_ML_USER rec;
    KYR_ML_ID id;
    id.SetID("Carl9");
    ASSERT_EQ(reader->CmdGetUserByID(id, rec), 1) << reader->ErrorText();
    EXPECT_EQ(rec.pUserHeader.pID.GetID(), "Carl9");
    EXPECT_EQ(rec.pUserTemplate[1].str, carl.pUserTemplate[1].str);
}

// A NAK is the reader's answer: it ends the transaction at once, however
// many attempts the reader is given; only "busy" is asked again while
// attempts remain. Retransmissions count frames sent again after a fault of
// the line, never after a NAK.
TEST_F(FingerLoops, ANakEndsTheTransactionAndOnlyABusyReaderIsAskedAgain) {
    reader->LibSetRetries(3);
    const Bytes busy = Nak(53, ML_NAK_FPTIsBusy);
    struct Case {
        const char* name;
        std::vector<Action> script;
        int32_t result;
        KYR_ERROR err;
        uint8_t reason;
        size_t frames;
        int32_t retrans;
    };
    const std::vector<Case> cases = {
        {"not found", {Action::Send(Nak(53, ML_NAK_UserIDNotFound))}, 0, KYR_ERROR_ML_NAK, ML_NAK_UserIDNotFound, 1, 0},
        {"busy, then done", {Action::Send(busy), Action::Send(busy), Action::Send(Status(53))}, 1, KYR_ERROR_NONE, 0,
         3, 0},
        {"busy every time", {Action::Send(busy), Action::Send(busy), Action::Send(busy)}, 0, KYR_ERROR_ML_NAK,
         ML_NAK_FPTIsBusy, 3, 0},
        {"busy, then not found", {Action::Send(busy), Action::Send(Nak(53, ML_NAK_UserIDNotFound))}, 0,
         KYR_ERROR_ML_NAK, ML_NAK_UserIDNotFound, 2, 0},
        {"no reply, then done", {Action::Quiet(), Action::Send(Status(53))}, 1, KYR_ERROR_NONE, 0, 2, 1},
        {"bad check, then not found",
         {Action::Send([] {
              Bytes b = Status(53);
              b[b.size() - 1] = b[b.size() - 1] == '0' ? '1' : '0';
              return b;
          }()),
          Action::Send(Nak(53, ML_NAK_UserIDNotFound))},
         0, KYR_ERROR_ML_NAK, ML_NAK_UserIDNotFound, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = responder.FrameCount();
        const int32_t retransBefore = net->GetRetransCount();
        const int32_t txBefore = net->GetTxMsgCount();
        for (const Action& a : c.script) responder.Push(a);
        KYR_ML_ID id;
        id.SetID("Gone1");
        KYR_ML_STATUS st;
        EXPECT_EQ(reader->CmdDeleteUserByID(id, &st), c.result);
        EXPECT_EQ(reader->GetError(), c.err) << reader->ErrorText();
        if (c.err == KYR_ERROR_ML_NAK) {
            EXPECT_EQ(reader->GetNAKReason(), c.reason);
        }
        responder.WaitFrames(before + c.frames + 1, 150);
        EXPECT_EQ(responder.FrameCount() - before, c.frames);
        EXPECT_EQ(net->GetTxMsgCount() - txBefore, static_cast<int32_t>(c.frames));
        EXPECT_EQ(net->GetRetransCount() - retransBefore, c.retrans);
    }

    // The end of a walk goes out once, not once per attempt.
    const size_t before = responder.FrameCount();
    responder.Push(Action::Send(Nak(51, ML_NAK_EndOfUserRecords)));
    KYR_ML_USER rec;
    EXPECT_EQ(reader->CmdGetNextUser(rec, 1), 0);
    EXPECT_EQ(reader->GetError(), KYR_ERROR_ML_NAK);
    responder.WaitFrames(before + 2, 150);
    EXPECT_EQ(responder.FrameCount() - before, 1u);
}
