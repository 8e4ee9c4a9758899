// Checks shared by the tests of the clock, time-zone, setup and extended
// setup codecs.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "rdraccess/errors.h"
#include "rdraccess/globals.h"
#include "rdraccess/validators.h"

namespace config_checks {

using namespace Tarnwick::RdrAccess;

// Restores the process-wide check bits after a test changed them.
class ChecksRestored : public ::testing::Test {
protected:
    void SetUp() override { saved_ = CKyrGlobals::verifications.load(); }
    void TearDown() override { CKyrGlobals::verifications.store(saved_); }
    static void CheckOff(uint32_t bits) {
        CKyrGlobals::verifications.store(CKyrGlobals::verifications.load() & ~bits);
    }
    uint32_t saved_ = 0;
};

// The data error a call raises, or 0 when it raises none.
template <class F>
int32_t DataErrorOf(F&& f) {
    try {
        f();
    } catch (const CKyrDataErrorException& e) {
        return static_cast<int32_t>(e.GetDataError());
    }
    return 0;
}

struct BadReply {
    const uint8_t* buf;
    uint8_t code;
    uint16_t len;
    KYR_ERROR err;
};

// Each reply is refused with its error, from module kyrdata, and leaves a
// record that started as `start` equal to it (`same(record, start)`).
template <class Codec, class Record, class Same>
void ExpectRefused(std::initializer_list<BadReply> replies, const Record& start, Same same) {
    for (const BadReply& r : replies) {
        SCOPED_TRACE(testing::Message() << "code " << int(r.code) << " len " << r.len
                                        << (r.buf ? "" : " null buffer"));
        Record got = start;
        Codec dec(&got);
        dec.rspType = r.code;
        dec.rspLen = r.len;
        EXPECT_EQ(dec.FromBinary(r.buf), 0);
        EXPECT_EQ(dec.GetError(), r.err);
        EXPECT_EQ(dec.GetErrorFile(), "kyrdata");
        EXPECT_TRUE(same(got, start));
    }
}

}  // namespace config_checks
