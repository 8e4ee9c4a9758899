// Finger readers on the simulated line: finger frames in, reply bytes out, no
// host library; hand and finger readers sharing one line.
#include <gtest/gtest.h>

#include <algorithm>

#include "rdraccess/protocol_codes.h"
#include "rdraccess/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_test_util.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;
using namespace SimTest;

namespace {

// Command codes and NAK reasons as the finger readers' table has them.
constexpr uint8_t kStatus = 0x30, kStatusClear = 0x31, kGetNextUser = 0x33, kIdle = 0x39, kResume = 0x3A,
                  kInfo = 0x3B, kGetTime = 0x3C, kSetTime = 0x3D, kBeep = 0x40, kLed = 0x41, kTestMsg = 0x7E;

// Gives each test its own line with one finger reader at address 1. GoogleTest builds a new
// fixture object for every test, so status bits, counters, clock and pending faults never carry
// over, and tests that expect the cold-boot status depend on that.
class SimFingerLineTest : public ::testing::Test {
protected:
    void SetUp() override {
        SimFingerReaderConfig cfg;
        // Address 1 is also the default in Ask and the address in the hand-built frames below, so
        // a change here has to be made in all of them.
        cfg.address = 1;
        reader = &line.AddFingerReader(cfg);
    }
    // Sends one single-fragment command through the whole line and decodes what comes back. The
    // result is empty when the line stays silent or its bytes hold no valid finger reply, so
    // callers assert on it before reading a field.
    std::optional<FingerReply> Ask(uint8_t code, const Bytes& payload = {}, uint8_t addr = 1) {
        return ParseFingerReply(line.Process(FingerHostFrame(addr, code, payload)));
    }

    SimLine line;
    // Points into the line, which owns the reader, so it is good only as long as the fixture's
    // line exists.
    SimFingerReader* reader = nullptr;
};

// Spells the request out by hand and compares it with FingerHostFrame first. The other tests build
// their requests with that helper, so an error shared by the helper and the simulator would show
// up here.
TEST_F(SimFingerLineTest, StatusRequestOfKnownBytesGetsAStatusReply) {
    // The status request to address 1: header, then 0001 30 F349 in hex, FF.
    Bytes request{0xFF, 0x0C, 0x0A, 0x3E, 0x01, 0x31, 0x31};
    const Bytes chars = Ascii("000130F349");
    request.insert(request.end(), chars.begin(), chars.end());
    request.push_back(0xFF);
    // Seven header bytes, ten characters (four of length, two of code, four of CRC) and the
    // closing FF make 18.
    ASSERT_EQ(request.size(), 18u);
    ASSERT_EQ(FingerHostFrame(1, kStatus), request);

    const Bytes out = line.Process(request);
    const auto r = ParseFingerReply(out);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->skipped, 0u);
    EXPECT_EQ(r->end, out.size());  // no trailer after the check
    EXPECT_EQ(r->total, 1);
    EXPECT_EQ(r->frag, 1);
    EXPECT_EQ(r->code, kStatus);
    // A fresh reader: cold boot, and an empty user database.
    EXPECT_EQ(r->payload, (Bytes{SimFingerReader::kColdBoot | SimFingerReader::kDatabaseEmpty, 0, 0}));
    // 0D 0A 3E FF 31 31, length 0004, code 30, three payload bytes, CRC.
    EXPECT_EQ(out.size(), 6u + 4 + 2 + 6 + 4);
    // The status request is counted once under its own code, and the line counts one answered
    // frame for it.
    EXPECT_EQ(reader->GetCommandCount(kStatus), 1u);
    EXPECT_EQ(line.GetStats().answered, 1u);
}

// Checks the reply builder on its own, with no line or reader involved, against complete frames.
// In the first case length 0004 covers the code 30 and three payload bytes; 7D5A is the CRC and
// stays outside the length. In the NAK, 0003 covers 15, 33 and 04.
TEST(SimFingerReplyFrame, ReplyExamplesFrameToTheirKnownBytes) {
    struct Case {
        const char* what;
        SimFingerReply reply;
        const char* chars;  // after 0D 0A 3E FF 31 31
    };
    const Case cases[] = {
        {"status 01 00 00", {0x30, {0x01, 0x00, 0x00}}, "0004300100007D5A"},
        {"NAK of get-next-user, end of records", {0x15, {0x33, 0x04}}, "000315330404B6"},
    };
    for (const Case& c : cases) {
        Bytes expected{0x0D, 0x0A, 0x3E, 0xFF, 0x31, 0x31};
        const Bytes chars = Ascii(c.chars);
        expected.insert(expected.end(), chars.begin(), chars.end());
        EXPECT_EQ(BuildFingerReplyFrame(c.reply, KYR_CRC), expected) << c.what;
    }
    // A later fragment carries no code: its length counts the payload alone.
    const auto later = ParseFingerReply(BuildFingerReplyFrame({0, {0xAB}, 3, 2}, KYR_CRC));
    // Fragment 2 of 3 parses by itself: the parser hands back one fragment with its position and
    // does not wait for the others.
    ASSERT_TRUE(later);
    EXPECT_EQ(later->total, 3);
    EXPECT_EQ(later->frag, 2);
    EXPECT_EQ(later->payload, Bytes{0xAB});
}

// The check form is a setting of the reader. With KYR_CHECKSUM the check takes two hex characters
// instead of four, so the same status request ends in 18 and is two bytes shorter than its CRC
// form.
TEST(SimFingerChecksum, ChecksumReaderTakesAndAnswersTheChecksumForm) {
    SimLine line;
    SimFingerReaderConfig cfg;
    cfg.address = 1;
    cfg.fcs = KYR_CHECKSUM;
    line.AddFingerReader(cfg);
    Bytes request{0xFF, 0x0C, 0x0A, 0x3E, 0x01, 0x31, 0x31};
    const Bytes chars = Ascii("00013018");
    request.insert(request.end(), chars.begin(), chars.end());
    request.push_back(0xFF);
    ASSERT_EQ(FingerHostFrame(1, kStatus, {}, KYR_CHECKSUM), request);
    const auto r = ParseFingerReply(line.Process(request), 0, KYR_CHECKSUM);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, kStatus);
    // The CRC form is not this reader's: no reply.
    EXPECT_TRUE(line.Process(FingerHostFrame(1, kStatus)).empty());
    // The frame was addressed and shaped correctly, so it is counted as a failed check and not as
    // malformed.
    EXPECT_EQ(line.GetStats().badCheck, 1u);
}

// Each damaged frame is sent in one input with a good one behind it. The parser must drop the
// first, count it under the right heading and still find the start of the second; losing step
// would cost the good frame its reply.
TEST_F(SimFingerLineTest, DamagedHostFramesGetNoReplyAndLeaveTheParserInStep) {
    const Bytes good = FingerHostFrame(1, kStatus);
    struct Case {
        const char* what;
        Bytes frame;
        // A pointer to the counter that the damage should raise, so that one loop can check a
        // different statistic for each case.
        uint64_t SimLineStats::*counter;
    };
    Bytes badCheck = good;
    // Changes the last CRC character, which sits just before the closing FF. The replacement is
    // another hex digit, so the frame stays well formed and fails on the CRC alone.
    badCheck[good.size() - 2] = badCheck[good.size() - 2] == '0' ? '1' : '0';
    // Seconds of 0x0A guarantee at least one letter A among the characters. The replacement starts
    // at index 7, behind the binary header, so only hex characters are touched.
    Bytes lowerCase = FingerHostFrame(1, kSetTime, {0x0A, 0, 0, 1, 1, 24});
    std::replace(lowerCase.begin() + 7, lowerCase.end(), uint8_t{'A'}, uint8_t{'a'});
    Bytes notHex = good;
    // Index 9 is the third of the four length characters, which occupy 7 to 10.
    notHex[9] = 'G';
    Bytes zeroLength = good;
    // A first fragment always carries a code, so its length is at least 1 and 0000 cannot be
    // right.
    std::fill(zeroLength.begin() + 7, zeroLength.begin() + 11, uint8_t{'0'});
    const Case cases[] = {
        {"bad CRC", badCheck, &SimLineStats::badCheck},
        {"lower-case hex", lowerCase, &SimLineStats::malformed},
        {"character that is no hex digit", notHex, &SimLineStats::malformed},
        {"first fragment of length 0", zeroLength, &SimLineStats::truncated},
    };
    for (const Case& c : cases) {
        // The counters run on through all cases, so each case compares with the value just before
        // it.
        const uint64_t before = line.GetStats().*c.counter;
        // The damaged frame, then a good one in the same input.
        Bytes input = c.frame;
        input.insert(input.end(), good.begin(), good.end());
        const Bytes out = line.Process(input);
        EXPECT_EQ(line.GetStats().*c.counter, before + 1) << c.what;
        const auto r = ParseFingerReply(out);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->end, out.size()) << c.what;  // one reply: the good frame's
    }
}

// Puts a hand reader at 1 and a finger reader at 2. Both kinds share one address space, but lookup
// and frame handling go by kind as well as by address.
TEST(SimMixedLine, EachReaderAnswersOnlyItsOwnFrameKindAtItsAddress) {
    SimLine line;
    SimReaderConfig hand;
    hand.address = 1;
    SimHandReader& h = line.AddReader(hand);
    SimFingerReaderConfig finger;
    finger.address = 2;
    SimFingerReader& f = line.AddFingerReader(finger);
    EXPECT_EQ(line.GetReaderCount(), 2u);
    EXPECT_EQ(line.FindReader(2), nullptr);
    EXPECT_EQ(line.FindFingerReader(1), nullptr);
    EXPECT_EQ(line.FindFingerReader(2), &f);

    // Frames of the wrong kind at an address are nobody's.
    EXPECT_TRUE(line.Process(FingerHostFrame(1, kStatus)).empty());
    EXPECT_TRUE(line.Process(HostFrame(2, KYR_CMD_SEND_STATUS_CRC)).empty());
    EXPECT_EQ(line.GetStats().notForUs, 2u);

    // Both kinds in one input, a stray 0x0C before the hand frame: two replies in order.
    Bytes input = FingerHostFrame(2, kStatus);
    input.push_back(0x0C);
    const Bytes handFrame = HostFrame(1, KYR_CMD_SEND_STATUS_CRC);
    input.insert(input.end(), handFrame.begin(), handFrame.end());
    const Bytes out = line.Process(input);
    const auto fr = ParseFingerReply(out);
    ASSERT_TRUE(fr);
    EXPECT_EQ(fr->code, kStatus);
    // Parsing goes on from where the finger reply ended, which also proves that the hand reply
    // came second.
    const auto hr = ParseReply(out, fr->end);
    ASSERT_TRUE(hr);
    EXPECT_EQ(hr->code, KYR_RESP_HERE_IS_STATUS);
    // The counts are 1 although each address was sent two frames: the one of the wrong kind never
    // reached a reader as a command.
    EXPECT_EQ(h.GetTotalCommandCount(), 1u);
    EXPECT_EQ(f.GetTotalCommandCount(), 1u);

    // Addresses: a finger reader sits at 0 to 32, and one reader per address.
    SimFingerReaderConfig high;
    high.address = 33;
    EXPECT_THROW(line.AddFingerReader(high), std::invalid_argument);
    SimFingerReaderConfig taken;
    // Address 1 belongs to the hand reader and, below, address 2 to the finger reader, so the
    // clash is refused in both directions, across kinds.
    taken.address = 1;
    EXPECT_THROW(line.AddFingerReader(taken), std::invalid_argument);
    hand.address = 2;
    EXPECT_THROW(line.AddReader(hand), std::invalid_argument);
}

// A refused command is answered with code 0x15 and two payload bytes, the refused code and the
// reason. It must leave beep, LED and clock as they were, and the reader remembers the pair as its
// last NAK.
TEST_F(SimFingerLineTest, RefusedCommandsAreNakedWithTheirReason) {
    struct Case {
        const char* what;
        uint8_t code;
        Bytes payload;
        uint8_t reason;
    };
    const Case cases[] = {
        {"status-clear code past duress", kStatusClear, {4}, 1},
        {"status clear without a code", kStatusClear, {}, 1},
        {"status with a payload", kStatus, {0}, 2},
        {"resume while not idle", kResume, {}, 13},
        {"hour 24", kSetTime, {0, 0, 24, 1, 1, 24}, 14},
        {"31 February", kSetTime, {0, 0, 12, 31, 2, 24}, 14},
        {"short time", kSetTime, {0, 0, 12}, 14},
        {"beep duration 8", kBeep, {8, 1}, 15},
        {"16 beeps", kBeep, {1, 16}, 15},
        {"LED operation 4", kLed, {4, 0, 0}, 16},
        {"LED of two bytes", kLed, {1, 0}, 16},
        {"code 63, not defined", 63, {}, 17},
    };
    const auto clockBefore = reader->GetClock();
    for (const Case& c : cases) {
        const auto r = Ask(c.code, c.payload);
        ASSERT_TRUE(r) << c.what;
        EXPECT_EQ(r->code, 0x15) << c.what;
        EXPECT_EQ(r->payload, (Bytes{c.code, c.reason})) << c.what;
        EXPECT_EQ(reader->GetLastNak(), (std::array<uint8_t, 2>{c.code, c.reason})) << c.what;
    }
    EXPECT_FALSE(reader->GetLastBeep());
    EXPECT_FALSE(reader->GetLastLed());
    EXPECT_EQ(reader->GetClock()[5], clockBefore[5]);  // the clock was not set
    // Has to be read before the two fragment requests below, since those are refused as well.
    EXPECT_EQ(line.GetStats().naks, std::size(cases));

    // A single-frame command sent as fragment 1 of 2, and a later fragment
    // when no exchange is in progress.
    const auto split = ParseFingerReply(line.Process(FingerHostFrame(1, kBeep, {1, 1}, KYR_CRC, 2, 1)));
    ASSERT_TRUE(split);
    EXPECT_EQ(split->payload, (Bytes{kBeep, 2}));
    // A later fragment has no code of its own, so the NAK names code 0.
    const auto stray = ParseFingerReply(line.Process(FingerHostFrame(1, 0, {}, KYR_CRC, 0, 2)));
    ASSERT_TRUE(stray);
    EXPECT_EQ(stray->payload, (Bytes{0, 17}));
}

TEST_F(SimFingerLineTest, StatusClearCodesTakeDownTheirOwnBit) {
    constexpr uint8_t all = SimFingerReader::kColdBoot | SimFingerReader::kUserModified |
                            SimFingerReader::kTamper | SimFingerReader::kDuress;
    const uint8_t bitOfCode[] = {SimFingerReader::kColdBoot, SimFingerReader::kUserModified,
                                 SimFingerReader::kTamper, SimFingerReader::kDuress};
    for (uint8_t code = 0; code < 4; ++code) {
        // Raised again on every pass, because the pass before took one of the four bits down.
        reader->RaiseStatus(all);
        const auto r = Ask(kStatusClear, {code});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code, kStatusClear);
        ASSERT_EQ(r->payload.size(), 3u);
        // The mask leaves out bits that no clear code here touches, such as the empty-database bit
        // of a reader without users. Code 2, for example, must leave cold boot, user modified and
        // duress up and only tamper down.
        EXPECT_EQ(r->payload[0] & all, all & ~bitOfCode[code]) << int(code);
    }
}

TEST_F(SimFingerLineTest, ControlsIdleModeAndTestMessageKeepState) {
    auto r = Ask(kBeep, {3, 2});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, kBeep);
    EXPECT_EQ(reader->GetLastBeep(), (std::array<uint8_t, 2>{3, 2}));
    r = Ask(kLed, {3, 5, 10});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, kLed);
    EXPECT_EQ(reader->GetLastLed(), (std::array<uint8_t, 3>{3, 5, 10}));

    // Idle for 300 seconds (01 2C, high byte first); the status shows it.
    r = Ask(kIdle, {0x01, 0x2C});
    ASSERT_TRUE(r);
    EXPECT_TRUE(reader->IsIdle());
    EXPECT_EQ(reader->GetIdleSeconds(), 300);
    EXPECT_TRUE(r->payload[0] & SimFingerReader::kHostLocked);
    // Resume is accepted only because the reader is idle at this point; otherwise it is refused
    // with reason 13.
    r = Ask(kResume);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, kResume);
    EXPECT_FALSE(reader->IsIdle());
    EXPECT_FALSE(r->payload[0] & SimFingerReader::kHostLocked);

    // The message is made of values that also occur in framing, and 0x15 is the NAK code. Payload
    // travels as hex characters, so none of them can be taken for a frame start or end.
    const Bytes message{0x00, 0x15, 0xFF, 0x0D, 0x0A, 0x3E};
    r = Ask(kTestMsg, message);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, kTestMsg);
    EXPECT_EQ(r->payload, message);
    EXPECT_EQ(reader->GetLastTestMessage(), message);
}

TEST_F(SimFingerLineTest, ReaderInformationCarriesItsFieldsHighByteFirst) {
    reader->SetPromDate("00.20 OLDER FIRMWARE XX");
    const auto r = Ask(kInfo);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, kInfo);
    // An assertion that stops the test, since the fixed offsets below would otherwise read past a
    // shorter payload.
    ASSERT_EQ(r->payload.size(), 256u);
    const Bytes& p = r->payload;
    EXPECT_EQ((Bytes{p[0], p[1]}), (Bytes{0x01, 0x00}));  // 256
    // The firmware text at 4, cut to 20 characters and zero-terminated.
    EXPECT_EQ(std::string(p.begin() + 4, p.begin() + 24), "00.20 OLDER FIRMWARE");
    EXPECT_EQ(p[24], 0);
    // Reads up to the zero byte that ends the text, so this also relies on the field being
    // terminated.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&p[25])), "SIMULATED FINGER");
    // Serial number 200001 = 00 03 0D 41; capacity 3000 = 0B B8; no users.
    EXPECT_EQ((Bytes{p[46], p[47], p[48], p[49]}), (Bytes{0x00, 0x03, 0x0D, 0x41}));
    EXPECT_EQ((Bytes{p[50], p[51], p[52], p[53]}), (Bytes{0x0B, 0xB8, 0x00, 0x00}));
    EXPECT_EQ((Bytes(p.begin() + 80, p.begin() + 86)), (Bytes{0x02, 0x00, 0x5E, 0x10, 0x00, 0x01}));
    EXPECT_TRUE(std::all_of(p.begin() + 113, p.end(), [](uint8_t b) { return b == 0; }));
}

TEST_F(SimFingerLineTest, ClockRunsFromTheTimeSet) {
    // 12:34:56 on 29 February 2024.
    const Bytes set{56, 34, 12, 29, 2, 24};
    auto r = Ask(kSetTime, set);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, kSetTime);
    r = Ask(kGetTime);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->code, kGetTime);
    ASSERT_EQ(r->payload.size(), 6u);
    EXPECT_EQ(Bytes(r->payload.begin() + 1, r->payload.end()), Bytes(set.begin() + 1, set.end()));
    // Only a lower bound for the seconds, because the clock keeps running between the two
    // commands. The other five fields must match exactly.
    EXPECT_GE(r->payload[0], 56);
}

// Injects each fault for one reply, compares that reply with an undamaged one, then asks again to
// see that the fault is used up. The comparison works because a status request does not clear the
// status bits: the same request keeps giving the same bytes.
TEST_F(SimFingerLineTest, FaultsAlterTheNextFingerReplies) {
    const Bytes request = FingerHostFrame(1, kStatus);
    const Bytes clean = line.Process(request);
    ASSERT_TRUE(ParseFingerReply(clean));
    struct Case {
        SimFaultKind kind;
        uint32_t value;
    };
    for (const Case c : {Case{SimFaultKind::Noise, 40}, Case{SimFaultKind::BadCheck, 0},
                         Case{SimFaultKind::Silence, 0}, Case{SimFaultKind::CutReply, 1},
                         Case{SimFaultKind::WrongCode, 0x36}, Case{SimFaultKind::SlowReply, 10},
                         Case{SimFaultKind::Garbage, 25}, Case{SimFaultKind::AlterByte, 2},
                         Case{SimFaultKind::Nak, 12}, Case{SimFaultKind::Trickle, 5},
                         Case{SimFaultKind::LateReply, 50}, Case{SimFaultKind::CloseMidReply, 4},
                         Case{SimFaultKind::AdaptorRestart, 0}, Case{SimFaultKind::DeviceGone, 100},
                         Case{SimFaultKind::EmptyReply, 0}}) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        line.InjectFault({c.kind, 1, c.value, -1});
        const Bytes out = line.Process(request);
        const auto r = ParseFingerReply(out);
        switch (c.kind) {
        case SimFaultKind::Noise:
            ASSERT_TRUE(r);
            EXPECT_EQ(r->skipped, 40u);
            break;
        case SimFaultKind::BadCheck:
            EXPECT_EQ(out.size(), clean.size());
            // The length is unchanged but nothing parses, so the damage lies in the content and
            // the parser rejects it by the check.
            EXPECT_FALSE(r);
            break;
        case SimFaultKind::Silence:
            EXPECT_TRUE(out.empty());
            break;
        case SimFaultKind::CutReply:
            // Header, length and code, then one payload byte: 12 + 2 characters.
            EXPECT_EQ(out, Bytes(clean.begin(), clean.begin() + 14));
            break;
        case SimFaultKind::WrongCode:
            ASSERT_TRUE(r);
            // The reply still parses, so its check was made to fit the altered code. The host sees
            // a valid frame that answers something else.
            EXPECT_EQ(r->code, 0x36);
            break;
        case SimFaultKind::SlowReply:
        case SimFaultKind::Trickle:
        case SimFaultKind::LateReply:
        case SimFaultKind::CloseMidReply:
        case SimFaultKind::AdaptorRestart:
        case SimFaultKind::DeviceGone:
            // These kinds concern timing or the connection, so a shared helper judges them by kind
            // from the output and the clean reply.
            ExpectLineFault(c.kind, out, clean);
            break;
        case SimFaultKind::Garbage:
            EXPECT_EQ(out.size(), 25u);
            // A reply starts with 0D, so garbage without that byte can never look like the
            // beginning of one.
            EXPECT_EQ(std::count(out.begin(), out.end(), uint8_t{0x0D}), 0);
            break;
        case SimFaultKind::AlterByte:
            ASSERT_TRUE(r);
            // The value 2 is the index of the payload byte; in the clean reply that byte is 0.
            EXPECT_EQ(r->payload[2], 0xFF);
            break;
        case SimFaultKind::Nak:
            ASSERT_TRUE(r);
            EXPECT_EQ(r->code, 0x15);
            EXPECT_EQ(r->payload, (Bytes{kStatus, 12}));
            break;
        case SimFaultKind::EmptyReply:
            ASSERT_TRUE(r);
            EXPECT_EQ(r->code, ParseFingerReply(clean)->code);
            EXPECT_TRUE(r->payload.empty());
            break;
        }
        EXPECT_EQ(line.Process(request), clean);  // one reply only
    }
    EXPECT_EQ(line.GetStats().faultsApplied, 15u);
}

// A NAK fault applies to finger replies only. The hand reader's answer passes unchanged and leaves
// the fault pending, and the finger reader's next answer uses it up.
TEST(SimMixedLine, NakFaultsWaitForAFingerReply) {
    SimLine line;
    SimReaderConfig hand;
    hand.address = 1;
    line.AddReader(hand);
    SimFingerReaderConfig finger;
    finger.address = 2;
    line.AddFingerReader(finger);
    line.InjectFault({SimFaultKind::Nak, 1, 7, -1});
    const auto h = ParseReply(line.Process(HostFrame(1, KYR_CMD_SEND_STATUS_CRC)));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->code, KYR_RESP_HERE_IS_STATUS);
    EXPECT_EQ(line.GetPendingFaultCount(), 1u);
    const auto f = ParseFingerReply(line.Process(FingerHostFrame(2, kGetNextUser)));
    ASSERT_TRUE(f);
    // The reason 7 is the value given to the fault, which shows that this NAK comes from the fault
    // and not from the reader's own handling of the command.
    EXPECT_EQ(f->payload, (Bytes{kGetNextUser, 7}));
    EXPECT_EQ(line.GetPendingFaultCount(), 0u);
}

}  // namespace

namespace {

// Feeds 200 rounds of junk, each followed by one good frame for each reader, and both must be
// answered. The line and its readers live through all rounds, so whatever earlier junk did to them
// is still in place; only the session is new each time.
TEST(SimMixedLine, ArbitraryBytesNeverTakeTheLineDown) {
    SimLine line;
    SimReaderConfig hand;
    hand.address = 1;
    line.AddReader(hand);
    SimFingerReaderConfig finger;
    finger.address = 2;
    line.AddFingerReader(finger);
    // Bytes drawn mostly from the framing alphabet of both kinds, so that
    // frame starts, hex digits and addresses of readers come up often.
    const uint8_t alphabet[] = {0xFF, 0x0A, 0x0C, 0x3E, 0x0D, 0x01, 0x02, 0x31, 0x30, '0', 'F', 'A', 0x00, 0x44};
    // A fixed seed makes every run produce the same bytes, so a failing round number can be
    // reproduced. The unsigned arithmetic wraps by definition.
    uint32_t seed = 12345;
    for (int round = 0; round < 200; ++round) {
        Bytes junk(300);
        for (auto& b : junk) {
            seed = seed * 1103515245u + 12345u;
            const uint32_t r = seed >> 16;
            // The two low bits choose the source: one value in four gives an arbitrary byte, the
            // other three pick from the alphabet with the bits above. '0' equals 0x30, so that
            // byte is in the list twice and comes up twice as often.
            b = (r & 3) == 0 ? static_cast<uint8_t>(r >> 2) : alphabet[(r >> 2) % std::size(alphabet)];
        }
        SimLine::Session session(line);
        // Replies to the junk are thrown away, since it may happen to contain a valid command.
        session.Feed(junk.data(), junk.size(), [](SimReplyPlan&&) {});
        // Without this call an unfinished frame at the end of the junk could swallow the start of
        // the good frames.
        session.Idle();  // the line falls silent: a partial frame is dropped
        Bytes good = FingerHostFrame(2, kStatus);
        const Bytes handFrame = HostFrame(1, KYR_CMD_SEND_STATUS_CRC);
        good.insert(good.end(), handFrame.begin(), handFrame.end());
        Bytes out;
        session.Feed(good.data(), good.size(),
                     [&](SimReplyPlan&& plan) { out.insert(out.end(), plan.bytes.begin(), plan.bytes.end()); });
        const auto fr = ParseFingerReply(out);
        ASSERT_TRUE(fr) << "round " << round;
        ASSERT_TRUE(ParseReply(out, fr->end)) << "round " << round;
    }
}

}  // namespace
