// Fuzz harness of the collection of a multi-fragment user reply: the user
// codec fed one reply fragment at a time, as the get-user loop hands them
// over, then asked to decode.
//
// Input: byte 0 holds the options (bit 0: header-only; bit 1: the codec is
// told the fragment number of each reply header); then fragments, each
// [fragment number of the reply header, reply code, length high, length low,
// that many payload bytes] (a length past the input takes what is left).
// At most 12 fragments are fed.
//
// A model of the collection (the expected total, 48 bytes for a header and
// 1648 for a full user; the fragment asked for next; the bytes so far) says
// what each fragment must do. Checked:
//  - a fragment is taken exactly when its number is the one asked for (when
//    the codec is told numbers), fragment 1 carries reply code 50 or 51, it
//    has a payload, and it does not carry the collected bytes past the total;
//    a refused one stores nothing and leaves the count as it was;
//  - the collected message is the concatenation of the accepted payloads;
//  - decoding succeeds exactly when the whole message was collected; until
//    then the host's record is left as it was; a decoded header-only user
//    holds no template, and a full one holds the received templates;
//  - the payload blocks are exact heap copies, so a read past one is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "rdraccess/errors.h"
#include "rdraccess/finger_user.h"

namespace {

using namespace Tarnwick::RdrAccess;

constexpr int kMaxFragments = 12;

// A record whose every byte differs from a fresh one, so that a decode that
// touches it shows.
void Prefill(KYR_ML_USER& u) {
    u.pUserHeader.seqNum = 0xBEEF;
    u.pUserHeader.pID.SetID("PREVIOUS");
    u.pUserHeader.threshold = 0x77;
    for (KYR_ML_TEMPLATE& t : u.pUserTemplate) std::memset(t.str.data(), 0x5C, t.str.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const bool headerOnly = (data[0] & 1) != 0;
    const bool numbered = (data[0] & 2) != 0;

    KYR_ML_USER user;
    Prefill(user);
    const KYR_ML_USER before(user);
    CKyrMLUser codec(&user, headerOnly ? 1 : 0, 632);
    int32_t headerFragment = 0;
    if (numbered) codec.SetRxFragmentSource([&headerFragment] { return headerFragment; });

    const size_t total = headerOnly ? CKyrMLUser::kInHeaderLen : CKyrMLUser::kInFullLen;
    std::vector<uint8_t> collected;
    size_t i = 1;
    for (int f = 0; f < kMaxFragments && i + 4 <= size; ++f) {
        headerFragment = data[i];
        const uint8_t type = data[i + 1];
        size_t len = static_cast<size_t>(data[i + 2]) << 8 | data[i + 3];
        i += 4;
        if (len > size - i) len = size - i;
        const uint8_t* payload = data + i;
        i += len;

        // The scanner hands an empty payload over as no buffer.
        std::unique_ptr<uint8_t[]> block(new uint8_t[len]);
        if (len != 0) std::memcpy(block.get(), payload, len);
        // The scanner gives the reply code of a first fragment, 0 for later ones.
        codec.rspType = headerFragment == 1 ? type : 0;
        codec.rspLen = static_cast<uint16_t>(len);
        const uint8_t asked = codec.mFragmentNum;
        const size_t countBefore = static_cast<size_t>(codec.GetBytesTransferred());
        const int32_t r = codec.FromBinary(len != 0 ? block.get() : nullptr);

        const bool takes = len != 0 && (!numbered || headerFragment == asked) &&
                           (asked != 1 || codec.rspType == 50 || codec.rspType == 51) &&
                           collected.size() + len <= total;
        FUZZ_CHECK(r == (takes ? 1 : 0), "user collection verdict");
        if (r == 0) {
            const KYR_ERROR e = codec.GetError();
            FUZZ_CHECK(e == KYR_ERROR_RESPONSE || e == KYR_ERROR_WRONGTYPE || e == KYR_ERROR_NULLBUFFER,
                       "user collection error");
            FUZZ_CHECK(static_cast<size_t>(codec.GetBytesTransferred()) == countBefore, "user collection count");
            codec.ClearError();
            // The loop ends on a failed transaction: nothing is decoded.
            break;
        }
        collected.insert(collected.end(), payload, payload + len);
        FUZZ_CHECK(static_cast<size_t>(codec.GetBytesTransferred()) == collected.size(), "user collection count");
        FUZZ_CHECK(std::memcmp(codec.GetMessage().data(), collected.data(), collected.size()) == 0,
                   "user collection bytes");
        if (codec.IsCompletelyReceived()) break;
        // A full request asks for the next fragment; a header-only one asks
        // for fragment 1 each time.
        if (!headerOnly) codec.mFragmentNum = static_cast<uint8_t>(codec.mFragmentNum + 1);
    }

    const bool complete = collected.size() == total;
    FUZZ_CHECK(codec.IsCompletelyReceived() == complete, "user collection completeness");
    const bool decoded = codec.DecodeMessage();
    FUZZ_CHECK(decoded == complete, "user decode verdict");
    if (!decoded) {
        FUZZ_CHECK(user.IsEquivalentTo(before), "user left as it was");
        return 0;
    }
    FUZZ_CHECK(user.pUserHeader.seqNum == (collected[0] << 8 | collected[1]), "user sequence number");
    FUZZ_CHECK(std::memcmp(user.pUserHeader.pID.pStr.data(), collected.data() + 2, 26) == 0, "user identifier");
    for (size_t t = 0; t < user.pUserTemplate.size(); ++t) {
        const auto& got = user.pUserTemplate[t].str;
        if (headerOnly) {
            for (uint8_t b : got) FUZZ_CHECK(b == 0, "header-only user keeps no template");
        } else {
            const size_t at = total - 2 * got.size() + t * got.size();
            FUZZ_CHECK(std::memcmp(got.data(), collected.data() + at, got.size()) == 0, "user template");
        }
    }
    return 0;
}
