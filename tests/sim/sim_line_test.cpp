// The simulated line on its own: frames in, reply bytes out, no host library.
#include <gtest/gtest.h>

#include "rdraccess/protocol_codes.h"
#include "rdraccess/sim.h"
#include "sim/sim_test_util.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;
using namespace SimTest;

namespace {

// Puts one hand reader with the default check form at address 1. Other readers are added to the
// same line by the tests that need them.
class SimLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        SimReaderConfig cfg;
        cfg.address = 1;
        reader = &line.AddReader(cfg);
    }
    Bytes Send(const Bytes& frame) { return line.Process(frame); }
    // An empty optional means that no valid reply came back, either because nobody answered or
    // because the bytes did not parse.
    std::optional<Reply> Ask(uint8_t addr, uint8_t code, const Bytes& payload = {}) {
        return ParseReply(Send(HostFrame(addr, code, payload)));
    }

    SimLine line;
    SimHandReader* reader = nullptr;
};

TEST_F(SimLineTest, StatusRequestGetsTheKnownReplyBytes) {
    // Lead bytes FF 0A, address 01, code 44, length 00, two check bytes and a closing FF. The
    // helper is held to these bytes first, since the other tests build their requests with it.
    const Bytes request{0xFF, 0x0A, 0x01, 0x44, 0x00, 0x38, 0xF6, 0xFF};
    ASSERT_EQ(HostFrame(1, KYR_CMD_SEND_STATUS_CRC), request);
    // The reply has FF in the address place, then code 30, length 03, three status bytes of zero,
    // the check and a closing FF.
    const Bytes expected{0xFF, 0x0A, 0xFF, 0x30, 0x03, 0x00, 0x00, 0x00, 0x8D, 0xC3, 0xFF};
    EXPECT_EQ(Send(request), expected);
    const SimLineStats st = line.GetStats();
    EXPECT_EQ(st.frames, 1u);
    EXPECT_EQ(st.answered, 1u);
    EXPECT_EQ(reader->GetCommandCount(KYR_CMD_SEND_STATUS_CRC), 1u);
}

TEST_F(SimLineTest, OnlyTheAddressedReaderAnswers) {
    // No reader sits at address 2 yet, so the frame is valid but nobody's.
    EXPECT_TRUE(Send(HostFrame(2, KYR_CMD_SEND_STATUS_CRC)).empty());
    EXPECT_EQ(line.GetStats().notForUs, 1u);
    SimReaderConfig cfg;
    cfg.address = 2;
    SimHandReader& second = line.AddReader(cfg);
    ASSERT_TRUE(Ask(2, KYR_CMD_SEND_STATUS_CRC));
    EXPECT_EQ(second.GetTotalCommandCount(), 1u);
    // The first reader must not count frames sent to its neighbour.
    EXPECT_EQ(reader->GetTotalCommandCount(), 0u);
}

TEST_F(SimLineTest, AddressesThatCannotHoldAReaderAreRefused) {
    // 1 is held by the fixture's reader, 170 is the broadcast address, and 255 is the byte FF that
    // opens a frame.
    for (uint8_t addr : {uint8_t{1}, uint8_t{170}, uint8_t{255}}) {
        SimReaderConfig cfg;
        cfg.address = addr;
        EXPECT_THROW(line.AddReader(cfg), std::invalid_argument) << int(addr);
    }
}

TEST_F(SimLineTest, BadFramesGetNoReplyAndLeaveTheParserInStep) {
    Bytes bad = HostFrame(1, KYR_CMD_SEND_STATUS_CRC);
    // Index 5 is the first check byte: 38 becomes 39, with the rest of the frame intact.
    bad[5] ^= 0x01;  // check byte
    EXPECT_TRUE(Send(bad).empty());
    EXPECT_EQ(line.GetStats().badCheck, 1u);
    // Noise before a good frame is skipped.
    Bytes noisy{0x00, 0x13, 0xFF, 0x77};
    const Bytes good = HostFrame(1, KYR_CMD_SEND_STATUS_CRC);
    noisy.insert(noisy.end(), good.begin(), good.end());
    // The noise holds a false start, an FF that is not followed by 0A. The parser has to give it
    // up and still catch the real lead byte two places on.
    EXPECT_TRUE(ParseReply(Send(noisy)));
}

// Uses a Session directly, because the test needs to stop in the middle of a frame and then let
// the line fall silent.
TEST_F(SimLineTest, PartialFrameIsDroppedAfterSilence) {
    SimLine::Session session(line);
    int replies = 0;
    auto emit = [&](SimReplyPlan&&) { ++replies; };
    const Bytes frame = HostFrame(1, KYR_CMD_SEND_STATUS_CRC);
    // The first four bytes end with the command code; length and check are still to come.
    session.Feed(frame.data(), 4, emit);
    EXPECT_TRUE(session.InFrame());
    session.Idle();
    EXPECT_FALSE(session.InFrame());
    EXPECT_EQ(line.GetStats().truncated, 1u);
    // The whole frame is sent again from its start. Had the four old bytes been kept, these would
    // be read as their continuation and the frame would be lost.
    session.Feed(frame.data(), frame.size(), emit);
    EXPECT_EQ(replies, 1);
}

// On a paced line a reply may start once the host frame has had its wire
// time on the line, counted from when the bytes arrived (a transport's
// receive stamp) when that is known, never from a time still to come.
TEST_F(SimLineTest, PacedReplyIsDueOneFrameWireTimeAfterTheBytesArrived) {
    line.SetLineRate(9600);
    const Bytes frame = HostFrame(1, KYR_CMD_SEND_STATUS_CRC);
    // Ten bits on the wire for each byte, counting start and stop bit, rounded up to a whole
    // microsecond. Eight bytes are 80 bits, which at 9600 baud take 8333.3 and so 8334
    // microseconds.
    const auto wire = std::chrono::microseconds((frame.size() * 10 * 1000000 + 9599) / 9600);
    SimLine::Session session(line);
    std::vector<SimReplyPlan> plans;
    auto emit = [&](SimReplyPlan&& p) { plans.push_back(std::move(p)); };

    // Five milliseconds in the past, so a reply timed from the moment of parsing would come out
    // clearly later than expected.
    const auto arrived = std::chrono::steady_clock::now() - std::chrono::milliseconds(5);
    session.Feed(frame.data(), frame.size(), emit, false, arrived);
    ASSERT_EQ(plans.size(), 1u);
    EXPECT_EQ(plans[0].notBefore, arrived + wire);

    // Without a stamp, or with one later than now, the frame is timed from
    // when it was parsed.
    const auto future = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // A default time point stands for no stamp. The other is ten seconds ahead and must not push
    // the reply that far out.
    for (const auto stamp : {std::chrono::steady_clock::time_point{}, future}) {
        const auto before = std::chrono::steady_clock::now();
        session.Feed(frame.data(), frame.size(), emit, false, stamp);
        const auto after = std::chrono::steady_clock::now();
        // One plan was there before the loop, so the first round makes two and the second three.
        ASSERT_EQ(plans.size(), stamp == future ? 3u : 2u);
        // The instant of parsing is not visible from here, only that it lies between before and
        // after. The due time is held between those two, each moved by the wire time.
        EXPECT_GE(plans.back().notBefore, before + wire);
        EXPECT_LE(plans.back().notBefore, after + wire);
    }
}

// Commands the reader cannot carry out, or whose payload does not fit the
// command, get "unable to complete" with the failed-command bit set.
TEST_F(SimLineTest, UnknownAndMalformedCommandsAreUnableToComplete) {
    struct Case {
        const char* what;
        uint8_t code;
        Bytes payload;
    };
    // Several cases are one step away from something accepted elsewhere: 127 setup bytes instead
    // of 128, or a special command of the right 21 bytes whose check does not match. The data bank
    // is refused for its order, since the bank number has to be sent first.
    const Case cases[] = {
        {"unknown code", 0x30, {}},
        {"code with bit 7 of its own", KYR_CMD_PLOVER_SETUP, {}},
        {"status with a payload", KYR_CMD_SEND_STATUS_CRC, {1}},
        {"beep of one byte", KYR_CMD_BEEP, {1}},
        {"setup of 127 bytes", KYR_CMD_HERE_IS_SETUP, Bytes(127, 0)},
        {"unknown user", KYR_CMD_SEND_USER_RECORD, {0, 0, 0, 0x12, 0x34}},
        {"remove unknown user", KYR_CMD_REMOVE_USER_RECORD, {0, 0, 0, 0x12, 0x34}},
        {"special command with a bad check", KYR_CMD_SPECIAL_COMMAND, Bytes(21, 0x44)},
        {"data bank without a bank number", KYR_CMD_HERE_IS_DATA_BANK, Bytes(4096, 0xFF)},
        {"bank number past the capacity", KYR_CMD_HERE_IS_BANK_NUMBER, {9, 0}},
        {"invalid time", KYR_CMD_HERE_IS_TIME, {0, 0, 25, 1, 1, 20}},
        {"LED value", KYR_CMD_LED_CONTROL, {7}},
        {"output state", KYR_CMD_OUTPUT_CONTROL, {11}},
    };
    for (const Case& c : cases) {
        const auto r = Ask(1, c.code, c.payload);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->code, KYR_RESP_UNABLE_TO_COMPLETE) << c.what;
        // The refusal still carries the three status bytes, and the second of them holds the
        // failed-command bit.
        ASSERT_EQ(r->payload.size(), 3u) << c.what;
        EXPECT_EQ(r->payload[1], 0x08) << c.what;  // failed_cmd
    }
    // The next good command clears the bit.
    const auto ok = Ask(1, KYR_CMD_SEND_STATUS_CRC);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->payload[1], 0x00);
}

TEST_F(SimLineTest, FaultsAlterTheNextReplies) {
    const Bytes request = HostFrame(1, KYR_CMD_SEND_STATUS_CRC);
    const Bytes clean = Send(request);
    ASSERT_TRUE(ParseReply(clean));

    struct Case {
        SimFaultKind kind;
        uint32_t value;
    };
    for (const Case c : {Case{SimFaultKind::Noise, 40}, Case{SimFaultKind::BadCheck, 0},
                         Case{SimFaultKind::Silence, 0}, Case{SimFaultKind::CutReply, 1},
                         Case{SimFaultKind::WrongCode, 0x36}, Case{SimFaultKind::SlowReply, 10},
                         Case{SimFaultKind::Garbage, 25}, Case{SimFaultKind::AlterByte, 2},
                         Case{SimFaultKind::Trickle, 5}, Case{SimFaultKind::LateReply, 50},
                         Case{SimFaultKind::CloseMidReply, 4}, Case{SimFaultKind::AdaptorRestart, 0},
                         Case{SimFaultKind::DeviceGone, 100}}) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        line.InjectFault({c.kind, 1, c.value, -1});
        const Bytes out = Send(request);
        const auto r = ParseReply(out);
        switch (c.kind) {
        case SimFaultKind::Noise:
            ASSERT_TRUE(r);
            EXPECT_EQ(r->skipped, 41u);  // the noise and the reply's lead byte
            break;
        case SimFaultKind::BadCheck:
            EXPECT_EQ(out.size(), clean.size());
            EXPECT_FALSE(r);
            break;
        case SimFaultKind::Silence:
            EXPECT_TRUE(out.empty());
            break;
        case SimFaultKind::CutReply:
            EXPECT_EQ(out, Bytes(clean.begin(), clean.begin() + 6));
            break;
        case SimFaultKind::WrongCode:
            ASSERT_TRUE(r);
            EXPECT_EQ(r->code, 0x36);
            break;
        case SimFaultKind::SlowReply:
        case SimFaultKind::Trickle:
        case SimFaultKind::LateReply:
        case SimFaultKind::CloseMidReply:
        case SimFaultKind::AdaptorRestart:
        case SimFaultKind::DeviceGone:
            ExpectLineFault(c.kind, out, clean);
            break;
        case SimFaultKind::AlterByte:
            ASSERT_TRUE(r);
            EXPECT_EQ(r->payload, (Bytes{0x00, 0x00, 0xFF}));
            break;
        case SimFaultKind::Garbage:
            EXPECT_EQ(out.size(), 25u);
            EXPECT_EQ(std::count(out.begin(), out.end(), uint8_t{0x0A}), 0);
            break;
        case SimFaultKind::Nak:
        case SimFaultKind::EmptyReply:
            break;  // finger replies only: the finger tests cover them
        }
        // One reply only.
        EXPECT_EQ(Send(request), clean);
    }
    EXPECT_EQ(line.GetStats().faultsApplied, 13u);
}

TEST_F(SimLineTest, FaultsCountAndTargetAnAddress) {
    SimReaderConfig cfg;
    cfg.address = 2;
    line.AddReader(cfg);
    line.InjectFault({SimFaultKind::Silence, 2, 0, 2});
    EXPECT_EQ(line.GetPendingFaultCount(), 2u);
    EXPECT_TRUE(Ask(1, KYR_CMD_SEND_STATUS_CRC));  // another address: untouched
    EXPECT_FALSE(Ask(2, KYR_CMD_SEND_STATUS_CRC));
    EXPECT_FALSE(Ask(2, KYR_CMD_SEND_STATUS_CRC));
    EXPECT_TRUE(Ask(2, KYR_CMD_SEND_STATUS_CRC));
    EXPECT_EQ(line.GetPendingFaultCount(), 0u);
    // A silent reader did not hear the frame.
    EXPECT_EQ(line.FindReader(2)->GetTotalCommandCount(), 1u);
    // A fault may wait for some clean replies first.
    line.InjectFault({SimFaultKind::Silence, 1, 0, 2, 2});
    EXPECT_TRUE(Ask(1, KYR_CMD_SEND_STATUS_CRC));  // not counted: another address
    EXPECT_TRUE(Ask(2, KYR_CMD_SEND_STATUS_CRC));
    EXPECT_TRUE(Ask(2, KYR_CMD_SEND_STATUS_CRC));
    EXPECT_FALSE(Ask(2, KYR_CMD_SEND_STATUS_CRC));
    EXPECT_TRUE(Ask(2, KYR_CMD_SEND_STATUS_CRC));
}

TEST_F(SimLineTest, LongFramesCarryTheirLengthInTwoBytes) {
    Bytes table(768);
    // Neighbouring bytes differ by 7, so a byte lost or doubled on the way would shift the pattern
    // and show.
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<uint8_t>(i * 7);
    const Bytes put = HostFrame(1, KYR_CMD_HERE_ARE_TIME_ZONES, table);
    // Bit 7 of the code marks a length of two bytes, low byte first. 768 is 0x0300, hence 00 and
    // then 03.
    EXPECT_EQ(put[3], 0x80 | KYR_CMD_HERE_ARE_TIME_ZONES);
    EXPECT_EQ(put[4], 0x00);
    EXPECT_EQ(put[5], 0x03);
    const auto ack = ParseReply(Send(put));
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->code, KYR_RESP_HERE_IS_STATUS);
    const auto get = Ask(1, KYR_CMD_SEND_TIME_ZONES);
    ASSERT_TRUE(get);
    // The reply is as long as the request was and is marked with bit 7 in the same way.
    EXPECT_EQ(get->code, 0x80 | KYR_RESP_HERE_ARE_TIME_ZONES);
    EXPECT_EQ(get->payload, table);
}

// The fixture's CRC reader stays on the line, so the form of the check belongs to each reader and
// not to the line.
TEST_F(SimLineTest, ChecksumReaderReadsAndAnswersChecksumFrames) {
    SimReaderConfig cfg;
    cfg.address = 9;
    cfg.fcs = KYR_CHECKSUM;
    line.AddReader(cfg);
    const Bytes out = Send(HostFrame(9, KYR_CMD_SEND_STATUS_CRC, {}, KYR_CHECKSUM));
    const auto r = ParseReply(out, 0, KYR_CHECKSUM);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, KYR_RESP_HERE_IS_STATUS);
    // A CRC frame to it fails its check.
    EXPECT_TRUE(Send(HostFrame(9, KYR_CMD_SEND_STATUS_CRC)).empty());
}

TEST_F(SimLineTest, SecondFrameBeforeTheReplyIsAnOverlap) {
    Bytes two = HostFrame(1, KYR_CMD_SEND_STATUS_CRC);
    const Bytes second = HostFrame(1, KYR_CMD_SEND_STATUS_CRC);
    two.insert(two.end(), second.begin(), second.end());
    // Both frames arrive in one input, so the second comes while the reply to the first is still
    // due.
    Send(two);
    EXPECT_EQ(line.GetStats().overlaps, 1u);
    Send(second);
    Send(second);
    // The two single sends were separate calls, each with its reply finished before the next
    // frame, so the count stays at 1.
    EXPECT_EQ(line.GetStats().overlaps, 1u);
}

TEST_F(SimLineTest, SpecialCommandLogsAndDatalogReadsNextAndPrevious) {
    auto special = [](uint8_t second) {
        Bytes p{0x44, 1, second, 0, 12, 15, 6, 11, 7, 0, 0, 0, 0x12, 0x34, 0xFF, 0, 0, 0, 0};
        CKyrFCS fcs;
        fcs.Update(p.data(), static_cast<uint32_t>(p.size()));
        p.push_back(fcs.LoByte());
        p.push_back(fcs.HiByte());
        return p;
    };
    for (uint8_t s : {uint8_t{10}, uint8_t{20}, uint8_t{30}}) {
        const auto ack = Ask(1, KYR_CMD_SPECIAL_COMMAND, special(s));
        ASSERT_TRUE(ack);
        EXPECT_EQ(ack->code, KYR_RESP_HERE_IS_STATUS);
    }
    EXPECT_EQ(reader->GetUnreadDatalogCount(), 3u);
    EXPECT_EQ(reader->GetStatusBytes()[1] & 0x10, 0x10);  // dlog_rdy

    auto next = [&] { return Ask(1, KYR_CMD_SEND_DATALOG); };
    auto prev = [&] { return Ask(1, KYR_CMD_SEND_PREV_DATALOG); };
    auto secondOf = [](const std::optional<Reply>& r) { return r ? r->payload.at(1) : uint8_t{0xEE}; };
    // Before any read the previous record is "buffer empty".
    EXPECT_EQ(prev()->payload.at(7), 0);
    EXPECT_EQ(secondOf(next()), 10);
    EXPECT_EQ(secondOf(next()), 20);
    // By default the previous record is the one last sent, and the pointer stays.
    ASSERT_EQ(reader->GetPrevDatalogMode(), SimPrevDatalog::Keeps);
    EXPECT_EQ(secondOf(prev()), 20);
    EXPECT_EQ(secondOf(prev()), 20);
    EXPECT_EQ(secondOf(next()), 30);
    // A reader that rewinds moves the pointer back one record per command.
    reader->SetPrevDatalogMode(SimPrevDatalog::Rewinds);
    EXPECT_EQ(secondOf(prev()), 30);
    EXPECT_EQ(secondOf(prev()), 20);
    EXPECT_EQ(reader->GetUnreadDatalogCount(), 2u);
    EXPECT_EQ(secondOf(next()), 20);
    EXPECT_EQ(secondOf(next()), 30);
    EXPECT_EQ(reader->GetStatusBytes()[1] & 0x10, 0);
    const auto empty = next();
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->code, KYR_RESP_HERE_IS_NEXT_DATALOG);
    ASSERT_EQ(empty->payload.size(), 18u);
    EXPECT_EQ(empty->payload[7], 0);  // buffer empty
    EXPECT_EQ(empty->payload[0], 1);  // the reader's address
}

TEST_F(SimLineTest, SetupWithAnotherAddressMovesTheReader) {
    auto setup = Ask(1, KYR_CMD_SEND_SETUP);
    ASSERT_TRUE(setup);
    ASSERT_EQ(setup->payload.size(), 128u);
    EXPECT_EQ(setup->payload[80], 1);  // the factory setup carries the address
    // The rest of the setup is sent back unchanged, so byte 80 alone causes the move.
    Bytes moved = setup->payload;
    moved[80] = 7;
    ASSERT_EQ(Ask(1, KYR_CMD_HERE_IS_SETUP, moved)->code, KYR_RESP_HERE_IS_STATUS);
    EXPECT_EQ(line.FindReader(1), nullptr);
    // It is the same object under a new address, so the fixture's pointer stays usable after the
    // move.
    EXPECT_EQ(line.FindReader(7), reader);
    EXPECT_EQ(reader->GetAddress(), 7);
    EXPECT_FALSE(Ask(1, KYR_CMD_SEND_STATUS_CRC));
    EXPECT_TRUE(Ask(7, KYR_CMD_SEND_STATUS_CRC));
    // An address another reader holds, or the broadcast address, is refused.
    SimReaderConfig cfg;
    cfg.address = 8;
    line.AddReader(cfg);
    for (uint8_t to : {uint8_t{8}, uint8_t{170}}) {
        moved[80] = to;
        // Sent to address 7, where the reader now sits. Address 8 is occupied by the reader just
        // added and 170 is the broadcast address.
        EXPECT_EQ(Ask(7, KYR_CMD_HERE_IS_SETUP, moved)->code, KYR_RESP_UNABLE_TO_COMPLETE);
    }
    // A refused setup must leave the reader where it was.
    EXPECT_EQ(reader->GetAddress(), 7);
}

TEST_F(SimLineTest, DataBanksAreSlicesOfTheUserDatabase) {
    // A 16-byte record with the number at offsets 3 and 4, high byte first. Offset 5 gets a value
    // derived from it: for 300 the number is 01 2C, and 900 cut to a byte is 84 in hex.
    auto user = [](uint32_t n) {
        Bytes u(16, 0);
        u[3] = static_cast<uint8_t>(n >> 8);
        u[4] = static_cast<uint8_t>(n);
        u[5] = static_cast<uint8_t>(n * 3);
        return u;
    };
    // A bank of 4096 bytes holds 256 records of 16, so 300 users fill the first bank and put 44
    // into the second.
    for (uint32_t i = 1; i <= 300; ++i) {
        ASSERT_EQ(Ask(1, KYR_CMD_HERE_IS_USER_RECORD, user(i))->code, KYR_RESP_HERE_IS_STATUS);
    }
    EXPECT_EQ(reader->GetUserCount(), 300u);
    // The bank number goes low byte first, so {1, 0} asks for bank 1.
    const auto bank0 = Ask(1, KYR_CMD_SEND_DATA_BANK, {0, 0});
    const auto bank1 = Ask(1, KYR_CMD_SEND_DATA_BANK, {1, 0});
    ASSERT_TRUE(bank0 && bank1);
    EXPECT_EQ(bank0->code, 0x80 | KYR_RESP_HERE_IS_DATA_BANK);
    ASSERT_EQ(bank0->payload.size(), 4096u);
    EXPECT_EQ(Bytes(bank0->payload.begin(), bank0->payload.begin() + 16), user(1));
    // The second bank goes on exactly where the first stopped, at user 257.
    EXPECT_EQ(Bytes(bank1->payload.begin(), bank1->payload.begin() + 16), user(257));
    EXPECT_EQ(bank1->payload[44 * 16], 0xFF);  // 44 users in the second bank

    // Writing the banks back into an empty reader rebuilds the same database.
    SimReaderConfig cfg;
    cfg.address = 3;
    SimHandReader& copy = line.AddReader(cfg);
    for (uint8_t b : {uint8_t{0}, uint8_t{1}}) {
        ASSERT_EQ(Ask(3, KYR_CMD_HERE_IS_BANK_NUMBER, {b, 0})->code, KYR_RESP_HERE_IS_STATUS);
        // The bank number sent just before decides where this data goes, so the two commands must
        // stay in this order.
        ASSERT_EQ(Ask(3, KYR_CMD_HERE_IS_DATA_BANK, (b == 0 ? bank0 : bank1)->payload)->code,
                  KYR_RESP_HERE_IS_STATUS);
    }
    // Also shows that the FF filler behind the last user is not taken in as further users.
    EXPECT_EQ(copy.GetUsers(), reader->GetUsers());
}

TEST_F(SimLineTest, UserRecordsAndTheirFields) {
    // The extended record is the 16-byte basic record with 61 more bytes behind it. Offsets
    // written as 16 + n count from the start of that second part.
    Bytes ext(77, 0);
    ext[4] = 0x42;
    ext[16 + 14] = 'A';  // a name byte
    ASSERT_EQ(Ask(1, KYR_CMD_HERE_IS_EXT_USER_RECORD, ext)->code, KYR_RESP_HERE_IS_STATUS);
    const Bytes id{0, 0, 0, 0, 0x42};
    Bytes udf = id;
    // The identifier's five bytes come first, then 24 data bytes from A0 to B7, which makes 29.
    for (uint8_t i = 0; i < 24; ++i) udf.push_back(static_cast<uint8_t>(0xA0 + i));
    ASSERT_EQ(Ask(1, KYR_CMD_SET_USER_DATA, udf)->code, KYR_RESP_HERE_IS_STATUS);
    const auto got = Ask(1, KYR_CMD_SEND_EXT_USER_RECORD, id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->code, KYR_RESP_HERE_IS_EXT_USER_RECORD);
    ASSERT_EQ(got->payload.size(), 77u);
    // Setting the user data afterwards must not wipe the name stored with the record.
    EXPECT_EQ(got->payload[16 + 14], 'A');
    // The 24 data bytes sit at 30 to 53 of the second part, without the identifier that led the
    // command.
    EXPECT_EQ(Bytes(got->payload.begin() + 16 + 30, got->payload.begin() + 16 + 54),
              Bytes(udf.begin() + 5, udf.end()));
    const auto basic = Ask(1, KYR_CMD_SEND_USER_RECORD, id);
    ASSERT_TRUE(basic);
    EXPECT_EQ(basic->code, KYR_RESP_HERE_IS_USER_RECORD);
    // The basic record is just the first 16 bytes of the extended one, so the two commands look at
    // one stored user.
    EXPECT_EQ(basic->payload, Bytes(ext.begin(), ext.begin() + 16));
    // Enrolment and removal are logged.
    ASSERT_EQ(Ask(1, KYR_CMD_REMOVE_USER_RECORD, id)->code, KYR_RESP_HERE_IS_STATUS);
    const auto log = reader->GetDatalog();
    // Only the enrolment and the removal are there: setting the user data in between adds no
    // entry.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0][7], 1);  // user enrolled
    EXPECT_EQ(log[1][7], 8);  // user removed
    // The identifier takes up offsets 8 to 12 of an entry, so its last byte is at 12.
    EXPECT_EQ(log[1][12], 0x42);
}

}  // namespace

namespace {

// Reply layouts written out by hand from the layout tables, so that the
// simulator and the host's decoders cannot share a mistake.
TEST(SimReplyLayouts, SmallRepliesByteForByte) {
    SimLine line;
    SimReaderConfig cfg;
    cfg.address = 5;
    // These values are picked so that their bytes differ, which makes a swapped byte order visible
    // in the replies.
    cfg.userCapacity = 0x0200;
    cfg.datalogCapacity = 0x1388;
    cfg.serialNumber = 0x01020304;
    cfg.oemCode = 0x1234;
    SimHandReader& reader = line.AddReader(cfg);
    reader.SetCalibration(16, -2, 5);
    // A missing reply turns into a blank one, so the code comparison that follows reports it and
    // no empty optional is read.
    auto ask = [&](uint8_t code, const Bytes& payload = {}) {
        auto r = ParseReply(line.Process(HostFrame(5, code, payload)));
        return r ? *r : Reply{};
    };

    Reply r = ask(KYR_CMD_SEND_CALIBRATION_DATA);
    EXPECT_EQ(r.code, KYR_RESP_HERE_IS_CALIBRATION_DATA);
    // Three signed 16-bit values, low byte first: 16 is 10 00, -2 is FE FF in two's complement,
    // and 5 is 05 00.
    EXPECT_EQ(r.payload, (Bytes{0x10, 0x00, 0xFE, 0xFF, 0x05, 0x00}));

    r = ask(KYR_CMD_SEND_OEM_CODE);
    EXPECT_EQ(r.code, KYR_RESP_HERE_IS_OEM_CODE);
    EXPECT_EQ(r.payload, (Bytes{0x34, 0x12}));

    // A user, verified against a hand that differs by 10 in byte 3: score 11.
    Bytes user{0x00, 0x00, 0x00, 0x12, 0x34, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0x00, 0x00};
    ASSERT_EQ(ask(KYR_CMD_HERE_IS_USER_RECORD, user).code, KYR_RESP_HERE_IS_STATUS);
    // Must come before the verify command, which compares the stored template with the hand
    // presented here. Byte 3 is 14 against the stored 4.
    reader.PresentHand({1, 2, 3, 14, 5, 6, 7, 8, 9});
    ASSERT_EQ(ask(KYR_CMD_VERIFY_USER_INTERNAL, {0x00, 0x00, 0x00, 0x12, 0x34}).code, KYR_RESP_HERE_IS_STATUS);
    r = ask(KYR_CMD_SEND_RESULTS);
    EXPECT_EQ(r.code, KYR_RESP_HERE_ARE_RESULTS);
    // The identifier goes in front and the score behind it, low byte first: 11 is 0B 00.
    EXPECT_EQ(r.payload, (Bytes{0x00, 0x00, 0x00, 0x12, 0x34, 0x0B, 0x00}));
    r = ask(KYR_CMD_SEND_TEMPLATE);
    EXPECT_EQ(r.code, KYR_RESP_HERE_IS_TEMPLATE_VECTOR);
    // Here the score comes first, followed by the nine bytes of the hand presented and not of the
    // stored user, as the 14 shows.
    EXPECT_EQ(r.payload, (Bytes{0x0B, 0x00, 1, 2, 3, 14, 5, 6, 7, 8, 9}));

    reader.SetClock({5, 4, 3, 2, 1, 9});
    r = ask(KYR_CMD_SEND_TIME);
    EXPECT_EQ(r.code, KYR_RESP_HERE_IS_TIME);
    ASSERT_EQ(r.payload.size(), 6u);
    // The seconds are left out because the clock may have ticked since it was set.
    EXPECT_EQ(Bytes(r.payload.begin() + 1, r.payload.end()), (Bytes{4, 3, 2, 1, 9}));

    r = ask(KYR_CMD_SEND_READER_INFO);
    EXPECT_EQ(r.code, KYR_RESP_HERE_IS_READER_INFO);
    ASSERT_EQ(r.payload.size(), 102u);
    // The serial number is low byte first here, while the finger reader sends its own high byte
    // first.
    EXPECT_EQ(Bytes(r.payload.begin() + 39, r.payload.begin() + 44), (Bytes{0x04, 0x03, 0x02, 0x01, 0x00}));
    // Starts with the two capacities, low byte first: 0x0200 as 00 02 and 0x1388 as 88 13.
    EXPECT_EQ(Bytes(r.payload.begin() + 44, r.payload.begin() + 52), (Bytes{0x00, 0x02, 0x88, 0x13, 0x01, 0x00, 0x02, 0x00}));
    EXPECT_EQ(std::string(r.payload.begin() + 52, r.payload.begin() + 60), "HKS.0212");

    // The datalog entry of the enrolment: address, time, format 1, the identifier.
    ASSERT_EQ(ask(KYR_CMD_SEND_DATALOG).code, KYR_RESP_HERE_IS_NEXT_DATALOG);
    const auto log = reader.GetDatalog();
    // Reading an entry does not take it out of the log, so the enrolment is still at index 0 after
    // the command above.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log[0][0], 5);
    EXPECT_EQ(log[0][7], 1);
    EXPECT_EQ(Bytes(log[0].begin() + 8, log[0].begin() + 13), (Bytes{0x00, 0x00, 0x00, 0x12, 0x34}));
}

}  // namespace
