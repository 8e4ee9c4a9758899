// The Telnet COM Port Control codec byte for byte: what it sends, and what it
// makes of a server's stream however the stream is split.
#include <gtest/gtest.h>

#include <random>

#include "channels/rfc2217.h"

namespace R = Tarnwick::RdrAccess::Rfc2217;
using Bytes = std::vector<uint8_t>;

namespace {

struct Decoded {
    Bytes data;
    Bytes replies;
};

Decoded FeedInPieces(R::Decoder& d, const Bytes& in, const std::vector<size_t>& cuts) {
    Decoded out;
    size_t from = 0;
    for (size_t cut : cuts) {
        d.Feed(std::span<const uint8_t>(in.data() + from, cut - from), out.data, out.replies);
        from = cut;
    }
    d.Feed(std::span<const uint8_t>(in.data() + from, in.size() - from), out.data, out.replies);
    return out;
}

// A server's stream: it takes COM-PORT-OPTION and BINARY, offers ECHO (which
// the client refuses) and asks for TERMINAL-TYPE (refused), confirms a rate
// whose bytes hold 0xFF, reports carrier present then gone, with data
// bytes 0xFF in between.
const Bytes kServerStream = {
    0xFF, 0xFD, 0x2C,                     // DO COM-PORT-OPTION
    0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x00,   // WILL BINARY, DO BINARY
    0xFF, 0xFB, 0x03,                     // WILL SUPPRESS-GO-AHEAD
    0xFF, 0xFB, 0x01,                     // WILL ECHO
    0x41, 0xFF, 0xFF, 0x42,               // data A FF B
    0xFF, 0xFA, 0x2C, 0x65, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xF0,  // rate 0x00FF00FF
    0xFF, 0xF1,                           // NOP
    0xFF, 0xFA, 0x2C, 0x6B, 0x80, 0xFF, 0xF0,  // modem state: carrier
    0xFF, 0xFF,                           // data FF
    0xFF, 0xFD, 0x18,                     // DO TERMINAL-TYPE
    0xFF, 0xFA, 0x2C, 0x6B, 0x00, 0xFF, 0xF0,  // modem state: no carrier
    0x43,                                 // data C
    0xFF, 0xFD, 0x18,                     // DO TERMINAL-TYPE again: no second answer
};
const Bytes kServerData = {0x41, 0xFF, 0x42, 0xFF, 0x43};
const Bytes kClientReplies = {0xFF, 0xFE, 0x01, 0xFF, 0xFC, 0x18};  // DONT ECHO, WONT TERMINAL-TYPE

void ExpectServerStreamRead(const R::Decoder& d, const Decoded& out, const std::string& how) {
    EXPECT_EQ(out.data, kServerData) << how;
    EXPECT_EQ(out.replies, kClientReplies) << how;
    EXPECT_TRUE(d.ComPortAccepted()) << how;
    EXPECT_FALSE(d.ComPortRefused()) << how;
    EXPECT_EQ(d.ServerRate(), 0x00FF00FFu) << how;
    EXPECT_EQ(d.ModemReports(), 2u) << how;
    EXPECT_EQ(d.ModemState(), 0x00) << how;
    EXPECT_TRUE(d.CarrierLost()) << how;
}

}  // namespace

TEST(Rfc2217Encoding, KnownByteStrings) {
    Bytes escaped;
    R::AppendEscaped(Bytes{0x01, 0xFF, 0x02, 0xFF, 0xFF}, escaped);
    EXPECT_EQ(escaped, (Bytes{0x01, 0xFF, 0xFF, 0x02, 0xFF, 0xFF, 0xFF, 0xFF}));

    EXPECT_EQ(R::SetBaudrate(9600), (Bytes{0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x00, 0x25, 0x80, 0xFF, 0xF0}));
    EXPECT_EQ(R::SetBaudrate(115200), (Bytes{0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0}));
    // Value bytes 0xFF are doubled inside a subnegotiation too.
    EXPECT_EQ(R::SetBaudrate(0x00FF00FF),
              (Bytes{0xFF, 0xFA, 0x2C, 0x01, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xF0}));
    EXPECT_EQ(R::SetByte(R::kSetDatasize, 8), (Bytes{0xFF, 0xFA, 0x2C, 0x02, 0x08, 0xFF, 0xF0}));
    EXPECT_EQ(R::SetByte(R::kSetParity, R::kParityNone), (Bytes{0xFF, 0xFA, 0x2C, 0x03, 0x01, 0xFF, 0xF0}));
    EXPECT_EQ(R::SetByte(R::kSetStopsize, R::kStopsize1), (Bytes{0xFF, 0xFA, 0x2C, 0x04, 0x01, 0xFF, 0xF0}));
    EXPECT_EQ(R::SetByte(R::kSetControl, R::kControlRtsOn), (Bytes{0xFF, 0xFA, 0x2C, 0x05, 0x0B, 0xFF, 0xF0}));
    EXPECT_EQ(R::Opening(), (Bytes{0xFF, 0xFB, 0x2C, 0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x00, 0xFF, 0xFD, 0x03}));
}

TEST(Rfc2217Decoding, WholeStream) {
    R::Decoder d;
    const Decoded out = FeedInPieces(d, kServerStream, {});
    ExpectServerStreamRead(d, out, "whole");
}

TEST(Rfc2217Decoding, SplitAtEveryPosition) {
    for (size_t cut = 1; cut < kServerStream.size(); ++cut) {
        R::Decoder d;
        const Decoded out = FeedInPieces(d, kServerStream, {cut});
        ExpectServerStreamRead(d, out, "cut at " + std::to_string(cut));
    }
}

TEST(Rfc2217Decoding, SplitAtEveryPairOfPositions) {
    for (size_t a = 1; a < kServerStream.size(); ++a) {
        for (size_t b = a; b < kServerStream.size(); ++b) {
            R::Decoder d;
            const Decoded out = FeedInPieces(d, kServerStream, {a, b});
            if (out.data != kServerData || out.replies != kClientReplies || d.ServerRate() != 0x00FF00FFu) {
                ADD_FAILURE() << "cuts at " << a << " and " << b;
                return;
            }
        }
    }
}

TEST(Rfc2217Decoding, OneByteAtATime) {
    std::vector<size_t> cuts;
    for (size_t i = 1; i < kServerStream.size(); ++i) cuts.push_back(i);
    R::Decoder d;
    ExpectServerStreamRead(d, FeedInPieces(d, kServerStream, cuts), "byte by byte");
}

TEST(Rfc2217Decoding, FrameOfFfBytesRoundTrips) {
    // What the client escapes, a server undoubles; the same bytes from a
    // server come back out of the decoder as they were.
    Bytes frame(256);
    for (size_t i = 0; i < frame.size(); ++i) frame[i] = i % 3 == 0 ? 0xFF : static_cast<uint8_t>(i);
    Bytes wire;
    R::AppendEscaped(frame, wire);
    EXPECT_EQ(wire.size(), frame.size() + 86);
    for (size_t cut = 1; cut < wire.size(); cut += 7) {
        R::Decoder d;
        const Decoded out = FeedInPieces(d, wire, {cut});
        ASSERT_EQ(out.data, frame) << "cut at " << cut;
        EXPECT_TRUE(out.replies.empty());
    }
}

TEST(Rfc2217Decoding, RefusalsAndRequestsAnsweredOnce) {
    struct Case {
        const char* name;
        Bytes in;
        Bytes replies;
        bool accepted;
        bool refused;
    };
    const Case cases[] = {
        {"server refuses COM-PORT-OPTION", {0xFF, 0xFE, 0x2C}, {}, false, true},
        {"server confirms what the client offered", {0xFF, 0xFD, 0x2C, 0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x00}, {}, true, false},
        {"server takes back BINARY after agreeing", {0xFF, 0xFD, 0x00, 0xFF, 0xFE, 0x00, 0xFF, 0xFD, 0x00},
         {0xFF, 0xFC, 0x00, 0xFF, 0xFB, 0x00}, false, false},
        {"unknown option asked for twice", {0xFF, 0xFD, 0x05, 0xFF, 0xFD, 0x05, 0xFF, 0xFB, 0x05, 0xFF, 0xFB, 0x05},
         {0xFF, 0xFC, 0x05, 0xFF, 0xFE, 0x05}, false, false},
        {"server declines SUPPRESS-GO-AHEAD", {0xFF, 0xFC, 0x03}, {}, false, false},
    };
    for (const Case& c : cases) {
        R::Decoder d;
        const Decoded out = FeedInPieces(d, c.in, {});
        EXPECT_TRUE(out.data.empty()) << c.name;
        EXPECT_EQ(out.replies, c.replies) << c.name;
        EXPECT_EQ(d.ComPortAccepted(), c.accepted) << c.name;
        EXPECT_EQ(d.ComPortRefused(), c.refused) << c.name;
    }
}

TEST(Rfc2217Decoding, MalformedInputIsBounded) {
    // A subnegotiation cut short by a negotiation: dropped, the negotiation kept.
    {
        R::Decoder d;
        const Decoded out = FeedInPieces(d, {0xFF, 0xFA, 0x2C, 0x65, 0x00, 0xFF, 0xFD, 0x2C, 0x41}, {});
        EXPECT_EQ(out.data, Bytes{0x41});
        EXPECT_TRUE(d.ComPortAccepted());
        EXPECT_EQ(d.ServerRate(), 0u);
    }
    // An endless subnegotiation keeps only its head; the data after its end is read.
    {
        R::Decoder d;
        Bytes in{0xFF, 0xFA, 0x2C, 0x6B};
        in.insert(in.end(), 10000, 0x80);
        in.insert(in.end(), {0xFF, 0xF0, 0x44});
        const Decoded out = FeedInPieces(d, in, {5000});
        EXPECT_EQ(out.data, Bytes{0x44});
        EXPECT_GT(d.Oversized(), 9000u);
        EXPECT_EQ(d.ModemReports(), 0u);  // too long to be a report
    }
    // Random bytes never make more data than came in, nor unbounded replies.
    std::mt19937 gen(2217);
    for (int round = 0; round < 200; ++round) {
        Bytes in(512);
        for (auto& b : in) b = static_cast<uint8_t>(gen() % 6 == 0 ? 0xFF : gen());
        R::Decoder d;
        const Decoded out = FeedInPieces(d, in, {gen() % in.size()});
        EXPECT_LE(out.data.size(), in.size());
        EXPECT_LE(out.replies.size(), 3u * 256 * 2);
    }
}
