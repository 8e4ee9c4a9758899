/*
 * Exercises the codecs that carry payloads as plain bytes: fixed-size raw buffers, command data
 * built from integers or arrays, and 4096-byte banks of user records. Commands go out through
 * ToBinary into a caller's buffer; replies come in through FromBinary, which relies on a length
 * and reply code set beforehand. Both answer 1 or 0, and GetError tells why a call was refused.
 * Output buffers are prefilled with 0xEE so that stray writes show up. A bank also needs a reader
 * family, because that decides whether its slots are basic or extended records.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "rdraccess/globals.h"
#include "rdraccess/raw_data.h"
#include "rdraccess/validators.h"

using namespace Tarnwick::RdrAccess;

namespace {

// Decodes a reply held in a heap buffer of exactly its length, so a read past
// the payload is caught by the address sanitizer.
int32_t Decode(CKyrRspData& codec, const std::vector<uint8_t>& reply, uint8_t rspType = 0) {
    // An empty reply still gets one byte of storage, so the decoder receives a real pointer and
    // has to refuse or accept on rspLen = 0 alone.
    auto heap = std::make_unique<uint8_t[]>(reply.empty() ? 1 : reply.size());
    std::copy(reply.begin(), reply.end(), heap.get());
    // FromBinary takes just a pointer, so the reply code and length must be in the codec before
    // the call.
    codec.rspType = rspType;
    codec.rspLen = static_cast<uint16_t>(reply.size());
    return codec.FromBinary(heap.get());
}

// Values wrap after 255, so Counting(4096, 0) holds i % 256 at index i, while Counting(97) ends in
// 97.
std::vector<uint8_t> Counting(size_t n, uint8_t first = 1) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

}  // namespace

// ---- Raw data ------------------------------------------------------------

TEST(RawData, StartsZeroedAndSendsItsCommandLength) {
    // The first argument is the buffer size, the second the number of bytes ToBinary sends. The
    // two are independent as long as the second fits in the first.
    CKyrRawData raw(11, 5);
    EXPECT_EQ(raw.GetMaxBufLen(), 11);
    EXPECT_EQ(raw.GetLen(), 5);
    // Asking for 100 bytes yields 11: the request is cut to the buffer size and not padded.
    EXPECT_EQ(raw.GetDataAsByteArray(100), std::vector<uint8_t>(11, 0));
    EXPECT_EQ(raw.GetSensitivity(), KYR_PAYLOAD_PUBLIC);
    for (int i = 0; i < 11; ++i) ASSERT_TRUE(raw.SetData(i, static_cast<uint8_t>(0x30 + i)));
    // Five of the nine bytes are to be written; the last four must keep 0xEE.
    std::vector<uint8_t> buf(9, 0xEE);
    ASSERT_EQ(raw.ToBinary(buf.data()), 1);
    EXPECT_EQ(buf, (std::vector<uint8_t>{0x30, 0x31, 0x32, 0x33, 0x34, 0xEE, 0xEE, 0xEE, 0xEE}));
    // The command length can be changed after construction, and the next ToBinary follows it. Here
    // it grows to the full buffer, whose last byte is 0x30 + 10 = 0x3A.
    raw.userCmdLen = 11;
    std::vector<uint8_t> all(12, 0xEE);
    ASSERT_EQ(raw.ToBinary(all.data()), 1);
    EXPECT_EQ(all[10], 0x3A);
    EXPECT_EQ(all[11], 0xEE);
}

// The length is checked when the command is sent, not in the constructor, and the check comes
// before any copying. With a 16-byte target, a copy that ran first would overrun it.
TEST(RawData, CommandLengthBeyondBufferIsRefused) {
    struct Case {
        uint16_t maxbuf, userLen;
    };
    // The pair 5000/4097 fits the size asked for and is still refused, while 4096/4096 below is
    // sent: 4096 bytes is the most a command may hold.
    const Case cases[] = {{11, 12}, {0, 1}, {5000, 4097}, {4096, 65535}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.maxbuf << "/" << c.userLen);
        CKyrRawData raw(c.maxbuf, c.userLen);
        std::vector<uint8_t> buf(16, 0xEE);
        EXPECT_EQ(raw.ToBinary(buf.data()), 0);
        EXPECT_EQ(raw.GetError(), KYR_ERROR_INVALID_PARAMETER);
        EXPECT_EQ(buf, std::vector<uint8_t>(16, 0xEE));
    }
    CKyrRawData ok(4096, 4096);
    std::vector<uint8_t> big(4096, 0xEE);
    EXPECT_EQ(ok.ToBinary(big.data()), 1);
    EXPECT_EQ(big, std::vector<uint8_t>(4096, 0));
    // The same codec has just succeeded, so this refusal is due to the null target and not to its
    // lengths.
    EXPECT_EQ(ok.ToBinary(nullptr), 0);
    EXPECT_EQ(ok.GetError(), KYR_ERROR_NULLBUFFER);
}

// A reply longer than the buffer is not an error: the surplus is dropped and the decode still
// returns 1. A shorter one overwrites just the front of the buffer.
TEST(RawData, ReplyIsCopiedUpToTheBufferSize) {
    CKyrRawData raw(11, 0);
    const auto reply = Counting(20);
    ASSERT_EQ(Decode(raw, reply, 0xC5), 1);  // any reply code
    EXPECT_EQ(raw.GetDataAsByteArray(100), Counting(11));
    EXPECT_EQ(raw.GetRespDataAsByteArray(), Counting(11));  // not rspLen = 20 bytes

    // With room to spare, the reported reply is as long as the reply itself, 3 bytes and not 32.
    // Together with the case above, its length is the smaller of rspLen and the buffer size.
    CKyrRawData roomy(32, 0);
    ASSERT_EQ(Decode(roomy, Counting(3, 0x70)), 1);
    EXPECT_EQ(roomy.GetRespDataAsByteArray(), (std::vector<uint8_t>{0x70, 0x71, 0x72}));
    EXPECT_EQ(roomy.GetData(3), 0);  // the rest keeps its old content
    EXPECT_EQ(roomy.GetDataAsByteArray(2), (std::vector<uint8_t>{0x70, 0x71}));
    EXPECT_EQ(roomy.FromBinary(nullptr), 0);
    EXPECT_EQ(roomy.GetError(), KYR_ERROR_NULLBUFFER);
}

// Writes outside the buffer return false, but reads outside it return 0, which a caller cannot
// tell from a stored zero. Valid indices for 11 bytes run from 0 to 10.
TEST(RawData, IndexAndArrayBounds) {
    CKyrRawData raw(11, 0);
    EXPECT_FALSE(raw.SetData(-1, 1));
    EXPECT_FALSE(raw.SetData(11, 1));
    EXPECT_TRUE(raw.SetData(10, 0x99));
    EXPECT_EQ(raw.GetData(10), 0x99);
    EXPECT_EQ(raw.GetData(11), 0);
    EXPECT_EQ(raw.GetData(-1), 0);
    EXPECT_EQ(raw.GetData(2147483647), 0);

    const std::vector<uint8_t> bank(4096, 0x42);
    // The array form of SetData takes a whole 4096-byte bank or nothing. The array has the right
    // size here, so the 11-byte buffer is what makes it fail.
    EXPECT_FALSE(raw.SetData(bank));  // buffer too small
    CKyrRawData big(4096, 4096);
    // One byte less and one byte more than a bank are both refused, and byte 0 is still 0
    // afterwards, so no part was copied.
    EXPECT_FALSE(big.SetData(std::vector<uint8_t>(4095, 1)));
    EXPECT_FALSE(big.SetData(std::vector<uint8_t>(4097, 1)));
    EXPECT_EQ(big.GetData(0), 0);
    EXPECT_TRUE(big.SetData(bank));
    EXPECT_EQ(big.GetData(4095), 0x42);

    // SetMadData follows the same all-or-nothing rule with 97 bytes. Counting(97) puts 97 at index
    // 96, which shows the last byte arrived.
    CKyrRawData mad(97, 97);
    EXPECT_FALSE(mad.SetMadData(std::vector<uint8_t>(96, 1)));
    EXPECT_FALSE(mad.SetMadData(std::vector<uint8_t>(98, 1)));
    EXPECT_TRUE(mad.SetMadData(Counting(97)));
    EXPECT_EQ(mad.GetData(96), 97);
    // The array is right but the buffer is one byte short; all 96 bytes must stay zero, not take a
    // truncated copy.
    CKyrRawData small(96, 0);
    EXPECT_FALSE(small.SetMadData(Counting(97)));
    EXPECT_EQ(small.GetDataAsByteArray(96), std::vector<uint8_t>(96, 0));
}

TEST(RawData, ResetAndDispose) {
    CKyrRawData raw(8, 8);
    // The cursor fields are public, so the test can spoil them. Reset must bring p back to the
    // first data byte and count to 0.
    raw.p = nullptr;
    raw.count = 5;
    raw.Reset();
    EXPECT_EQ(raw.p, raw.Data().data());
    EXPECT_EQ(raw.count, 0u);

    std::vector<uint8_t> buf(4, 0xEE);
    // Three bytes from a two-byte buffer cannot be sent, which leaves an error for Dispose to
    // clear.
    CKyrRawData bad(2, 3);
    EXPECT_EQ(bad.ToBinary(buf.data()), 0);
    bad.Dispose();
    EXPECT_EQ(bad.GetError(), KYR_ERROR_NONE);  // disposal clears the error
    // A second Dispose must do no harm. Afterwards the codec acts as a buffer of size 0: reads
    // give 0 and writes are refused.
    bad.Dispose();
    EXPECT_EQ(bad.GetMaxBufLen(), 0);
    EXPECT_EQ(bad.GetData(0), 0);
    EXPECT_FALSE(bad.SetData(0, 1));
    EXPECT_EQ(bad.ToBinary(buf.data()), 0);  // nothing left to send
    EXPECT_EQ(Decode(bad, Counting(4)), 1);  // nothing to fill
    EXPECT_TRUE(bad.GetRespDataAsByteArray().empty());
    EXPECT_EQ(buf, std::vector<uint8_t>(4, 0xEE));
}

// The size is fixed by the type, so the constructor takes no lengths. The extra byte in the target
// shows that encoding stops after 4096.
TEST(FkeyData, IsA4096ByteRawPayload) {
    CKyrFkeyData f;
    EXPECT_EQ(f.GetLen(), 4096);
    EXPECT_EQ(f.GetMaxBufLen(), 4096);
    ASSERT_TRUE(f.SetData(std::vector<uint8_t>(4096, 0x5C)));
    std::vector<uint8_t> buf(4097, 0xEE);
    ASSERT_EQ(f.ToBinary(buf.data()), 1);
    EXPECT_EQ(buf[0], 0x5C);
    EXPECT_EQ(buf[4095], 0x5C);
    EXPECT_EQ(buf[4096], 0xEE);
}

// ---- Special payloads ----------------------------------------------------

TEST(CmdDataSpecial, FormsWriteTheirBytes) {
    // These locals are captured by reference in the table below, so they must outlive the loop
    // that calls the factories.
    const uint8_t src[] = {0xDE, 0xAD, 0xBE};
    const std::vector<uint8_t> arr{0x09, 0x08};
    struct Case {
        const char* what;
        // Each case calls another constructor, so the table stores a factory and the codec is
        // built inside the loop.
        std::function<std::unique_ptr<CKyrCmdDataSpecial>()> make;
        KYR_SPECIAL_DATA_TYPE type;
        std::vector<uint8_t> bytes;
    };
    // The typed literals select the constructor by integer width. Words and double words go out
    // low byte first, so 0x1234 becomes 34 12; passing true for a word turns that into 12 34.
    const Case cases[] = {
        {"byte", [] { return std::make_unique<CKyrCmdDataSpecial>(uint8_t{0xAB}); }, KYR_BYTE, {0xAB}},
        {"word", [] { return std::make_unique<CKyrCmdDataSpecial>(uint16_t{0x1234}); }, KYR_WORD,
         {0x34, 0x12}},
        {"word little", [] { return std::make_unique<CKyrCmdDataSpecial>(uint16_t{0x1234}, false); },
         KYR_WORD, {0x34, 0x12}},
        {"word big", [] { return std::make_unique<CKyrCmdDataSpecial>(uint16_t{0x1234}, true); },
         KYR_WORD, {0x12, 0x34}},
        {"dword", [] { return std::make_unique<CKyrCmdDataSpecial>(uint32_t{0x01020304}); }, KYR_DWORD,
         {0x04, 0x03, 0x02, 0x01}},
        {"bytes", [&src] { return std::make_unique<CKyrCmdDataSpecial>(src, uint16_t{3}); }, KYR_VOIDP,
         {0xDE, 0xAD, 0xBE}},
        {"no bytes", [&src] { return std::make_unique<CKyrCmdDataSpecial>(src, uint16_t{0}); }, KYR_VOIDP,
         {}},
        {"array", [&arr] { return std::make_unique<CKyrCmdDataSpecial>(std::span<const uint8_t>(arr)); },
         KYR_OBJECT, {0x09, 0x08}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto codec = c.make();
        EXPECT_EQ(codec->GetDataType(), c.type);
        EXPECT_EQ(codec->GetLen(), c.bytes.size());
        std::vector<uint8_t> buf(c.bytes.size() + 4, 0xEE);
        ASSERT_EQ(codec->ToBinary(buf.data()), 1);
        // Appending the four guard bytes to the expected payload lets one comparison check both
        // the content and that nothing was written behind it. For the case without bytes, the
        // guard is all that remains.
        std::vector<uint8_t> want = c.bytes;
        want.insert(want.end(), 4, 0xEE);
        EXPECT_EQ(buf, want);
        // This type has no reply form, so decoding fails even with a valid buffer, and with an
        // error of its own.
        EXPECT_EQ(codec->FromBinary(buf.data()), 0);  // commands only
        EXPECT_EQ(codec->GetError(), KYR_ERROR_NOT_IMPLEMENTED);
        EXPECT_EQ(codec->ToBinary(nullptr), 0);
        EXPECT_EQ(codec->GetError(), KYR_ERROR_NULLBUFFER);
    }
}

// The constructor must take a copy. If it kept the pointer, ToBinary would read freed memory,
// because the source is released in between.
TEST(CmdDataSpecial, CopiedBytesDoNotDependOnTheSource) {
    auto src = std::make_unique<uint8_t[]>(2);
    src[0] = 1;
    src[1] = 2;
    CKyrCmdDataSpecial codec(src.get(), 2);
    src.reset();  // the source may go before the frame is built
    std::array<uint8_t, 2> buf{};
    ASSERT_EQ(codec.ToBinary(buf.data()), 1);
    EXPECT_EQ(buf, (std::array<uint8_t, 2>{1, 2}));
}

TEST(CmdDataSpecial, MissingOrOversizedBytesAreRefused) {
    std::vector<uint8_t> buf(8, 0xEE);
    // A null source with a length of 4 can be constructed; the refusal comes from ToBinary. A
    // length of 0 is accepted, as the case without bytes above shows.
    CKyrCmdDataSpecial none(nullptr, 4);
    EXPECT_EQ(none.ToBinary(buf.data()), 0);
    EXPECT_EQ(none.GetError(), KYR_ERROR_INVALID_PARAMETER);
    const std::vector<uint8_t> huge(4097, 1);
    // Braces are needed: with parentheses this line would declare a function taking a parameter
    // named huge.
    CKyrCmdDataSpecial tooBig{std::span<const uint8_t>(huge)};
    EXPECT_EQ(tooBig.ToBinary(buf.data()), 0);
    EXPECT_EQ(tooBig.GetError(), KYR_ERROR_INVALID_PARAMETER);
    EXPECT_EQ(buf, std::vector<uint8_t>(8, 0xEE));
}

// ---- Data banks ----------------------------------------------------------

namespace {

// Three user records written out by hand (identifier, template, threshold and
// authority, time zone).
const std::array<std::array<uint8_t, 16>, 3> kUsers{{
    // ID 1, threshold 90 / authority 3, zone 5
    {0x00, 0x00, 0x00, 0x00, 0x01, 0x0A, 0x14, 0x1E, 0x28, 0x32, 0x3C, 0x46, 0x50, 0x5A, 0x4B, 0x05},
    // ID 2, no threshold, authority 0, zone 0
    {0x00, 0x00, 0x00, 0x00, 0x02, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18, 0x19, 0x00, 0x00},
    // ID 123456, threshold 250 / authority 0, zone 61
    {0x00, 0x00, 0x12, 0x34, 0x56, 0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xC8, 0x3D},
}};

// Going through the real decoder keeps the hand-written bytes as the single source for a record.
// The checks are EXPECT because the ASSERT macros cannot be used in a function that returns a
// value.
KYR_USER_RECORD UserFromBytes(const std::array<uint8_t, 16>& b) {
    KYR_USER_RECORD u;
    CKyrUserRecord codec(&u);
    codec.rspType = CKyrUserRecord::kReplyCode;
    codec.rspLen = 16;
    EXPECT_EQ(codec.FromBinary(b.data()), 1);
    return u;
}

// Identifier, template, name and amnesty all derive from n, so a record found in the wrong slot is
// noticed. The zone is taken modulo 60 to stay below 62, which the validators refuse.
KYR_EXT_USER_RECORD ExtUser(int n) {
    KYR_EXT_USER_RECORD r;
    EXPECT_TRUE(r.pID.SetID(std::to_string(n + 1)));
    r.pTemplateVector.str.fill(static_cast<uint8_t>(n));
    r.timeZone = static_cast<uint8_t>(n % 60);
    r.pXUD.pName.Set("USER" + std::to_string(n));
    r.pXUD.amnesty = static_cast<uint8_t>(n);
    return r;
}

}  // namespace

TEST(DataBank, NewBankIsEmpty) {
    CKyrDataBank bank;
    // An empty slot is marked by 0xFF bytes, so a new bank is 0xFF throughout and not zero.
    EXPECT_EQ(bank.Get(), std::vector<uint8_t>(4096, 0xFF));
    EXPECT_EQ(bank.GetLen(), 4096);
    EXPECT_EQ(bank.GetReaderFamily(), KYR_FAMILY_UNKNOWN);
    EXPECT_EQ(bank.GetSensitivity(), KYR_PAYLOAD_PERSONAL);
    EXPECT_EQ(bank.HasUsers(), 0);
    // 4096 / 16 gives 256 basic records; 4096 / 77 gives 53 extended ones with 15 bytes left over.
    EXPECT_EQ(CKyrDataBank::MaxBasicUsers(), 256);
    EXPECT_EQ(CKyrDataBank::MaxExtendedUsers(), 53);
    bank.ResetUserIterator(KYR_FAMILY_KESTREL);
    EXPECT_EQ(bank.CurrentBasicUserCount(), 0);
    EXPECT_FALSE(bank.HasNextUser());
    EXPECT_EQ(bank.GetCurrentBasicUser(), nullptr);  // iterator before slot 0
}

TEST(DataBank, ReplyOfKnownRecordsIsWalkedByTheIterator) {
    std::vector<uint8_t> reply(4096, 0xFF);
    // Basic slots lie back to back, so record i starts at byte 16 * i.
    for (size_t i = 0; i < kUsers.size(); ++i) std::copy(kUsers[i].begin(), kUsers[i].end(), reply.begin() + 16 * i);
    CKyrDataBank bank;
    ASSERT_EQ(Decode(bank, reply, 0xC8), 1);  // any reply code
    // HasUsers sees used bytes without knowing the family. Counting needs the slot size and stays
    // at 0 until a family is set.
    EXPECT_EQ(bank.HasUsers(), 1);
    EXPECT_EQ(bank.CurrentBasicUserCount(), 0);  // family not yet known
    bank.ResetUserIterator(KYR_FAMILY_KESTREL);
    EXPECT_EQ(bank.CurrentBasicUserCount(), 3);
    EXPECT_EQ(bank.CurrentExtendedUserCount(), 0);

    struct Want {
        const char* id;
        uint16_t threshold;
        KYR_AUTHORITY_LEVEL authority;
        uint8_t zone;
        uint8_t template0;
    };
    // Byte 14 holds the threshold in tens above three authority bits: 0x4B is 9 and 3, so 90 and
    // management; 0xC8 is 25 and 0, so 250. Zone 61 is the last byte, 0x3D.
    const Want want[] = {{"1", 90, KYR_AUTHORITY_MANAGEMENT, 5, 0x0A},
                         {"2", 0, KYR_AUTHORITY_NONE, 0, 0x11},
                         {"123456", 250, KYR_AUTHORITY_NONE, 61, 0xF0}};
    size_t seen = 0;
    // HasNextUser moves the iterator as well as testing it, so it is called once per record. The
    // guard ends the loop if the iterator never reports the end; 300 is above the 256 possible
    // slots.
    for (int guard = 0; guard < 300 && bank.HasNextUser(); ++guard, ++seen) {
        ASSERT_LT(seen, std::size(want));
        auto u = bank.GetCurrentBasicUser();
        ASSERT_NE(u, nullptr);
        EXPECT_EQ(bank.result, 1);
        EXPECT_EQ(u->pID.GetID(true), want[seen].id);
        EXPECT_EQ(u->rejectThreshold, want[seen].threshold);
        EXPECT_EQ(u->authorityLevel, want[seen].authority);
        EXPECT_EQ(u->timeZone, want[seen].zone);
        EXPECT_EQ(u->pTemplateVector.str[0], want[seen].template0);
    }
    EXPECT_EQ(seen, 3u);
    // Running off the end leaves the index on the last record, not one past it.
    EXPECT_EQ(bank.GetCurrentUserIndex(), 2);

    // Change the second record through the iterator and write it back.
    bank.ResetUserIterator(KYR_FAMILY_KESTREL);
    // Two steps are needed: after a reset the iterator stands before slot 0, so the second call
    // reaches slot 1.
    ASSERT_TRUE(bank.HasNextUser());
    ASSERT_TRUE(bank.HasNextUser());
    auto u = bank.GetCurrentBasicUser();
    u->timeZone = 9;
    ASSERT_TRUE(bank.SetCurrentBasicUser(*u));
    const auto after = bank.Get();
    // Byte 31 is 16 + 15, the zone of slot 1. The 15 bytes before it must encode back to what they
    // were, and slot 0 must not change.
    EXPECT_EQ(after[31], 9);
    EXPECT_TRUE(std::equal(after.begin() + 16, after.begin() + 31, kUsers[1].begin()));
    EXPECT_TRUE(std::equal(after.begin(), after.begin() + 16, kUsers[0].begin()));
}

TEST(DataBank, AppendFillsSlotsWithKnownBytes) {
    CKyrDataBank bank;
    // Appending needs the family, but not an iterator reset.
    bank.SetReaderFamily(KYR_FAMILY_KESTREL);
    for (const auto& b : kUsers) {
        KYR_USER_RECORD u = UserFromBytes(b);
        ASSERT_TRUE(bank.AppendBasicUser(u));
    }
    EXPECT_EQ(bank.CurrentBasicUserCount(), 3);
    const auto bytes = bank.Get();
    for (size_t i = 0; i < kUsers.size(); ++i) {
        EXPECT_TRUE(std::equal(kUsers[i].begin(), kUsers[i].end(), bytes.begin() + 16 * i)) << i;
    }
    // Three records take 3 * 16 = 48 bytes; the rest of the bank must still be marked empty.
    EXPECT_TRUE(std::all_of(bytes.begin() + 48, bytes.end(), [](uint8_t b) { return b == 0xFF; }));
    auto third = bank.GetBasicUserAt(2);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(third->pID.GetID(true), "123456");
}

TEST(DataBank, FullBasicBankStopsAtTheLastSlot) {
    // Zero bytes count as a record because just 0xFF marks a free slot.
    std::vector<uint8_t> full(4096, 0x00);  // 256 records of identifier 0
    CKyrDataBank bank;
    ASSERT_TRUE(bank.Set(full));
    bank.ResetUserIterator(KYR_FAMILY_KESTREL);
    EXPECT_EQ(bank.CurrentBasicUserCount(), 256);
    int visited = 0;
    // After 256 steps the index stays at 255, and asking once more still answers false instead of
    // starting over.
    for (int guard = 0; guard < 1000 && bank.HasNextUser(); ++guard) ++visited;
    EXPECT_EQ(visited, 256);
    EXPECT_EQ(bank.GetCurrentUserIndex(), 255);
    EXPECT_FALSE(bank.HasNextUser());
    KYR_USER_RECORD u = UserFromBytes(kUsers[0]);
    // Append finds no free slot, and indices 256 and -1 lie outside 0 to 255. The final comparison
    // shows that none of these calls wrote anything.
    EXPECT_FALSE(bank.AppendBasicUser(u));
    EXPECT_FALSE(bank.SetBasicUserAt(256, u));
    EXPECT_FALSE(bank.SetBasicUserAt(-1, u));
    EXPECT_EQ(bank.GetBasicUserAt(256), nullptr);
    EXPECT_EQ(bank.GetBasicUserAt(-1), nullptr);
    EXPECT_EQ(bank.Get(), full);
}

TEST(DataBank, ExtendedBankHoldsFiftyThreeAndNeverTouchesItsTail) {
    CKyrDataBank bank;
    bank.ResetUserIterator(KYR_FAMILY_ORIOLE);
    for (int n = 0; n < 53; ++n) {
        KYR_EXT_USER_RECORD r = ExtUser(n);
        ASSERT_TRUE(bank.AppendExtendedUser(r)) << n;
    }
    KYR_EXT_USER_RECORD extra = ExtUser(53);
    EXPECT_FALSE(bank.AppendExtendedUser(extra));
    EXPECT_EQ(bank.CurrentExtendedUserCount(), 53);
    EXPECT_EQ(bank.CurrentBasicUserCount(), 0);
    const auto bytes = bank.Get();
    // 53 * 77 = 4081, so the last 15 bytes belong to no slot and must stay 0xFF.
    EXPECT_TRUE(std::all_of(bytes.begin() + 4081, bytes.end(), [](uint8_t b) { return b == 0xFF; }));
    // Slot 1 starts at byte 77 with identifier 2, its template at 82.
    EXPECT_EQ(bytes[77 + 4], 0x02);
    EXPECT_EQ(bytes[77 + 5], 0x01);

    int n = 0;
    // The iterator was reset before the records were appended. Appending does not move it, so the
    // walk still begins at slot 0.
    for (int guard = 0; guard < 100 && bank.HasNextUser(); ++guard, ++n) {
        auto r = bank.GetCurrentExtendedUser();
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->pXUD.pName.Get(), "USER" + std::to_string(n));
        EXPECT_EQ(r->pXUD.amnesty, n);
    }
    EXPECT_EQ(n, 53);
}

TEST(DataBank, IteratorNeverYieldsARecordRunningPastTheEnd) {
    // Every byte in use, the 15-byte tail included: a 54th extended record
    // would start at 4081 and end past the bank.
    CKyrDataBank bank;
    // The tail is filled too, so an iterator that looked just for used bytes would go on to a 54th
    // record.
    ASSERT_TRUE(bank.Set(std::vector<uint8_t>(4096, 0x01)));
    bank.ResetUserIterator(KYR_FAMILY_ORIOLE);
    int n = 0;
    for (int guard = 0; guard < 100 && bank.HasNextUser(); ++guard) ++n;
    EXPECT_EQ(n, 53);
    EXPECT_EQ(bank.CurrentExtendedUserCount(), 53);
    EXPECT_EQ(bank.GetExtendedUserAt(53), nullptr);

    // A disposed bank has no slot left at all.
    bank.Dispose();
    // Dispose leaves no slots, and setting a family does not bring them back. Set is refused as
    // well, yet Get still answers with 4096 bytes of 0xFF.
    bank.ResetUserIterator(KYR_FAMILY_KESTREL);
    EXPECT_FALSE(bank.HasNextUser());
    EXPECT_EQ(bank.HasUsers(), 0);
    EXPECT_EQ(bank.CurrentBasicUserCount(), 0);
    EXPECT_EQ(bank.GetBasicUserAt(0), nullptr);
    KYR_USER_RECORD u;
    EXPECT_FALSE(bank.AppendBasicUser(u));
    EXPECT_FALSE(bank.Set(std::vector<uint8_t>(4096, 0)));
    EXPECT_EQ(bank.Get(), std::vector<uint8_t>(4096, 0xFF));
}

// ORIOLE banks take extended records and KESTREL banks basic ones. Using the other kind fails
// before the bank is touched, since the slot size would be wrong.
TEST(DataBank, FamilyMustMatchTheSlotKind) {
    CKyrDataBank bank;
    bank.SetReaderFamily(KYR_FAMILY_ORIOLE);
    KYR_USER_RECORD u = UserFromBytes(kUsers[0]);
    EXPECT_EQ(bank.GetBasicUserAt(0), nullptr);
    EXPECT_FALSE(bank.SetBasicUserAt(0, u));
    EXPECT_FALSE(bank.AppendBasicUser(u));
    bank.SetReaderFamily(KYR_FAMILY_KESTREL);
    KYR_EXT_USER_RECORD x = ExtUser(0);
    EXPECT_FALSE(bank.SetExtendedUserAt(0, x));
    EXPECT_EQ(bank.GetExtendedUserAt(0), nullptr);
    // These families have no slot layout here, so nothing can be counted or walked even though
    // HasUsers reports used bytes.
    for (KYR_FAMILY f : {KYR_FAMILY_UNKNOWN, KYR_FAMILY_MERLIN, static_cast<KYR_FAMILY>(99)}) {
        bank.ResetUserIterator(f);
        ASSERT_TRUE(bank.Set(std::vector<uint8_t>(4096, 0)));
        EXPECT_FALSE(bank.HasNextUser());
        EXPECT_EQ(bank.CurrentBasicUserCount(), 0);
        EXPECT_EQ(bank.CurrentExtendedUserCount(), 0);
        EXPECT_EQ(bank.HasUsers(), 1);
        // Blanks the bank again, so the next family and the check after the loop start from an
        // empty one.
        ASSERT_TRUE(bank.Set(std::vector<uint8_t>(4096, 0xFF)));
    }
    EXPECT_EQ(bank.Get(), std::vector<uint8_t>(4096, 0xFF));
}

TEST(DataBank, RefusedRecordLeavesTheBankUnchanged) {
    // The verification switches are global and affect later tests, so the old value is kept and
    // put back below. The EXPECT macros do not leave the test, so the restore is reached even
    // after a failed check.
    const uint32_t saved = CKyrGlobals::verifications.load();
    CKyrGlobals::verifications = 0xFFFFFFFFu;
    CKyrDataBank bank;
    bank.SetReaderFamily(KYR_FAMILY_KESTREL);
    KYR_USER_RECORD u = UserFromBytes(kUsers[0]);
    u.timeZone = 62;
    // Bad field values are reported by exception, not by a false return as with a full bank or a
    // wrong index.
    EXPECT_THROW(bank.SetBasicUserAt(0, u), CKyrDataErrorException);
    bank.SetReaderFamily(KYR_FAMILY_ORIOLE);
    KYR_EXT_USER_RECORD x = ExtUser(0);
    // Hours end at 23, so 24 is the first value refused.
    x.pXUD.pTI[1].hour_beg = 24;
    EXPECT_THROW(bank.AppendExtendedUser(x), CKyrDataErrorException);
    CKyrGlobals::verifications = saved;
    EXPECT_EQ(bank.Get(), std::vector<uint8_t>(4096, 0xFF));
}

TEST(DataBank, ShortReplyAndWrongSizedArraysAreRefused) {
    CKyrDataBank bank;
    // Unlike raw data, a bank needs its full length. One missing byte refuses the reply, and the
    // zeros that did arrive must not reach the bank.
    EXPECT_EQ(Decode(bank, std::vector<uint8_t>(4095, 0x00)), 0);
    EXPECT_EQ(bank.GetError(), KYR_ERROR_SHORTRSP);
    EXPECT_EQ(Decode(bank, {}), 0);
    EXPECT_EQ(bank.Get(), std::vector<uint8_t>(4096, 0xFF));
    EXPECT_EQ(bank.FromBinary(nullptr), 0);
    EXPECT_EQ(bank.GetError(), KYR_ERROR_NULLBUFFER);
    EXPECT_FALSE(bank.Set(std::vector<uint8_t>(4095, 0)));
    EXPECT_FALSE(bank.Set(std::vector<uint8_t>(4097, 0)));
    EXPECT_EQ(bank.Get(), std::vector<uint8_t>(4096, 0xFF));
    // After the refusals, a full reply must still decode. The counting pattern would show bytes
    // that were shifted or left out.
    ASSERT_EQ(Decode(bank, Counting(4096, 0)), 1);
    EXPECT_EQ(bank.Get(), Counting(4096, 0));
}
