/*
 * Tests the codec that turns a fingerprint user record into message fragments and back, the
 * request that asks for such a record, and the record's own parts. Sample() supplies the data;
 * Cut() drives the sending side until the codec reports completion, while IncomingOf() and Feed()
 * build a reply by hand and push it in piece by piece. An outgoing message opens with one byte, an
 * incoming one with a two-byte sequence number, so the same header takes 47 bytes going out and 48
 * coming in. Receiving has a fixed order: collect all fragments, then call DecodeMessage() to fill
 * the record.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <numeric>
#include <vector>

#include "rdraccess/finger_user.h"
#include "rdraccess/globals.h"
#include "rdraccess/validators.h"
#include "records/config_codec_checks.h"

using namespace Tarnwick::RdrAccess;
using namespace std::chrono;

namespace {

using Bytes = std::vector<uint8_t>;

// A user whose every byte is its own: identifier, flags, numbers, dates and
// two templates of distinct patterns.
KYR_ML_USER Sample() {
    KYR_ML_USER u;
    u.pUserHeader.pID.SetID("Alice42");
    u.pUserHeader.bIsDirty = true;
    u.pUserHeader.bSecondFingerIsDuress = true;
    u.pUserHeader.templateCount = 2;
    u.pUserHeader.threshold = 0x51;
    u.pUserHeader.authority = 0x52;
    u.pUserHeader.timezone = 0x53;
    u.pUserHeader.pEffective.SetTicks(0x0102030405060708);
    u.pUserHeader.pExpires.SetTicks(0x1112131415161718);
    // Both patterns repeat every 256 bytes because the cast keeps only the low byte: at i = 256
    // they are back at 0 and 255. One rises by 7 and the other falls by 1, so swapped or shifted
    // templates do not compare equal.
    for (size_t i = 0; i < 800; ++i) {
        u.pUserTemplate[0].str[i] = static_cast<uint8_t>(i * 7);
        u.pUserTemplate[1].str[i] = static_cast<uint8_t>(255 - i);
    }
    return u;
}

// Cuts a message the way the command loop does: one ToBinary per fragment,
// the fragment number advanced while fragments remain.
std::vector<Bytes> Cut(CKyrMLUser& c) {
    std::vector<Bytes> slices;
    // The guard ends the loop after ten rounds, so a codec that never reports completion fails a
    // size check instead of hanging the test.
    for (int guard = 0; guard < 10 && !c.IsCompletelyTransmitted(); ++guard) {
        // GetLen() depends on the current fragment number, so it is asked again in each round
        // before ToBinary.
        Bytes buf(c.GetLen(), 0xEE);
        Bytes frame(buf.size() + 1, 0xEE);
        EXPECT_EQ(c.ToBinary(frame.data()), 1);
        EXPECT_EQ(frame.back(), 0xEE);  // exactly GetLen() bytes
        frame.pop_back();
        slices.push_back(frame);
        // After the last fragment the number stays at the total; completion has to come from
        // ToBinary itself, not from counting past the end.
        if (c.mTotalFragments > c.mFragmentNum) ++c.mFragmentNum;
    }
    return slices;
}

// The incoming message of Sample() with sequence number 0x0102.
Bytes IncomingOf(const KYR_ML_USER& u, uint8_t flags) {
    // Layout: 2 bytes sequence number, 26 identifier, 1 flags, 3 numbers, 8 + 8 dates, then 2 x
    // 800 template bytes, 1648 in all. The three numbers are written as literals, so they match
    // only records that keep the values of Sample().
    Bytes m = {0x01, 0x02};
    m.insert(m.end(), u.pUserHeader.pID.pStr.begin(), u.pUserHeader.pID.pStr.end());
    m.insert(m.end(), {flags, 0x51, 0x52, 0x53});
    m.insert(m.end(), u.pUserHeader.pEffective.pArray.begin(), u.pUserHeader.pEffective.pArray.end());
    m.insert(m.end(), u.pUserHeader.pExpires.pArray.begin(), u.pUserHeader.pExpires.pArray.end());
    for (const KYR_ML_TEMPLATE& t : u.pUserTemplate) m.insert(m.end(), t.str.begin(), t.str.end());
    return m;
}

// Hands one reply fragment to a collecting codec.
int32_t Feed(CKyrMLUser& c, const uint8_t* p, size_t n, uint8_t code) {
    // The codec takes the reply's code and length from these two members, so both must be set
    // before FromBinary.
    c.rspType = code;
    c.rspLen = static_cast<uint16_t>(n);
    return c.FromBinary(p);
}

}  // namespace

TEST(FingerUserMessage, HeaderOnlyPutOfANewRecordIsOneFragmentOf47Bytes) {
    KYR_ML_USER u;
    // The second argument selects the form: 1 sends the header alone, 0 the header with both
    // templates. The third is the largest fragment size.
    CKyrMLUser c(&u, 1, 722);
    const std::vector<Bytes> slices = Cut(c);
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_EQ(c.mTotalFragments, 1);
    EXPECT_EQ(c.GetAsciiTotalFragments(), '1');
    Bytes want = {0x10};
    want.insert(want.end(), 26, 0x00);
    want.insert(want.end(), {0x10, 0x00, 0x00, 0x00});  // templateCount 2 in bits 3 and 4
    // Copied from the record and not written out, because a new record starts with the current
    // time as its effective date.
    want.insert(want.end(), u.pUserHeader.pEffective.pArray.begin(),
                u.pUserHeader.pEffective.pArray.end());
    want.insert(want.end(), 8, 0x00);
    EXPECT_EQ(slices[0], want);
    EXPECT_TRUE(c.IsCompletelyTransmitted());
}

TEST(FingerUserMessage, FullPutIsCutIntoThreeSlicesForEitherFragmentSize) {
    struct Case {
        int32_t max;
        std::vector<size_t> sizes;
    };
    // The first slice is one byte shorter than the fragment size, the second is full and the third
    // takes the rest: 721 + 722 + 204 and 631 + 632 + 384 both give 1647. That is the 47-byte
    // header plus two templates of 800.
    for (const Case& k : {Case{722, {721, 722, 204}}, Case{632, {631, 632, 384}}}) {
        SCOPED_TRACE(k.max);
        KYR_ML_USER u = Sample();
        CKyrMLUser c(&u, 0, k.max);
        const std::vector<Bytes> slices = Cut(c);
        EXPECT_EQ(c.GetAsciiTotalFragments(), '3');
        ASSERT_EQ(slices.size(), k.sizes.size());
        Bytes joined;
        for (size_t i = 0; i < slices.size(); ++i) {
            EXPECT_EQ(slices[i].size(), k.sizes[i]) << i;
            joined.insert(joined.end(), slices[i].begin(), slices[i].end());
        }
        ASSERT_EQ(joined.size(), 1647u);
        EXPECT_EQ(joined[0], 0x00);                       // what: the full user
        // Eight bytes cover the seven characters and the zero after them.
        EXPECT_EQ(std::memcmp(&joined[1], "Alice42", 8), 0);
        // 0x15 is 1 for dirty, 4 for duress and 2 << 3 = 16 for the template count.
        EXPECT_EQ(joined[27], 0x15);                      // dirty, duress, two templates
        EXPECT_EQ(joined[28], 0x51);
        EXPECT_EQ(joined[31], 0x08);                      // effective, least significant first
        EXPECT_EQ(joined[39], 0x18);
        // Both templates cross a slice boundary for either size. With 722, for example, the cuts
        // fall at 721 and 1443, inside 47..846 and 847..1646, so these comparisons also prove that
        // no byte is lost or repeated at a cut.
        EXPECT_TRUE(std::equal(u.pUserTemplate[0].str.begin(), u.pUserTemplate[0].str.end(),
                               joined.begin() + 47));
        EXPECT_TRUE(std::equal(u.pUserTemplate[1].str.begin(), u.pUserTemplate[1].str.end(),
                               joined.begin() + 847));
    }
}

TEST(FingerUserMessage, FullReplyCollectedFromThreeFragmentsDecodes) {
    const KYR_ML_USER src = Sample();
    const Bytes msg = IncomingOf(src, 0x15);
    ASSERT_EQ(msg.size(), 1648u);
    KYR_ML_USER got;
    CKyrMLUser c(&got, 0, 722);
    ASSERT_EQ(Feed(c, msg.data(), 721, 50), 1);
    EXPECT_FALSE(c.IsCompletelyReceived());
    EXPECT_FALSE(c.DecodeMessage());  // not before the last fragment
    // Collecting does not depend on the codec counting by itself here: the caller sets the
    // fragment number before each further piece. Only the first fragment carries the response code
    // 50; the later ones are accepted with 0.
    c.mFragmentNum = 2;
    ASSERT_EQ(Feed(c, msg.data() + 721, 722, 0), 1);
    c.mFragmentNum = 3;
    ASSERT_EQ(Feed(c, msg.data() + 1443, 205, 0), 1);
    EXPECT_TRUE(c.IsCompletelyReceived());
    ASSERT_TRUE(c.DecodeMessage());
    EXPECT_EQ(got.pUserHeader.seqNum, 0x0102);
    // Sample() leaves the sequence number at its default 0xFFFF, so the expected record needs the
    // received one.
    KYR_ML_USER want = Sample();
    want.pUserHeader.seqNum = 0x0102;
    EXPECT_TRUE(got.IsEquivalentTo(want));
}

TEST(FingerUserMessage, FlagByteDecodesItsBitsAndTwoBitTemplateCount) {
    struct Case {
        uint8_t flags;
        bool dirty, noFinger, duress;
        uint8_t count;
    };
    // Bit 0 is dirty, bit 1 no finger, bit 2 duress, bits 3 and 4 the count. 0x1D = 1 + 4 + 8 + 16
    // gives count 3; 0xE2 sets bit 1 and the three top bits, which must not leak into the count.
    for (const Case& k : {Case{0x1D, true, false, true, 3}, Case{0xE2, false, true, false, 0},
                          Case{0x08, false, false, false, 1}}) {
        SCOPED_TRACE(int(k.flags));
        const Bytes msg = IncomingOf(Sample(), k.flags);
        KYR_ML_USER got;
        CKyrMLUser c(&got, 1, 722);
        // A header-only reply is complete after 48 bytes. Code 51 is accepted here just as 50 is
        // in the other tests.
        ASSERT_EQ(Feed(c, msg.data(), 48, 51), 1);
        ASSERT_TRUE(c.DecodeMessage());
        EXPECT_EQ(got.pUserHeader.bIsDirty, k.dirty);
        EXPECT_EQ(got.pUserHeader.bIsNoFingerEnroll, k.noFinger);
        EXPECT_EQ(got.pUserHeader.bSecondFingerIsDuress, k.duress);
        EXPECT_EQ(got.pUserHeader.templateCount, k.count);
    }
}

TEST(FingerUserMessage, HeaderOnlyDecodeClearsTheTemplatesOfAPreviousUser) {
    KYR_ML_USER rec = Sample();  // someone else's fingerprints
    const Bytes msg = IncomingOf(Sample(), 0x10);
    CKyrMLUser c(&rec, 1, 722);
    ASSERT_EQ(Feed(c, msg.data(), 48, 50), 1);
    ASSERT_TRUE(c.DecodeMessage());
    // Templates left over from the earlier user would otherwise be stored under the new
    // identifier.
    for (const KYR_ML_TEMPLATE& t : rec.pUserTemplate) {
        EXPECT_TRUE(std::all_of(t.str.begin(), t.str.end(), [](uint8_t b) { return b == 0; }));
    }
    EXPECT_EQ(rec.pUserHeader.seqNum, 0x0102);
}

// Each bad fragment is refused with its error, stores nothing and leaves the
// record as it was.
TEST(FingerUserMessage, CollectionRefusesFragmentsItCannotTake) {
    const Bytes msg = IncomingOf(Sample(), 0x10);
    // Longer than the largest length used below, 1649, so even a codec that wrongly copied a
    // refused fragment would read inside this buffer.
    Bytes big(2000, 0xAB);
    struct Case {
        const char* name;
        uint8_t fragment;      // the codec's fragment number
        int32_t rxFragment;    // the reply header's, -1 for no check
        uint8_t code;
        size_t before;         // bytes collected before the bad fragment
        size_t len;
        KYR_ERROR err;
    };
    // The total is 1648 bytes, so 1649 at once and 1443 + 206 are each one byte too many. The last
    // two rows have an acceptable size but a reply header number that differs from the fragment
    // the codec is waiting for.
    const Case cases[] = {
        {"past the total in fragment 1", 1, 1, 50, 0, 1649, KYR_ERROR_RESPONSE},
        {"past the total in fragment 3", 3, 3, 0, 1443, 206, KYR_ERROR_RESPONSE},
        {"wrong code in fragment 1", 1, 1, 52, 0, 721, KYR_ERROR_WRONGTYPE},
        {"hand code 88 in fragment 1", 1, 1, 88, 0, 721, KYR_ERROR_WRONGTYPE},
        {"fragment 3 when 2 was asked for", 2, 3, 0, 721, 722, KYR_ERROR_RESPONSE},
        {"fragment 1 again", 2, 1, 50, 721, 100, KYR_ERROR_RESPONSE},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        KYR_ML_USER rec = Sample();
        // The codec works on rec through a pointer, so an untouched copy is needed to show that a
        // refusal changed nothing.
        const KYR_ML_USER start = rec;
        CKyrMLUser c(&rec, 0, 722);
        if (k.before > 0) {
            // The earlier bytes go in as one piece before the fragment source is installed, so
            // this call is not subject to the number check. Even 1443 bytes are taken, since the
            // limit here is the message total and not the fragment size.
            ASSERT_EQ(Feed(c, big.data(), k.before, 50), 1);
        }
        c.mFragmentNum = k.fragment;
        c.SetRxFragmentSource([&k] { return k.rxFragment; });
        EXPECT_EQ(Feed(c, big.data(), k.len, k.code), 0);
        EXPECT_EQ(c.GetError(), k.err);
        EXPECT_EQ(c.GetBytesTransferred(), static_cast<int32_t>(k.before));
        EXPECT_FALSE(c.IsCompletelyReceived());
        EXPECT_FALSE(c.DecodeMessage());
        EXPECT_TRUE(rec.IsEquivalentTo(start));
    }
    KYR_ML_USER rec;
    CKyrMLUser c(&rec, 0, 722);
    EXPECT_EQ(Feed(c, nullptr, 0, 50), 0);
    EXPECT_EQ(c.GetError(), KYR_ERROR_NULLBUFFER);
    (void)msg;
}

TEST(FingerUserMessage, PayloadsAreMarkedPersonal) {
    KYR_ML_USER u;
    EXPECT_EQ(CKyrMLUser(&u, 0, 722).GetSensitivity(), KYR_PAYLOAD_PERSONAL);
    // The request holds no fingerprint, but its identifier alone is enough for the personal
    // marking.
    EXPECT_EQ(CKyrMLUserReq(&u.pUserHeader.pID, 0, 0).GetSensitivity(), KYR_PAYLOAD_PERSONAL);
}

TEST(FingerUserMessage, VerifyChecksTheIdentifierOnlyWhenCalled) {
    KYR_ML_USER u;  // all-zero identifier
    CKyrMLUser c(&u, 0, 722);
    EXPECT_EQ(config_checks::DataErrorOf([&] { c.Verify(); }), KYR_DATA_ERROR_MLID);
    // ToBinary does not call Verify, so a caller who wants a bad identifier stopped must call
    // Verify before sending.
    EXPECT_EQ(Cut(c).size(), 3u);  // sent unchecked all the same
    u.pUserHeader.pID.SetID("ok1");
    EXPECT_EQ(config_checks::DataErrorOf([&] { c.Verify(); }), 0);
}

TEST(FingerUserRequest, PayloadsOfBothGetCommands) {
    KYR_ML_ID id;
    id.SetID("AB");
    KYR_ML_USER fresh;
    KYR_ML_USER walked;
    walked.pUserHeader.seqNum = 0x1234;
    struct Case {
        const char* name;
        CKyrMLUserReq req;
        Bytes want;
        uint8_t totalDigit;
    };
    Bytes idHeader(id.pStr.begin(), id.pStr.end());
    idHeader.push_back(0x10);
    Bytes noId(26, 0x00);
    noId.push_back(0x01);
    // A request by identifier is 26 identifier bytes and a flag byte. A request for the next user,
    // with 1 as fourth argument, is the record's sequence number, high byte first, and a flag
    // byte. In the flags 0x10 means header only and 0x01 modified only; arguments such as 2 or 5
    // set neither bit.
    Case cases[] = {
        {"by id, header only", CKyrMLUserReq(&id, 1, 0), idHeader, '1'},
        {"by id, no identifier", CKyrMLUserReq(nullptr, 0, 1), noId, '1'},
        {"next on a fresh record", CKyrMLUserReq(nullptr, 0, 0, 1, &fresh), {0xFF, 0xFF, 0x00}, '1'},
        {"next, modified only, full", CKyrMLUserReq(nullptr, 0, 1, 1, &walked), {0x12, 0x34, 0x01},
         '1'},
        {"flags only for the value 1", CKyrMLUserReq(nullptr, 2, 5, 1, &walked), {0x12, 0x34, 0x00},
         '1'},
    };
    for (Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_EQ(k.req.GetLen(), k.want.size());
        Bytes out(k.want.size() + 1, 0xEE);
        EXPECT_EQ(k.req.ToBinary(out.data()), 1);
        EXPECT_EQ(out.back(), 0xEE);
        out.pop_back();
        EXPECT_EQ(out, k.want);
        EXPECT_EQ(k.req.GetAsciiTotalFragments(), k.totalDigit);
        // Later request fragments are empty with the digit '0'.
        k.req.mFragmentNum = 2;
        EXPECT_EQ(k.req.GetLen(), 0);
        EXPECT_EQ(k.req.GetAsciiTotalFragments(), '0');
        EXPECT_EQ(k.req.GetAsciiFragmentNum(), '2');
    }
    // mTotalFragments follows the size of the answer, one fragment for a header and three for a
    // full user, although the request itself announces '1' in both cases.
    EXPECT_EQ(CKyrMLUserReq(&id, 1, 0).mTotalFragments, 1);
    EXPECT_EQ(CKyrMLUserReq(&id, 0, 0).mTotalFragments, 3);
}

TEST(FingerUserRecords, TemplateTakesExactly800Bytes) {
    KYR_ML_TEMPLATE t;
    std::vector<uint8_t> bytes(800);
    std::iota(bytes.begin(), bytes.end(), uint8_t{0});
    ASSERT_TRUE(t.Set(bytes));
    EXPECT_EQ(t.Get(), bytes);
    // A wrong length is refused as a whole: nothing is cut or padded, and the previous 800 bytes
    // stay.
    for (size_t n : {size_t{0}, size_t{799}, size_t{801}}) {
        std::vector<uint8_t> other(n, 0x77);
        EXPECT_FALSE(t.Set(other)) << n;
        EXPECT_EQ(t.Get(), bytes) << n;
    }
    KYR_ML_TEMPLATE copy;
    // A null source is ignored, so the new template keeps the zeros it was built with.
    copy.Copy(nullptr);
    EXPECT_EQ(copy.str[5], 0);
    copy.Copy(&t);
    EXPECT_TRUE(copy.IsEquivalentTo(t));
    EXPECT_TRUE(t.Clone()->IsEquivalentTo(t));
}

TEST(FingerUserRecords, DatesTravelInTheMessageAsTheirEightBytes) {
    // 1 January 2000, 00:00:00 is 630822816000000000 ticks: least significant byte first.
    KYR_ML_USER u = Sample();
    ASSERT_TRUE(u.pUserHeader.pEffective.SetDateTime(2000, 1, 1));
    ASSERT_TRUE(u.pUserHeader.pExpires.SetDateTime(2031, 12, 31, 23, 59, 59));
    CKyrMLUser out(&u, 1, 722);
    const Bytes msg = Cut(out).at(0);
    const Bytes effective = {0x00, 0x40, 0xE4, 0x47, 0x02, 0x22, 0xC1, 0x08};
    // Offset 31 is the leading byte, 26 identifier bytes and 4 bytes of flags and numbers.
    EXPECT_TRUE(std::equal(effective.begin(), effective.end(), msg.begin() + 31));
    // The reader answers with the same bytes; they decode to the same dates.
    Bytes in = {0x00, 0x07};
    // From the identifier on, both directions share one layout. Replacing the leading byte by two
    // sequence bytes turns the 47 bytes sent into the 48 expected back.
    in.insert(in.end(), msg.begin() + 1, msg.end());
    KYR_ML_USER got;
    CKyrMLUser back(&got, 1, 722);
    ASSERT_EQ(Feed(back, in.data(), in.size(), 50), 1);
    ASSERT_TRUE(back.DecodeMessage());
    EXPECT_EQ(got.pUserHeader.pEffective, u.pUserHeader.pEffective);
    EXPECT_EQ(got.pUserHeader.pExpires.GetDateTime(), u.pUserHeader.pExpires.GetDateTime());
    // Built with chrono alone, so an error shared by SetDateTime and GetDateTime cannot hide.
    EXPECT_EQ(got.pUserHeader.pExpires.GetDateTime(),
              local_days{2031y / December / 31} + 23h + 59min + 59s);
}

TEST(FingerUserRecords, NewHeaderHoldsItsDefaults) {
    // The default effective date is the local time of construction, so it can only be checked
    // against a reading taken before and one taken after.
    const auto before = KYR_ML_USER_HEADER::LocalNow();
    KYR_ML_USER_HEADER h;
    const auto after = KYR_ML_USER_HEADER::LocalNow();
    EXPECT_EQ(h.seqNum, 0xFFFF);
    EXPECT_EQ(h.templateCount, 2);
    EXPECT_EQ(h.pExpires.GetTicks(), 0);
    EXPECT_GE(h.pEffective.GetDateTime(), before);
    EXPECT_LE(h.pEffective.GetDateTime(), after);
    // 26 + 4 + 16 + 1600 bytes: the outgoing message without its leading byte.
    EXPECT_EQ(KYR_ML_USER::KYR_LEN_ML_USER, 1646);
}
