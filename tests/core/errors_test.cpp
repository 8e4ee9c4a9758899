/*
 * Checks the error state that library objects carry: an error, a numeric code, and the module and
 * line that reported it. A failing object records all four through a protected setter, and from
 * there they can be copied to another object or thrown as an exception. The names of the errors
 * and the defaults of the global settings are checked as well.
 */
#include <gtest/gtest.h>

#include "rdraccess/errors.h"
#include "rdraccess/globals.h"

using namespace Tarnwick::RdrAccess;

namespace {
// Exposes the protected setters the way a failing object uses them.
class Failing : public CKyrErrorBase {
public:
    // The setter returns 0, so a failing method can record the error and return its failure value
    // in one statement. This form leaves the code at 0.
    int32_t Fail(KYR_ERROR err) { return _SetError("KyrTest", 42, err); }
    int32_t Fail(KYR_ERROR err, int32_t code) { return _SetError("KyrTest", 43, err, code); }
};
}  // namespace

TEST(ErrorBase, NewObjectIsClear) {
    CKyrErrorBase e;
    EXPECT_EQ(e.GetError(), KYR_ERROR_NONE);
    EXPECT_EQ(e.GetErrorCode(), 0u);
    EXPECT_EQ(e.GetErrorFile(), "None");
    EXPECT_EQ(e.GetErrorLine(), 0);
    EXPECT_EQ(e.IsSuccess(), 1);
}

TEST(ErrorBase, SetErrorRecordsModuleLineAndCode) {
    Failing f;
    EXPECT_EQ(f.Fail(KYR_ERROR_WINDOWS), 0);
    EXPECT_EQ(f.GetError(), KYR_ERROR_WINDOWS);
    EXPECT_EQ(f.GetErrorCode(), 0u);
    EXPECT_EQ(f.GetErrorFile(), "KyrTest");
    EXPECT_EQ(f.GetErrorLine(), 42);
    EXPECT_EQ(f.IsSuccess(), 0);

    EXPECT_EQ(f.Fail(KYR_ERROR_WAITING, 4), 0);
    EXPECT_EQ(f.GetErrorCode(), 4u);
    // The code is passed signed but kept unsigned, so -1 reads back as 4294967295.
    EXPECT_EQ(f.Fail(KYR_ERROR_WAITING, -1), 0);
    EXPECT_EQ(f.GetErrorCode(), 4294967295u);

    f.ClearError();
    EXPECT_EQ(f.IsSuccess(), 1);
    EXPECT_EQ(f.GetErrorFile(), "None");
    EXPECT_EQ(f.GetErrorLine(), 0);
}

TEST(ErrorBase, CopyKeepsAllFourFields) {
    Failing f;
    f.Fail(KYR_ERROR_TAPI, 77);
    CKyrErrorBase into;
    // Copying also returns 0, which lets a caller pass on the failure of an inner object in one
    // step.
    EXPECT_EQ(into.CopyErrorInfo(f), 0);
    CKyrErrorBase copied(f);
    for (const CKyrErrorBase* e : {&into, &copied}) {
        EXPECT_EQ(e->GetError(), KYR_ERROR_TAPI);
        EXPECT_EQ(e->GetErrorCode(), 77u);
        EXPECT_EQ(e->GetErrorFile(), "KyrTest");
        EXPECT_EQ(e->GetErrorLine(), 43);
    }
    CKyrErrorBase withCode(KYR_ERROR_VERIFY, 3);
    EXPECT_EQ(withCode.GetError(), KYR_ERROR_VERIFY);
    EXPECT_EQ(withCode.GetErrorCode(), 3u);
    EXPECT_EQ(withCode.GetErrorFile(), "None");
}

TEST(ErrorBase, ExceptionCarriesCopyAndNamesTheError) {
    Failing f;
    f.Fail(KYR_ERROR_RXTIMEOUT);
    try {
        throw CKyrErrorException(f);
    } catch (const CKyrErrorBase& e) {
        EXPECT_EQ(e.GetError(), KYR_ERROR_RXTIMEOUT);
        EXPECT_EQ(e.GetErrorFile(), "KyrTest");
        // The exception derives from both the error base and std::exception, so either handler
        // catches it. This cast crosses from one base to the other.
        const auto* ex = dynamic_cast<const std::exception*>(&e);
        ASSERT_NE(ex, nullptr);
        EXPECT_NE(std::string(ex->what()).find("KYR_ERROR_RXTIMEOUT (2)"), std::string::npos);
    }
    EXPECT_STREQ(KyrErrorName(26), "KYR_ERROR_ML_NAK");
    // 26 is the last error with a name; numbers beyond it or below zero get the fallback text.
    EXPECT_STREQ(KyrErrorName(27), "KYR_ERROR_UNKNOWN");
    EXPECT_STREQ(KyrErrorName(-1), "KYR_ERROR_UNKNOWN");
}

// These settings are shared by the whole process, so a test that changes one has to restore it or
// this one may fail.
TEST(Globals, Defaults) {
    EXPECT_EQ(CKyrGlobals::verifications.load(), 4294967294u);
    EXPECT_EQ(CKyrGlobals::mlVerifications.load(), 4294967295u);
    EXPECT_EQ(CKyrGlobals::exceptions.load(), 0);
    EXPECT_EQ(CKyrGlobals::allowHexID.load(), 1);
    EXPECT_EQ(CKyrGlobals::allowZeroID.load(), 1);
    EXPECT_EQ(CKyrGlobals::useHRBaudRates.load(), 0);
    EXPECT_EQ(CKyrGlobals::handleGarbage.load(), 1);
    EXPECT_EQ(CKyrGlobals::modemAutoStart.load(), 1);
    EXPECT_EQ(CKyrGlobals::maxGarbageTime.load(), 5000u);
}
