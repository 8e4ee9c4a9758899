// Finger users and setup end to end: the library's commands against
// simulated finger readers over a real pseudo-terminal and loopback TCP.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "commands/sim_host.h"
#include "rdraccess/finger_reader.h"
#include "rdraccess/finger_setup.h"
#include "rdraccess/finger_user.h"
#include "rdraccess/traffic_log.h"
#include "support/log_capture.h"

using namespace CmdTest;

namespace {

// A host line with one simulated finger reader at address 1.
struct FingerHost {
    // Opens the chosen transport onto the simulated line and stacks the host side on it: channel,
    // then network, then reader. If no channel opens, the constructor returns with net and reader
    // still null, so a test must assert ok() before it uses reader or sim(). The capacity is the
    // number of users the simulated reader can hold.
    explicit FingerHost(Transport transport, uint16_t capacity = 3000) {
        SimFingerReaderConfig cfg;
        cfg.address = 1;
        cfg.userCapacity = capacity;
        line.AddFingerReader(cfg);
        auto com = OpenHostChannel(transport, line, server, hostFd, error);
        if (!com) return;
        com->SetRxTimeout(1000);
        // The network takes ownership of the channel, while the reader only borrows the network
        // through a raw pointer. That fixes the order of release in the destructor.
        net = std::make_unique<CKyrNetwork>(std::move(com));
        reader = std::make_unique<CKyrFingerReader>(net.get(), 1);
    }
    // Releases the host side from the top down: the reader first because it points into net, then
    // net with its channel, and only then the server and the descriptor. It also works after a
    // failed open, since resetting a null pointer does nothing and both the server and the
    // descriptor are tested before use.
    ~FingerHost() {
        reader.reset();
        net.reset();
        if (server) server->Stop();
        if (hostFd >= 0) close(hostFd);
    }
    bool ok() const { return reader != nullptr; }
    // Looks the simulator up by the reader object's current address rather than by a fixed 1, so
    // it still finds it after a setup command has moved both. Needs ok(), and a simulated reader
    // at that address, because the result is dereferenced unchecked.
    SimFingerReader& sim() { return *line.FindFingerReader(reader->GetAddress()); }

    // Declared first and therefore destroyed last, after the server and the channel that were
    // opened on it.
    SimLine line;
    std::unique_ptr<SimServer> server;
    // Stays -1 when there is no descriptor for the destructor to close.
    int hostFd = -1;
    std::unique_ptr<CKyrNetwork> net;
    std::unique_ptr<CKyrFingerReader> reader;
    std::string error;
};

// User i: an identifier, numbers and templates of its own.
KYR_ML_USER MakeUser(int i) {
    // Depends on i alone, so a test can call MakeUser again to get the expected record instead of
    // keeping a copy. For i = 123 the threshold is 123, authority 123 % 4 = 3, time zone 123 % 7 =
    // 4 and expiry 2030-04-12. The day is at most 28, which is valid in every month.
    KYR_ML_USER u;
    u.pUserHeader.pID.SetID("user" + std::to_string(i));
    u.pUserHeader.threshold = static_cast<uint8_t>(i);
    u.pUserHeader.authority = static_cast<uint8_t>(i % 4);
    u.pUserHeader.timezone = static_cast<uint8_t>(i % 7);
    u.pUserHeader.pExpires.SetDateTime(2030, 1 + i % 12, 1 + i % 28);
    // The casts wrap at 256: for i = 123, byte 0 of the second template is 369 - 256 = 113.
    // Different factors keep the two templates of one user apart, so a swap of the two would be
    // noticed.
    for (size_t k = 0; k < 800; ++k) {
        u.pUserTemplate[0].str[k] = static_cast<uint8_t>(k + i);
        u.pUserTemplate[1].str[k] = static_cast<uint8_t>(k * 7 + i * 3);
    }
    return u;
}

// Every user of a reader, walked with the next-user command to its end.
std::vector<KYR_ML_USER> Walk(CKyrFingerReader& r, int32_t headerOnly = 0, int32_t modifiedOnly = 0) {
    // Collects records until the reader refuses to give another. The end of the database is not a
    // success code but a NAK with the reason EndOfUserRecords; another error fails the test here,
    // yet the records read so far are still returned. An empty database gives an empty vector.
    std::vector<KYR_ML_USER> users;
    KYR_ML_USER cur;
    // The bound keeps a reader that never reports its end from hanging the test. It is far above
    // the 200 users of the largest walk.
    for (int guard = 0; guard < 10000; ++guard) {
        if (r.CmdGetNextUser(cur, headerOnly, modifiedOnly) != 1) {
            EXPECT_EQ(r.GetError(), KYR_ERROR_ML_NAK) << r.ErrorText();
            EXPECT_EQ(r.GetNAKReason(), ML_NAK_EndOfUserRecords);
            break;
        }
        users.push_back(cur);
    }
    return users;
}

class FingerUsers : public ::testing::TestWithParam<Transport> {};

}  // namespace

// Takes each record through the whole path twice: host to reader a, back to the host by a walk,
// then on to reader b. The two databases are compared inside the simulators, so an error in
// reading them back cannot hide a difference.
TEST_P(FingerUsers, TwoHundredUsersCopiedToASecondReaderGiveTheSameDatabase) {
    // Each host has a line of its own, so both readers can sit at address 1 without answering each
    // other's commands.
    FingerHost a(GetParam());
    FingerHost b(GetParam());
    ASSERT_TRUE(a.ok()) << a.error;
    ASSERT_TRUE(b.ok()) << b.error;
    constexpr int kUsers = 200;
    for (int i = 0; i < kUsers; ++i) {
        KYR_ML_USER u = MakeUser(i);
        ASSERT_EQ(a.reader->CmdPutUser(u), 1) << i << ": " << a.reader->ErrorText();
    }
    const std::vector<KYR_ML_USER> exported = Walk(*a.reader);
    ASSERT_EQ(exported.size(), static_cast<size_t>(kUsers));
    for (KYR_ML_USER u : exported) ASSERT_EQ(b.reader->CmdPutUser(u), 1) << b.reader->ErrorText();

    const auto one = a.sim().GetUsers();
    const auto two = b.sim().GetUsers();
    // Asserted before the loop because two is indexed by the size of one.
    ASSERT_EQ(two.size(), one.size());
    for (size_t i = 0; i < one.size(); ++i) {
        EXPECT_EQ(two[i].header, one[i].header) << i;
        EXPECT_EQ(two[i].templates, one[i].templates) << i;
    }
    // And what the host reads back from the copy is what it wrote first.
    KYR_ML_ID id;
    id.SetID("user123");
    KYR_ML_USER got;
    ASSERT_EQ(b.reader->CmdGetUserByID(id, got), 1) << b.reader->ErrorText();
    // The expected record is built afresh, not taken from the export, so a fault that changed both
    // databases alike would still show.
    KYR_ML_USER want = MakeUser(123);
    want.pUserHeader.pEffective = got.pUserHeader.pEffective;  // the time the record was made
    // MakeUser never sets this field, so the value read back is taken over and has no say in the
    // comparison.
    want.pUserHeader.seqNum = got.pUserHeader.seqNum;
    want.pUserHeader.bIsDirty = true;  // stored since the last clear
    EXPECT_TRUE(got.IsEquivalentTo(want));
}

// A reader that answers late: the reply to a get that ran out of time comes
// in while the next get waits for its own. It is another user's record and
// must not be taken for the answer.
TEST_P(FingerUsers, ALateReplyForAnotherUserIsNoAnswer) {
    FingerHost host(GetParam());
    ASSERT_TRUE(host.ok()) << host.error;
    CKyrFingerReader& r = *host.reader;
    for (int i : {2, 3}) {
        KYR_ML_USER u = MakeUser(i);
        ASSERT_EQ(r.CmdPutUser(u), 1) << r.ErrorText();
    }
    // Shorter than the 1300 delay injected next, so the first get gives up while its reply is
    // still on the way.
    host.net->GetCom()->SetRxTimeout(500);
    // Two replies are delayed, one for each of the two gets below. The second get therefore meets
    // user2's late record instead of its own answer.
    host.line.InjectFault({SimFaultKind::LateReply, 2, 1300, 1});
    KYR_ML_ID u2;
    u2.SetID("user2");
    KYR_ML_ID u3;
    u3.SetID("user3");
    // Starts as user9, who is neither of the users asked for. Whatever a failed get wrote into rec
    // would then differ from the copy kept in start.
    KYR_ML_USER rec = MakeUser(9);
    const KYR_ML_USER start = rec;
    EXPECT_EQ(r.CmdGetUserByID(u2, rec, 1), 0);
    EXPECT_EQ(r.GetError(), KYR_ERROR_RXTIMEOUT) << r.ErrorText();
    // user2's record arrives during this get.
    EXPECT_EQ(r.CmdGetUserByID(u3, rec, 1), 0);
    EXPECT_EQ(r.GetError(), KYR_ERROR_RESPONSE) << r.ErrorText();
    // Covers both failures at once: neither the time-out nor the foreign record may leave a trace
    // in the caller's record.
    EXPECT_TRUE(rec.IsEquivalentTo(start));
    // Once the late replies are over, the user asked for comes back.
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    // The pause above has let the second late reply pass too, so this get starts on a quiet line
    // with the usual time-out.
    host.net->GetCom()->SetRxTimeout(1000);
    ASSERT_EQ(r.CmdGetUserByID(u3, rec), 1) << r.ErrorText();
    EXPECT_EQ(rec.pUserHeader.pID.GetID(), "user3");
    EXPECT_EQ(rec.pUserTemplate[1].str, MakeUser(3).pUserTemplate[1].str);
}

// A busy reader is asked again while attempts remain; any other refusal is
// its answer and goes out once, however many attempts the reader is given.
TEST_P(FingerUsers, OnlyABusyReaderIsAskedAgain) {
    FingerHost host(GetParam());
    ASSERT_TRUE(host.ok()) << host.error;
    CKyrFingerReader& r = *host.reader;
    // Three attempts in all, counting the first. Two busy answers can thus be overcome and three
    // cannot.
    r.LibSetRetries(3);
    host.line.InjectFault({SimFaultKind::Nak, 2, ML_NAK_FPTIsBusy, 1});
    KYR_ML_STATUS st;
    ASSERT_EQ(r.CmdGetStatus(&st), 1) << r.ErrorText();
    // Two refused frames and the one that was answered. Asking a busy reader again is not counted
    // as a retransmission, which is why the counter below stays at 0.
    EXPECT_EQ(host.line.GetStats().frames, 3u);
    EXPECT_EQ(host.net->GetRetransCount(), 0);
    // Three busy answers use up all the attempts, so the busy NAK becomes the result and the frame
    // count goes from 3 to 6.
    host.line.InjectFault({SimFaultKind::Nak, 3, ML_NAK_FPTIsBusy, 1});
    EXPECT_EQ(r.CmdGetStatus(&st), 0);
    EXPECT_EQ(r.GetError(), KYR_ERROR_ML_NAK);
    EXPECT_EQ(r.GetNAKReason(), ML_NAK_FPTIsBusy);
    EXPECT_EQ(host.line.GetStats().frames, 6u);
    // A walk's end: one frame, no retransmission.
    KYR_ML_USER cur;
    // No user was stored, so the first request already meets the end. It adds one frame, 6 to 7,
    // although three attempts were allowed.
    EXPECT_EQ(r.CmdGetNextUser(cur, 1), 0);
    EXPECT_EQ(r.GetNAKReason(), ML_NAK_EndOfUserRecords);
    EXPECT_EQ(host.line.GetStats().frames, 7u);
    EXPECT_EQ(host.net->GetRetransCount(), 0);
}

// Runs each FingerUsers test once over the pseudo-terminal and once over TCP, with the transport's
// name as the suffix of the test name.
INSTANTIATE_TEST_SUITE_P(Lines, FingerUsers, ::testing::Values(Transport::Pty, Transport::Tcp),
                         [](const auto& p) { return std::string(TransportName(p.param)); });

// Fixture for tests that do not depend on the transport. Each test gets a new host with an empty
// reader, and a failed assertion in SetUp keeps the test body from running.
class FingerReaderDb : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(host.ok()) << host.error; }
    FingerHost host{Transport::Pair};
    CKyrFingerReader& r() { return *host.reader; }
};

// The simulator derives an enrolled template from the identifier and the template's index, so the
// test can compute what the reader should hold without a finger.
TEST_F(FingerReaderDb, EnrolmentGivesTheSameTemplatesForTheSameIdentifier) {
    KYR_ML_ID id;
    id.SetID("Enrol5");
    KYR_ML_STATUS st;
    ASSERT_EQ(r().CmdEnrollUser(id, &st), 1) << r().ErrorText();
    EXPECT_TRUE(st.user_rec_mod);
    KYR_ML_USER first;
    ASSERT_EQ(r().CmdGetUserByID(id, first), 1) << r().ErrorText();
    const auto t0 = SimFingerReader::EnrolTemplate("Enrol5", 0);
    const auto t1 = SimFingerReader::EnrolTemplate("Enrol5", 1);
    EXPECT_TRUE(std::equal(t0.begin(), t0.end(), first.pUserTemplate[0].str.begin()));
    EXPECT_TRUE(std::equal(t1.begin(), t1.end(), first.pUserTemplate[1].str.begin()));
    // Another identifier must give another template; otherwise the comparisons above would also
    // pass with a constant one.
    EXPECT_NE(t0, SimFingerReader::EnrolTemplate("Enrol6", 0));
    // Enrolling a known identifier replaces its record. The count of 1 at the end shows that no
    // second one was added.
    ASSERT_EQ(r().CmdEnrollUser(id), 1);
    KYR_ML_USER again;
    ASSERT_EQ(r().CmdGetUserByID(id, again), 1);
    EXPECT_TRUE(again.IsEquivalentTo(first));
    EXPECT_EQ(host.sim().GetUserCount(), 1u);
}

TEST_F(FingerReaderDb, RefusalsNameTheirReasons) {
    // Lowered to 2 so that the two puts below fill the database and the next new user is refused.
    host.sim().SetUserCapacity(2);
    for (int i = 0; i < 2; ++i) {
        KYR_ML_USER u = MakeUser(i);
        ASSERT_EQ(r().CmdPutUser(u), 1) << r().ErrorText();
    }
    KYR_ML_ID missing;
    missing.SetID("nobody");
    KYR_ML_ID bad;
    // The library sends this identifier as it is; the refusal expected below is the reader's NAK,
    // not a check on the host.
    bad.SetID("has space");
    struct Case {
        const char* name;
        std::function<int32_t()> run;
        KYR_ML_COMMAND_TYPE cmd;
        KYR_ML_NAK_REASON reason;
    };
    // The lambdas capture by reference and run only in the loop below, so the identifiers they use
    // must outlive the table. Both full-database cases use an identifier that is not stored yet
    // and so needs a free place.
    const Case cases[] = {
        {"database full", [&] {
             KYR_ML_USER u = MakeUser(9);
             return r().CmdPutUser(u);
         }, KYR_ML_CMD_PUT_USER, ML_NAK_DBaseIsFull},
        {"enrolment when full", [&] { return r().CmdEnrollUser(missing); }, KYR_ML_CMD_ENROLL_USER,
         ML_NAK_DBaseIsFull},
        {"get unknown", [&] {
             KYR_ML_USER u;
             return r().CmdGetUserByID(missing, u, 1);
         }, KYR_ML_CMD_GET_USER_BY_ID, ML_NAK_UserIDNotFound},
        {"delete unknown", [&] { return r().CmdDeleteUserByID(missing); }, KYR_ML_CMD_DELETE_USER_BY_ID,
         ML_NAK_UserIDNotFound},
        {"invalid identifier", [&] { return r().CmdDeleteUserByID(bad); }, KYR_ML_CMD_DELETE_USER_BY_ID,
         ML_NAK_UserIDInvalid},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.run(), 0);
        // The error, the refused command and the reason describe the latest command, so they are
        // read before the next case runs.
        EXPECT_EQ(r().GetError(), KYR_ERROR_ML_NAK);
        EXPECT_EQ(r().GetNAKedCommand(), k.cmd);
        EXPECT_EQ(r().GetNAKReason(), k.reason);
    }
    KYR_ML_STATUS st;
    ASSERT_EQ(r().CmdGetStatus(&st), 1);
    EXPECT_TRUE(st.dbase_full);
    // None of the refused commands may have added or removed a user.
    EXPECT_EQ(host.sim().GetUserCount(), 2u);
}

TEST_F(FingerReaderDb, HeaderOnlyAndModifiedOnlyWalks) {
    for (int i = 0; i < 3; ++i) {
        KYR_ML_USER u = MakeUser(i);
        ASSERT_EQ(r().CmdPutUser(u), 1) << r().ErrorText();
    }
    // The three puts have marked their records as modified. Clearing that here leaves the header
    // change below as the only modification the walk can find.
    ASSERT_EQ(r().CmdStatusClear(KYR_ML_CLEAR_USER_MODIFIED_STATUS, nullptr), 1);
    // A header-only put changes the header and keeps the stored templates.
    KYR_ML_USER changed = MakeUser(1);
    // MakeUser(1) has authority 1, so 3 proves that the new header was stored. The cleared
    // template would overwrite the stored one if the put sent more than the header.
    changed.pUserHeader.authority = 3;
    changed.pUserTemplate[0].Clear();
    ASSERT_EQ(r().CmdPutUser(changed, 1), 1) << r().ErrorText();

    // Asks for modified users with full records, so the stored templates can be checked as well as
    // the header.
    const std::vector<KYR_ML_USER> modified = Walk(r(), 0, 1);
    ASSERT_EQ(modified.size(), 1u);
    EXPECT_EQ(modified[0].pUserHeader.pID.GetID(), "user1");
    EXPECT_EQ(modified[0].pUserHeader.authority, 3);
    EXPECT_TRUE(modified[0].pUserHeader.bIsDirty);
    EXPECT_EQ(modified[0].pUserTemplate[0].str, MakeUser(1).pUserTemplate[0].str);

    const std::vector<KYR_ML_USER> headers = Walk(r(), 1);
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_FALSE(headers[0].pUserHeader.bIsDirty);
    // A header-only walk brings no templates, so the records keep the value a new template has.
    for (const KYR_ML_USER& u : headers) EXPECT_EQ(u.pUserTemplate[1].str, KYR_ML_TEMPLATE().str);

    KYR_ML_ID id;
    id.SetID("user0");
    ASSERT_EQ(r().CmdDeleteUserByID(id), 1);
    EXPECT_EQ(Walk(r(), 1).size(), 2u);
    ASSERT_EQ(r().CmdClearUserDB(), 1);
    EXPECT_EQ(host.sim().GetUserCount(), 0u);
    // On an empty database the first request is already answered with the end of the records.
    EXPECT_TRUE(Walk(r(), 1).empty());
}

TEST_F(FingerReaderDb, SetupRoundTripKeepsPasswordsAndFollowsTheNewAddress) {
    // The setup is read first and then changed, so that the fields the test does not touch go back
    // as the reader gave them.
    KYR_ML_SETUP s;
    ASSERT_EQ(r().CmdGetSetup(s), 1) << r().ErrorText();
    EXPECT_EQ(s.readerAddr, 1);
    s.passwords[2].Set("Pw3xyz");
    s.readyStr.Set("WELCOME");
    s.threshold = 80;
    // Moves the reader from address 1 to 5. The put itself still goes to the old address; after
    // its success the reader object must use the new one, or the get below would find nobody.
    s.readerAddr = 5;
    KYR_ML_STATUS st;
    ASSERT_EQ(r().CmdPutSetup(s, &st), 1) << r().ErrorText();
    EXPECT_EQ(r().GetAddress(), 5);
    EXPECT_NE(host.line.FindFingerReader(5), nullptr);
    EXPECT_EQ(host.line.FindFingerReader(1), nullptr);
    KYR_ML_SETUP back;
    ASSERT_EQ(r().CmdGetSetup(back), 1) << r().ErrorText();
    EXPECT_TRUE(back.IsEquivalentTo(s));
    EXPECT_EQ(back.passwords[2].Get(), "Pw3xyz");
    // This password was never set here, so its value must have survived both the read and the
    // write.
    EXPECT_EQ(back.passwords[0].Get(), "1");
    EXPECT_TRUE(back.setupDataLen == 168);
}

// The dump of ASCII-hex text: each character as the byte it is.
std::string HexTextBytes(const std::string& hexText) {
    std::string out;
    // Room for two digits, the space and the terminating zero. "5A" becomes "35 41 ".
    char b[4];
    for (char c : hexText) {
        // Without the cast a negative char would be widened with its sign and print as more than
        // two digits.
        std::snprintf(b, sizeof b, "%02X ", static_cast<unsigned char>(c));
        out += b;
    }
    return out;
}

TEST(FingerTrafficLog, SetupPasswordsAreMaskedInTheHexFramesBothWays) {
    FingerHost host(Transport::Pair);
    ASSERT_TRUE(host.ok()) << host.error;
    rdrtest::LogCapture capture{"rdrfsecret"};
    ASSERT_TRUE(capture.ok());
    CKyrTrafficLog::Switch = 1;
    KYR_ML_SETUP s;
    ASSERT_EQ(host.reader->CmdGetSetup(s), 1);
    s.passwords[0].Set("Qz7Qz7");  // 51 7A 37 51 7A 37: "517A37517A37" on the wire
    ASSERT_EQ(host.reader->CmdPutSetup(s), 1) << host.reader->ErrorText();
    KYR_ML_SETUP back;
    // Reads the setup back so that the new password also travels in a reply; the search below then
    // covers both directions.
    ASSERT_EQ(host.reader->CmdGetSetup(back), 1);
    ASSERT_EQ(back.passwords[0].Get(), "Qz7Qz7");
    CKyrTrafficLog::Switch = 0;

    const std::string bytes = rdrtest::DumpedBytes(capture.LogText());
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(bytes.find(HexTextBytes("517A37")), std::string::npos) << bytes;
    // The put frame as dumped: header, length (0101: the code and 256 bytes)
    // and code visible, the 512 characters of the payload masked, the four
    // check characters and the trailer visible again.
    const std::string head = "FF 0C 0A 3E 01 31 31 " + HexTextBytes("010138");
    // Finds the first put frame. The assertion comes before the position is used, as npos would
    // make the offset meaningless.
    const size_t at = bytes.find(head);
    ASSERT_NE(at, std::string::npos) << bytes;
    std::istringstream rest(bytes.substr(at + head.size()));
    std::vector<std::string> tokens;
    // Reads the 512 payload characters (256 bytes at two each), 4 check characters and the
    // trailer, 517 in all. A shorter dump ends the loop early and fails the size check instead of
    // running past the end.
    for (std::string t; tokens.size() < 517 && rest >> t;) tokens.push_back(t);
    ASSERT_EQ(tokens.size(), 517u);
    for (size_t i = 0; i < 512; ++i) ASSERT_EQ(tokens[i], "**") << i;
    for (size_t i = 512; i < 516; ++i) EXPECT_NE(tokens[i], "**") << i;
    EXPECT_EQ(tokens[516], "FF");
    // The reply to the get: its payload is masked the same way.
    EXPECT_NE(bytes.find("0D 0A 3E FF 31 31 " + HexTextBytes("010137") + "** "), std::string::npos) << bytes;
}

TEST(FingerTrafficLog, TemplatesAndHeadersAreMaskedWhenPersonalDataIsHidden) {
    // The unmasked round is the control: it proves that both search patterns do appear in a dump,
    // so their absence in the masked round means something.
    for (bool mask : {false, true}) {
        SCOPED_TRACE(mask ? "masked" : "shown");
        FingerHost host(Transport::Pair);
        ASSERT_TRUE(host.ok()) << host.error;
        rdrtest::LogCapture capture{"rdrfpersonal"};
        CKyrTrafficLog::SetMaskPersonalData(mask);
        CKyrTrafficLog::Switch = 1;
        KYR_ML_USER u = MakeUser(1);
        u.pUserHeader.pID.SetID("Zq9Zq9");
        // Writes the bytes in pairs, the last at 798 and 799. The repeating A5 5A is easy to find
        // wherever the dump is searched.
        for (size_t k = 0; k < 800; k += 2) {
            u.pUserTemplate[0].str[k] = 0xA5;
            u.pUserTemplate[0].str[k + 1] = 0x5A;
        }
        ASSERT_EQ(host.reader->CmdPutUser(u), 1) << host.reader->ErrorText();
        KYR_ML_USER back;
        ASSERT_EQ(host.reader->CmdGetUserByID(u.pUserHeader.pID, back), 1) << host.reader->ErrorText();
        CKyrTrafficLog::Switch = 0;
        const std::string bytes = rdrtest::DumpedBytes(capture.LogText());
        // The identifier "Zq9Zq9" (5A 71 39 ...) and the template run, sent and received.
        const bool idShown = bytes.find(HexTextBytes("5A71395A7139")) != std::string::npos;
        const bool templateShown = bytes.find(HexTextBytes("A55AA55AA55A")) != std::string::npos;
        // Visible exactly when masking is off, for the identifier and the template alike.
        EXPECT_EQ(idShown, !mask);
        EXPECT_EQ(templateShown, !mask);
        // The frame headers stay visible either way.
        EXPECT_NE(bytes.find("FF 0C 0A 3E 01 33 31 "), std::string::npos);
    }
}
