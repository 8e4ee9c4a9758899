// Smart-card keys and the auto-update setting: exact key sizes, payload
// layouts, secret marking, and checks that run only through Verify().
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "rdraccess/globals.h"
#include "rdraccess/finger_keys.h"
#include "rdraccess/validators.h"

using namespace Tarnwick::RdrAccess;

namespace {

// Gives n bytes that rise by one from first, so Counting(16, 0xC0) is C0 up to CF and n = 0 is an
// empty vector. Neighbouring bytes differ, which makes a shifted or swapped byte show up in a
// comparison.
std::vector<uint8_t> Counting(size_t n, uint8_t first) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

// Encodes into a buffer four bytes longer than GetLen() and returns only the payload. For a 9-byte
// payload the buffer has 13 bytes, and the last four must still hold the 0xEE filler. The checks
// are EXPECTs, so after a failure the caller still gets the bytes to compare.
template <class Codec>
std::vector<uint8_t> Encode(Codec& codec) {
    std::vector<uint8_t> buf(codec.GetLen() + 4, 0xEE);
    EXPECT_EQ(codec.ToBinary(buf.data()), 1);
    EXPECT_FALSE(codec.Overrun());
    // Nothing past the payload's length is written.
    EXPECT_EQ(std::vector<uint8_t>(buf.end() - 4, buf.end()), std::vector<uint8_t>(4, 0xEE));
    buf.resize(codec.GetLen());
    return buf;
}

// A new record of each kind with its codec.
struct NewRecords {
    // The records stand before the codecs because members are built in declaration order and the
    // codecs take the records' addresses. The pointers in codecs[] lead to this object's own
    // members, so a copy of the struct would still point into the source.
    KYR_ML_ICLASS_KEY ic;
    KYR_ML_DESFIRE_KEY df;
    KYR_ML_MIFARE_KEY mf;
    KYR_ML_SMARTCARD_AUTO_UPDATES au;
    CKyrMLiClassKey icCodec{&ic};
    CKyrMLDESFireKey dfCodec{&df};
    CKyrMLMifareKey mfCodec{&mf};
    CKyrMLSmartCardAutoUpdates auCodec{&au};
    // The order here has to match the switch in Verify() and the codec index in the test cases.
    CKyrCmdData* codecs[4] = {&icCodec, &dfCodec, &mfCodec, &auCodec};
    // Verify() of codec i (0 iCLASS, 1 DESFire, 2 MIFARE, 3 auto updates).
    void Verify(int i) const {
        // Verify() is called on the concrete codec types, so the shared base pointers in codecs[]
        // are not used here. Any index other than 0, 1 or 2 ends up at auto updates.
        switch (i) {
            case 0: return icCodec.Verify();
            case 1: return dfCodec.Verify();
            case 2: return mfCodec.Verify();
            default: return auCodec.Verify();
        }
    }
};

class SmartCardChecks : public ::testing::Test {
protected:
    // The verification mask is static and shared by the whole process. Saving it here and putting
    // it back in TearDown() keeps a gate bit cleared by one test from switching off checks in
    // later ones.
    void SetUp() override { saved_ = CKyrGlobals::mlVerifications; }
    void TearDown() override { CKyrGlobals::mlVerifications = saved_; }
    uint32_t saved_ = 0;
};

}  // namespace

// ---- key values -----------------------------------------------------------

// Any length but the key's own is refused and leaves the key as it was.
template <class Value>
void CheckExactSize(size_t size) {
    Value v;
    EXPECT_EQ(v.GetValue(), std::vector<uint8_t>(size, 0)) << "new keys are all zero";
    const std::vector<uint8_t> first = Counting(size, 0x41);
    ASSERT_TRUE(v.SetValue(first));
    EXPECT_EQ(v.GetValue(), first);
    // For an 8-byte key this tries 0, 1, 7, 9 and 16 bytes. The refused bytes start at 0x90 and
    // the held key at 0x41, so even a partial copy before the refusal would be seen.
    for (size_t n : {size_t{0}, size_t{1}, size - 1, size + 1, size * 2}) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(v.SetValue(Counting(n, 0x90)));
        EXPECT_EQ(v.GetValue(), first);
    }
    // A refusal must not block later calls: a key of the right size still replaces the held one.
    const std::vector<uint8_t> second = Counting(size, 0x10);
    EXPECT_TRUE(v.SetValue(second));
    EXPECT_EQ(v.GetValue(), second);
}

TEST(SmartCardKeyValue, TakesExactlyItsSize) {
    CheckExactSize<KYR_ML_ICLASS_KEY_VALUE>(8);
    CheckExactSize<KYR_ML_DESFIRE_KEY_VALUE>(16);
    CheckExactSize<KYR_ML_MIFARE_KEY_VALUE>(6);
}

TEST(SmartCardKeyValue, DesfireLengthsSeventeenAndFourRefusedSixteenAccepted) {
    KYR_ML_DESFIRE_KEY_VALUE v;
    // The held bytes A0 to AF share no value with the refused keys, so one overwritten byte is
    // enough to fail the comparison.
    const std::vector<uint8_t> held = Counting(16, 0xA0);
    ASSERT_TRUE(v.SetValue(held));
    EXPECT_FALSE(v.SetValue(Counting(17, 1)));
    EXPECT_EQ(v.GetValue(), held);
    // A short key is not padded with zeros into a key of known bytes.
    EXPECT_FALSE(v.SetValue(std::vector<uint8_t>{1, 2, 3, 4}));
    EXPECT_EQ(v.GetValue(), held);
    EXPECT_TRUE(v.SetValue(Counting(16, 1)));
    EXPECT_EQ(v.GetValue(), Counting(16, 1));
}

TEST(SmartCardKeyValue, EquivalenceComparesEveryByteAndDisposeWipes) {
    KYR_ML_MIFARE_KEY_VALUE a, b;
    ASSERT_TRUE(a.SetValue(std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    ASSERT_TRUE(b.SetValue(std::vector<uint8_t>{1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(a.IsEquivalentTo(b));
    // Only the sixth byte differs, so a comparison that stops early would call the keys equal.
    ASSERT_TRUE(b.SetValue(std::vector<uint8_t>{1, 2, 3, 4, 5, 7}));
    EXPECT_FALSE(a.IsEquivalentTo(b));
    a.Dispose();
    EXPECT_EQ(a.GetValue(), std::vector<uint8_t>(6, 0));
    a.Dispose();  // idempotent
    EXPECT_EQ(a.GetValue(), std::vector<uint8_t>(6, 0));
}

// ---- codecs ---------------------------------------------------------------

TEST(SmartCardKeyCodecs, LayoutsAndLengths) {
    KYR_ML_ICLASS_KEY ic;
    // Designator first, then the key bytes as they were set: 1 + 8 = 9 bytes.
    ic.keyDesignator = 2;
    ASSERT_TRUE(ic.pKeyValue.SetValue(Counting(8, 0x11)));
    CKyrMLiClassKey icCodec(&ic);
    std::vector<uint8_t> want{2};
    for (uint8_t b : Counting(8, 0x11)) want.push_back(b);
    EXPECT_EQ(icCodec.GetLen(), 9);
    EXPECT_EQ(Encode(icCodec), want);

    KYR_ML_DESFIRE_KEY df;
    df.keyDesignator = 1;
    // The key level sits between designator and key, which gives 1 + 1 + 16 = 18 bytes. Designator
    // and level differ here so that swapping them would fail.
    df.keyLevel = 7;
    ASSERT_TRUE(df.pKeyValue.SetValue(Counting(16, 0xC0)));
    CKyrMLDESFireKey dfCodec(&df);
    want = {1, 7};
    for (uint8_t b : Counting(16, 0xC0)) want.push_back(b);
    EXPECT_EQ(dfCodec.GetLen(), 18);
    EXPECT_EQ(Encode(dfCodec), want);

    // Designator 2 and the card issuer's key type start with 02 04.
    KYR_ML_MIFARE_KEY mf;
    mf.keyDesignator = 2;
    mf.keyType = MIFARE_CARD_ISSUER_KEY_AB;
    ASSERT_TRUE(mf.pKeyValue.SetValue(std::vector<uint8_t>{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
    CKyrMLMifareKey mfCodec(&mf);
    EXPECT_EQ(mfCodec.GetLen(), 8);
    EXPECT_EQ(Encode(mfCodec), (std::vector<uint8_t>{2, 4, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5}));
}

TEST(SmartCardKeyCodecs, DefaultsOfNewRecords) {
    NewRecords n;
    // A new record carries designator 1, not 0, because Verify() refuses 0. Its key bytes stay
    // zero until SetValue() is called.
    EXPECT_EQ(Encode(n.icCodec), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0}));
    std::vector<uint8_t> desfire(18, 0);
    desfire[0] = desfire[1] = 1;
    EXPECT_EQ(Encode(n.dfCodec), desfire);
    EXPECT_EQ(Encode(n.mfCodec), (std::vector<uint8_t>{1, 1, 0, 0, 0, 0, 0, 0}));
    // Auto updates start enabled, with both two-byte counts at zero.
    EXPECT_EQ(Encode(n.auCodec), (std::vector<uint8_t>{1, 0, 0, 0, 0}));
}

TEST(SmartCardKeyCodecs, KeyPayloadsAreSecretAutoUpdatesAreNot) {
    KYR_ML_ICLASS_KEY ic;
    // The marking is the same with a record attached and without one, so it can be asked before
    // any key is set.
    EXPECT_EQ(CKyrMLiClassKey(&ic).GetSensitivity(), KYR_PAYLOAD_SECRET);
    EXPECT_EQ(CKyrMLiClassKey::GetNewInstance()->GetSensitivity(), KYR_PAYLOAD_SECRET);
    EXPECT_EQ(CKyrMLDESFireKey::GetNewInstance()->GetSensitivity(), KYR_PAYLOAD_SECRET);
    EXPECT_EQ(CKyrMLMifareKey::GetNewInstance()->GetSensitivity(), KYR_PAYLOAD_SECRET);
    EXPECT_EQ(CKyrMLSmartCardAutoUpdates::GetNewInstance()->GetSensitivity(), KYR_PAYLOAD_PUBLIC);
}

TEST(SmartCardKeyCodecs, NoRecordWritesNothingNoBufferIsRefused) {
    std::unique_ptr<CKyrCmdData> empty[] = {
        CKyrMLiClassKey::GetNewInstance(), CKyrMLDESFireKey::GetNewInstance(),
        CKyrMLMifareKey::GetNewInstance(), CKyrMLSmartCardAutoUpdates::GetNewInstance()};
    for (const auto& codec : empty) {
        std::vector<uint8_t> buf(codec->GetLen(), 0xEE);
        // A codec without a record reports success and leaves the buffer as it was. It even
        // accepts a null buffer, while the codecs with a record below return 0 for the same call.
        EXPECT_EQ(codec->ToBinary(buf.data()), 1);
        EXPECT_EQ(buf, std::vector<uint8_t>(codec->GetLen(), 0xEE));
        EXPECT_EQ(codec->ToBinary(nullptr), 1);
    }
    NewRecords n;
    for (CKyrCmdData* codec : n.codecs) {
        EXPECT_EQ(codec->ToBinary(nullptr), 0);
        EXPECT_EQ(codec->GetError(), KYR_ERROR_NULLBUFFER);
    }
}

TEST(SmartCardAutoUpdates, CountsTravelHighByteFirst) {
    KYR_ML_SMARTCARD_AUTO_UPDATES au;
    au.enable = 1;
    // 500 is 0x01F4 and travels as 01 F4; 60 is 0x003C and travels as 00 3C. With the enable byte
    // that makes five bytes.
    au.cardCount = 500;
    au.dayCount = 60;
    CKyrMLSmartCardAutoUpdates codec(&au);
    EXPECT_EQ(Encode(codec), (std::vector<uint8_t>{0x01, 0x01, 0xF4, 0x00, 0x3C}));
}

// ---- checks -----------------------------------------------------------------

TEST_F(SmartCardChecks, VerifyNamesTheRefusedFieldToBinaryDoesNotCheck) {
    struct Case {
        const char* what;
        // It receives all four records so that one signature serves every case; a lambda names
        // only the record it changes.
        std::function<void(KYR_ML_ICLASS_KEY&, KYR_ML_DESFIRE_KEY&, KYR_ML_MIFARE_KEY&,
                           KYR_ML_SMARTCARD_AUTO_UPDATES&)>
            spoil;
        int codec;  // 0 iCLASS, 1 DESFire, 2 MIFARE, 3 auto updates
        KYR_DATA_ERROR error;
        // Gate bits that must be cleared before the spoiled record passes. The last case needs
        // two, because with the enable check off the day count would still be refused.
        uint32_t gate;
    };
    const Case cases[] = {
        {"iclass designator 0", [](auto& k, auto&, auto&, auto&) { k.keyDesignator = 0; }, 0,
         KYR_DATA_ERROR_ML_ICLASS_KEY_DESIGNATOR, KYR_ML_VERIFY_ML_ICLASS_KEY_DESIGNATOR},
        {"iclass designator 3", [](auto& k, auto&, auto&, auto&) { k.keyDesignator = 3; }, 0,
         KYR_DATA_ERROR_ML_ICLASS_KEY_DESIGNATOR, KYR_ML_VERIFY_ML_ICLASS_KEY_DESIGNATOR},
        {"desfire designator 3", [](auto&, auto& k, auto&, auto&) { k.keyDesignator = 3; }, 1,
         KYR_DATA_ERROR_ML_DESFIRE_KEY_DESIGNATOR, KYR_ML_VERIFY_ML_DESFIRE_KEY_DESIGNATOR},
        {"mifare designator 0", [](auto&, auto&, auto& k, auto&) { k.keyDesignator = 0; }, 2,
         KYR_DATA_ERROR_ML_MIFARE_KEY_DESIGNATOR, KYR_ML_VERIFY_ML_MIFARE_KEY_DESIGNATOR},
        {"enable 2", [](auto&, auto&, auto&, auto& a) { a.enable = 2; }, 3,
         KYR_DATA_ERROR_ML_SMARTCARD_AUTO_UPDATE_ENABLE, KYR_ML_VERIFY_ML_SMARTCARD_AUTO_UPDATE_ENABLE},
        {"card count 501", [](auto&, auto&, auto&, auto& a) { a.cardCount = 501; }, 3,
         KYR_DATA_ERROR_ML_SMARTCARD_CARD_COUNT, KYR_ML_VERIFY_ML_SMARTCARD_CARD_COUNT},
        {"day count 61", [](auto&, auto&, auto&, auto& a) { a.dayCount = 61; }, 3,
         KYR_DATA_ERROR_ML_SMARTCARD_DAY_COUNT, KYR_ML_VERIFY_ML_SMARTCARD_DAY_COUNT},
        // The checks run in order: enable before the counts.
        {"enable and day count", [](auto&, auto&, auto&, auto& a) { a.enable = 9; a.dayCount = 99; }, 3,
         KYR_DATA_ERROR_ML_SMARTCARD_AUTO_UPDATE_ENABLE,
         KYR_ML_VERIFY_ML_SMARTCARD_AUTO_UPDATE_ENABLE | KYR_ML_VERIFY_ML_SMARTCARD_DAY_COUNT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The end of the previous round left a gate bit cleared, so the mask is filled again
        // before the defaults are checked.
        CKyrGlobals::mlVerifications = 0xFFFFFFFFu;
        NewRecords n;
        EXPECT_NO_THROW(n.Verify(c.codec));  // defaults pass
        c.spoil(n.ic, n.df, n.mf, n.au);
        try {
            n.Verify(c.codec);
            // Reached only when Verify() did not throw for the spoiled field.
            ADD_FAILURE() << "accepted";
        } catch (const CKyrDataErrorException& e) {
            EXPECT_EQ(e.GetDataError(), c.error);
        }
        // The encoder sends the value unchecked.
        std::vector<uint8_t> buf(n.codecs[c.codec]->GetLen());
        EXPECT_EQ(n.codecs[c.codec]->ToBinary(buf.data()), 1);
        // With its gate bit clear the check passes.
        CKyrGlobals::mlVerifications = 0xFFFFFFFFu & ~c.gate;
        // The record is still spoiled here, so passing is due to the cleared gate alone.
        EXPECT_NO_THROW(n.Verify(c.codec));
    }
}
