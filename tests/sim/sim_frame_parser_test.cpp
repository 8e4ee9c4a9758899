// The simulator's two host frame parsers on their own: hex bytes go in, the
// frames and counters that come out are compared with what the bytes hold.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sim/sim_frame_parser.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;

namespace {

using Bytes = std::vector<uint8_t>;

// "FF 0A 01" as bytes; "|" starts text that goes in as its characters
// (the ASCII hex of a finger frame), up to the next "|".
Bytes Hex(const std::string& text) {
    Bytes out;
    bool ascii = false;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '|') {
            ascii = !ascii;
        } else if (ascii) {
            if (text[i] != ' ') out.push_back(static_cast<uint8_t>(text[i]));
        } else if (text[i] != ' ') {
            out.push_back(static_cast<uint8_t>(std::strtoul(text.substr(i, 2).c_str(), nullptr, 16)));
            ++i;
        }
    }
    return out;
}

struct Seen {
    uint8_t address;
    uint8_t code;
    Bytes payload;
    bool operator==(const Seen&) const = default;
};

struct Counts {
    uint64_t frames, badCheck, truncated, malformed;
};

void ExpectCounts(const SimParserStats& s, const Counts& c) {
    EXPECT_EQ(s.frames, c.frames);
    EXPECT_EQ(s.badCheck, c.badCheck);
    EXPECT_EQ(s.truncated, c.truncated);
    EXPECT_EQ(s.malformed, c.malformed);
}

// Address 5 carries the checksum, every other one the CRC.
KYR_FCS_TYPE CheckOf(uint8_t address) { return address == 5 ? KYR_CHECKSUM : KYR_CRC; }

TEST(SimHandFrameParser, FramesAndCountersOfKnownBytes) {
    struct Case {
        const char* what;
        const char* hex;
        std::vector<Seen> frames;
        Counts counts;
    };
    const Case cases[] = {
        {"status request", "FF 0A 01 44 00 38 F6 FF", {{1, 0x44, {}}}, {1, 0, 0, 0}},
        {"long length form: bit 7 of the code removed", "FF 0A 01 E2 02 00 05 02 F0 08 FF",
         {{1, 0x62, {0x05, 0x02}}}, {1, 0, 0, 0}},
        {"a code with bit 7 of its own keeps it", "FF 0A 02 B0 01 00 01 43 92 FF", {{2, 0xB0, {0x01}}},
         {1, 0, 0, 0}},
        {"checksum at the address that carries it", "FF 0A 05 62 02 10 02 85 FF", {{5, 0x62, {0x10, 0x02}}},
         {1, 0, 0, 0}},
        {"noise before and between frames is skipped", "00 13 FF 77 FF 0A 01 44 00 38 F6 FF 55 FF 0A 01 44 00 38 F6",
         {{1, 0x44, {}}, {1, 0x44, {}}}, {2, 0, 0, 0}},
        {"bad check, then a good frame", "FF 0A 01 44 00 38 F7 FF FF 0A 01 44 00 38 F6 FF", {{1, 0x44, {}}},
         {1, 1, 0, 0}},
        {"a length no host can send resynchronises", "FF 0A 01 C4 FF FF FF 0A 01 44 00 38 F6 FF",
         {{1, 0x44, {}}}, {1, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimHandFrameParser parser(CheckOf);
        std::vector<Seen> seen;
        for (uint8_t b : Hex(c.hex)) {
            if (parser.Push(b) == SimPush::Frame) {
                seen.push_back({parser.Frame().address, parser.Frame().code, parser.Frame().payload});
            }
        }
        EXPECT_EQ(seen, c.frames);
        ExpectCounts(parser.Stats(), c.counts);
        EXPECT_FALSE(parser.InFrame());
    }
}

TEST(SimHandFrameParser, SilenceDropsAPartialFrameAndTheWireSizeCountsEveryByte) {
    SimHandFrameParser parser(CheckOf);
    for (uint8_t b : Hex("FF 0A 01 44")) parser.Push(b);
    EXPECT_TRUE(parser.InFrame());
    parser.Idle();
    parser.Idle();  // once only
    EXPECT_FALSE(parser.InFrame());
    ExpectCounts(parser.Stats(), {0, 0, 1, 0});
    const Bytes longFrame = Hex("FF 0A 01 E2 02 00 05 02 F0 08 FF");
    for (uint8_t b : longFrame) {
        if (parser.Push(b) == SimPush::Frame) {
            EXPECT_EQ(parser.Frame().WireBytes(), longFrame.size());
        }
    }
}

TEST(SimFingerFrameParser, FramesAndCountersOfKnownBytes) {
    struct Case {
        const char* what;
        const char* hex;
        std::vector<Seen> frames;
        Counts counts;
        int handStarts;
    };
    const Case cases[] = {
        {"status request", "FF 0C 0A 3E 02 31 31 |0001303DA9| FF", {{2, 48, {}}}, {1, 0, 0, 0}, 0},
        {"checksum at the address that carries it", "FF 0C 0A 3E 05 31 31 |0003400502FB| FF",
         {{5, 64, {0x05, 0x02}}}, {1, 0, 0, 0}, 0},
        {"a later fragment carries no code", "FF 0C 0A 3E 03 33 32 |0001AB9584| FF", {{3, 0, {0xAB}}},
         {1, 0, 0, 0}, 0},
        {"repeated 0C before the start", "0C 0C 0C 0A 3E 02 31 31 |0001303DA9|", {{2, 48, {}}}, {1, 0, 0, 0}, 0},
        {"bad check", "FF 0C 0A 3E 02 31 31 |0001303DAA| FF", {}, {0, 1, 0, 0}, 0},
        {"a character that is no hex digit", "FF 0C 0A 3E 02 31 31 |00x1303DA9| FF", {}, {0, 0, 0, 1}, 0},
        {"a first fragment without its code", "FF 0C 0A 3E 02 31 31 |0000| FF", {}, {0, 0, 1, 0}, 0},
        {"0C 0A and no 3E: a hand frame's start", "0C 0A 01", {}, {0, 0, 0, 0}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimFingerFrameParser parser(CheckOf);
        std::vector<Seen> seen;
        int handStarts = 0;
        for (uint8_t b : Hex(c.hex)) {
            const SimPush r = parser.Push(b);
            if (r == SimPush::Frame) {
                seen.push_back({parser.Frame().address, parser.Frame().code, parser.Frame().payload});
            }
            if (r == SimPush::HandStart) ++handStarts;
        }
        EXPECT_EQ(seen, c.frames);
        ExpectCounts(parser.Stats(), c.counts);
        EXPECT_EQ(handStarts, c.handStarts);
        EXPECT_FALSE(parser.InFrame());
    }
}

TEST(SimFingerFrameParser, SilenceDropsAPartialFrame) {
    SimFingerFrameParser parser(CheckOf);
    for (uint8_t b : Hex("FF 0C 0A 3E 02 31 31 |00|")) parser.Push(b);
    EXPECT_TRUE(parser.InFrame());
    parser.Idle();
    EXPECT_FALSE(parser.InFrame());
    ExpectCounts(parser.Stats(), {0, 0, 1, 0});
    const Bytes frame = Hex("FF 0C 0A 3E 02 31 31 |0001303DA9| FF");
    int frames = 0;
    for (uint8_t b : frame) {
        if (parser.Push(b) == SimPush::Frame) {
            ++frames;
            EXPECT_EQ(parser.Frame().WireBytes(), frame.size());
        }
    }
    EXPECT_EQ(frames, 1);
}

}  // namespace
