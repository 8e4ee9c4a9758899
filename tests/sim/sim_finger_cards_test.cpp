// The simulated finger reader's card formats, smart-card keys, auto updates
// and MIFARE directory, driven by finger frames built by hand (no host
// library): what it stores, what it refuses with which NAK, and that no
// reply carries a key byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "rdraccess/sim.h"
#include "sim/sim_internal.h"
#include "sim/sim_test_util.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;
using namespace SimTest;

namespace {

// These command codes are in decimal; kNak is 21, which the line test writes as 0x15.
constexpr uint8_t kPutFormat = 66, kDeleteFormat = 67, kClearFormats = 68, kIClassKey = 71, kAutoUpdates = 72,
                  kDesfireKey = 73, kMifareKey = 74, kScanMad = 75, kGetMad = 76, kPutMad = 77, kNak = 21;

// Builds a card format payload that passes the reader's checks by default, so a test spoils one
// argument at a time. The number goes high byte first: Format(300) puts 01 2C at offsets 1 and 2.
// Flags 0x18 sets bits 3 and 4, and the reader wants both.
Bytes Format(uint16_t number, uint8_t flags = 0x18, uint8_t bits = 26, size_t size = 194, uint8_t tag = 'W') {
    Bytes f(size, 0);
    // Offsets up to 25 are written below, so a shorter buffer is returned as plain zeros instead
    // of being overrun.
    if (size < 26) return f;
    f[0] = tag;
    f[1] = static_cast<uint8_t>(number >> 8);
    f[2] = static_cast<uint8_t>(number);
    f[24] = flags;
    f[25] = bits;
    return f;
}

class SimFingerCards : public ::testing::Test {
protected:
    void SetUp() override {
        SimFingerReaderConfig cfg;
        cfg.address = 2;
        // Room for two makes the full database reachable with a third format.
        cfg.cardFormatCapacity = 2;
        reader = &line.AddFingerReader(cfg);
    }
    // Sends one frame to address 2 and decodes the answer. A missing reply is recorded as a
    // failure and an empty reply returned, so the caller's own checks still run without reading an
    // empty optional.
    FingerReply Ask(uint8_t code, const Bytes& payload = {}) {
        const auto r = ParseFingerReply(line.Process(FingerHostFrame(2, code, payload)));
        EXPECT_TRUE(r) << static_cast<int>(code);
        return r.value_or(FingerReply{});
    }
    // The reply is a status (three bytes) with the command's own code.
    void ExpectStatus(uint8_t code, const Bytes& payload = {}) {
        const FingerReply r = Ask(code, payload);
        EXPECT_EQ(r.code, code);
        EXPECT_EQ(r.payload.size(), 3u);
    }
    // The NAK payload is the refused command's code followed by the reason: a third format gives
    // 66, 20.
    void ExpectNak(uint8_t code, const Bytes& payload, uint8_t reason) {
        const FingerReply r = Ask(code, payload);
        EXPECT_EQ(r.code, kNak);
        EXPECT_EQ(r.payload, (Bytes{code, reason}));
    }

    SimLine line;
    // Points to the reader that line holds, so it must not be used beyond the life of line.
    SimFingerReader* reader = nullptr;
};

TEST_F(SimFingerCards, FormatsAreStoredUpToTheCapacityAndDeleted) {
    ExpectStatus(kPutFormat, Format(300));
    EXPECT_EQ(reader->GetCardFormat(300), Format(300));
    ExpectStatus(kPutFormat, Format(7, 0xFF, 84));
    // The database holds two: a third number is refused, a stored one replaced.
    ExpectNak(kPutFormat, Format(8), 20);
    // Number 7 is already stored, so this needs no free slot and succeeds although the database is
    // full. The bit count changes from 84 to 35 to show that the new content wins.
    ExpectStatus(kPutFormat, Format(7, 0x18, 35));
    EXPECT_EQ(reader->GetCardFormat(7), Format(7, 0x18, 35));
    // The numbers come back in ascending order, although 300 was stored first.
    EXPECT_EQ(reader->GetCardFormatNumbers(), (std::vector<uint16_t>{7, 300}));
    // The number to delete travels high byte first: 01 2C is 300.
    ExpectStatus(kDeleteFormat, {0x01, 0x2C});
    // The same delete again finds nothing and gets reason 21, while the one-byte payload after it
    // gets reason 2 for its shape.
    ExpectNak(kDeleteFormat, {0x01, 0x2C}, 21);
    ExpectNak(kDeleteFormat, {0x07}, 2);
    ExpectStatus(kClearFormats);
    EXPECT_TRUE(reader->GetCardFormatNumbers().empty());
}

TEST_F(SimFingerCards, InvalidFormatsAreRefused) {
    struct Case {
        const char* what;
        Bytes format;
    };
    // Each entry departs from a valid format in one respect. Flags 0x10 leave only bit 4 and 0x08
    // only bit 3; 85 bits is one more than the 84 accepted in the test above.
    const Case cases[] = {
        {"193 bytes", Format(1, 0x18, 26, 193)},
        {"195 bytes", Format(1, 0x18, 26, 195)},
        {"no W", Format(1, 0x18, 26, 194, 'X')},
        {"bit 3 clear", Format(1, 0x10)},
        {"bit 4 clear", Format(1, 0x08)},
        {"no bits", Format(1, 0x18, 0)},
        {"85 bits", Format(1, 0x18, 85)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ExpectNak(kPutFormat, c.format, 19);
    }
    // A refused format must not take a slot, not even in part.
    EXPECT_TRUE(reader->GetCardFormatNumbers().empty());
}

TEST_F(SimFingerCards, KeysAreLoadedAndNeverEchoed) {
    // A designator byte, then eight key bytes. The DESFire and MIFARE payloads have two leading
    // bytes before their 16 and 6 key bytes.
    const Bytes iclass{1, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18};
    Bytes desfire{2, 5};
    for (uint8_t i = 0; i < 16; ++i) desfire.push_back(static_cast<uint8_t>(0x90 + i));
    const Bytes mifare{2, 3, 0x6A, 0x7B, 0x8C, 0x9D, 0xAE, 0xBF};
    struct Case {
        uint8_t code;
        SimKeyKind kind;
        Bytes payload;
    };
    for (const Case& c : {Case{kIClassKey, SimKeyKind::IClass, iclass}, Case{kDesfireKey, SimKeyKind::DESFire, desfire},
                          Case{kMifareKey, SimKeyKind::Mifare, mifare}}) {
        const Bytes out = line.Process(FingerHostFrame(2, c.code, c.payload));
        const auto r = ParseFingerReply(out);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->code, c.code);
        EXPECT_EQ(r->payload.size(), 3u);
        // HasKey is given the whole payload, so the leading bytes have to match as well as the
        // key.
        EXPECT_TRUE(reader->HasKey(c.kind, c.payload));
        // No run of three key bytes in the reply, as hex text or as bytes.
        const std::string text(out.begin(), out.end());
        // Windows of three bytes slide from index 2 to the end. The eight-byte MIFARE payload
        // gives four of them, at 2, 3, 4 and 5; the first is 6A7B8C.
        for (size_t i = 2; i + 3 <= c.payload.size(); ++i) {
            char hex[7];
            // Upper case, because finger frames carry their bytes as upper-case hex digits. The
            // buffer holds six digits and the terminating zero.
            std::snprintf(hex, sizeof hex, "%02X%02X%02X", c.payload[i], c.payload[i + 1], c.payload[i + 2]);
            EXPECT_EQ(text.find(hex), text.npos) << hex << " in " << text;
            EXPECT_EQ(std::search(out.begin(), out.end(), c.payload.begin() + static_cast<std::ptrdiff_t>(i),
                                  c.payload.begin() + static_cast<std::ptrdiff_t>(i + 3)),
                      out.end());
        }
    }
    // Another designator holds another key; a wrong shape is refused.
    EXPECT_FALSE(reader->HasKey(SimKeyKind::IClass, Bytes{2, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18}));
    // Designator 3 is refused with eight key bytes behind it, and the next line has a good
    // designator but only seven key bytes. Both get reason 24.
    ExpectNak(kIClassKey, {3, 1, 2, 3, 4, 5, 6, 7, 8}, 24);
    ExpectNak(kIClassKey, {1, 1, 2, 3, 4, 5, 6, 7}, 24);
    // One byte short of the 18 that were accepted above.
    ExpectNak(kDesfireKey, Bytes(17, 1), 2);
    // The length of eight is right here, so it is the leading values that are refused.
    ExpectNak(kMifareKey, {1, 5, 1, 2, 3, 4, 5, 6}, 2);
    // The refused loads must leave the key stored earlier in place.
    EXPECT_TRUE(reader->HasKey(SimKeyKind::IClass, iclass));
}

TEST_F(SimFingerCards, AutoUpdatesAndTheDirectory) {
    // After the first byte come two numbers, high byte first: 01 F4 is 500 and 00 3C is 60. The
    // refusals below go one past each, with 01 F5 (501) and 00 3D (61), and also try a first byte
    // of 2.
    ExpectStatus(kAutoUpdates, {0x01, 0x01, 0xF4, 0x00, 0x3C});
    EXPECT_EQ(reader->GetAutoUpdates(), (std::array<uint8_t, 5>{0x01, 0x01, 0xF4, 0x00, 0x3C}));
    ExpectNak(kAutoUpdates, {0x02, 0, 0, 0, 0}, 25);
    ExpectNak(kAutoUpdates, {0x01, 0x01, 0xF5, 0, 0}, 25);
    ExpectNak(kAutoUpdates, {0x01, 0, 0, 0x00, 0x3D}, 25);

    // The scan time-out is read low byte first: 2C 01 is 300.
    ExpectStatus(kScanMad, {0x2C, 0x01});
    EXPECT_EQ(reader->GetLastMadScanTimeout(), 300);

    const FingerReply got = Ask(kGetMad);
    EXPECT_EQ(got.code, kGetMad);
    EXPECT_EQ(got.payload, reader->GetMad());
    ASSERT_EQ(got.payload.size(), 97u);
    Bytes sector(97);
    // The values run down from 255 to 159 without repeating, so a shifted or reordered copy would
    // show.
    for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(255 - i);
    ExpectStatus(kPutMad, sector);
    EXPECT_EQ(Ask(kGetMad).payload, sector);
    ExpectNak(kPutMad, Bytes(96, 0), 2);
    // The short write before this was refused and must not have touched the stored sector.
    EXPECT_EQ(reader->GetMad(), sector);
}

}  // namespace
