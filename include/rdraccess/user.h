// Hand-reader templates and user records with their codecs.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace Tarnwick::RdrAccess {

// The nine bytes that summarise the shape of a hand, with the host-side
// arithmetic on them: comparing two templates to a score, moving a stored
// template towards a new sample, and averaging enrolment samples.
//
// Each byte is a circular quantity: differences are taken modulo 256, the
// shorter way round.
class KYR_TEMPLATE {
public:
    static constexpr int32_t KYR_LEN_TEMPLATE = 9;

    // Score of an invalid template, and of a comparison that hit a byte beyond
    // the tolerance (20000 / 9).
    static constexpr int32_t kScoreInvalid = 3000;
    static constexpr int32_t kScoreOutOfTolerance = 2222;

    KYR_TEMPLATE() noexcept = default;
    KYR_TEMPLATE(const KYR_TEMPLATE&) = default;
    KYR_TEMPLATE& operator=(const KYR_TEMPLATE&) = default;
    KYR_TEMPLATE(KYR_TEMPLATE&&) noexcept = default;
    KYR_TEMPLATE& operator=(KYR_TEMPLATE&&) noexcept = default;
    ~KYR_TEMPLATE() { Dispose(); }

    // Copies the bytes when the array holds exactly nine of them; otherwise
    // returns false and changes nothing.
    bool Set(std::span<const uint8_t> aTemplate) noexcept;
    std::vector<uint8_t> Get() const;

    std::unique_ptr<KYR_TEMPLATE> Clone() const;
    // Copies the nine bytes of `other`; a null argument changes nothing.
    void Copy(const KYR_TEMPLATE* other) noexcept;
    bool IsEquivalentTo(const KYR_TEMPLATE& other) const noexcept;
    // Invalid: byte 1 is 255 and byte 0 is 250 or more.
    bool IsValid() const noexcept;
    // Special: all nine bytes equal.
    bool IsSpecial() const noexcept;

    // Compares this template (the sample) with `ref`: 0 for identical
    // templates, the mean of the squared byte differences (byte 8 counts
    // twice as much), 2222 when any byte differs by more than 50, 3000 when
    // either template is invalid.
    int32_t Score(const KYR_TEMPLATE& ref) const noexcept;
    // Scores like Score; when nThreshold is not 0 and the score is below
    // nThreshold * 80 / 100, moves `ref` a fifth of the way towards this
    // sample. Bytes a comparison stopped before count as a difference of 0.
    int32_t ScoreAndUpdate(KYR_TEMPLATE& ref, int32_t nThreshold) const noexcept;

    // The averaging list: references to enrolment samples the host owns.
    // Creates an empty list of nArrayLen slots (none for a length of 0 or less).
    void InitAvgTmplArray(int32_t nArrayLen);
    // Drops the list; appending and averaging fail afterwards.
    void DeleteAvgTmplArray() noexcept;
    // Stores the reference in the next slot and returns the new count; 0 when
    // there is no list, it is full, or the sample is null. The sample must
    // outlive its place in the list.
    int32_t AppendToAvgTmplArray(const KYR_TEMPLATE* sample);
    // Removes the sample at nIndex (0 to count - 1), moving the later ones
    // down; returns the new count, or 0 when there is no list or the index is
    // outside the appended samples.
    int32_t RemoveFromAvgTmplArray(int32_t nIndex) noexcept;
    // Averages the appended samples into this template, byte by byte, across
    // the wrap-around where the values straddle it. Returns 1; 0 without a
    // list or without an appended sample, leaving the template unchanged.
    int32_t SetAvgEnrollmentTemplate() noexcept;

    int32_t GetAvgTmplArrayLen() const noexcept { return nAvgTmplArrayLen; }
    int32_t GetAvgTmplSet() const noexcept { return static_cast<int32_t>(ppAvgTmplArray.size()); }
    // The sample in slot nIndex, or null outside the appended samples.
    const KYR_TEMPLATE* GetAvgTmpl(int32_t nIndex) const noexcept;

    // Drops the averaging list. Idempotent.
    void Dispose() noexcept { DeleteAvgTmplArray(); }

    // The template vector; zeros after construction.
    std::array<uint8_t, KYR_LEN_TEMPLATE> str{};

private:
    // Appended samples in slot order; its size is the number appended.
    std::vector<const KYR_TEMPLATE*> ppAvgTmplArray;
    int32_t nAvgTmplArrayLen = 0;
};

// Authority level of a user (3 bits on the wire).
enum KYR_AUTHORITY_LEVEL : int32_t {
    KYR_AUTHORITY_NONE = 0,
    KYR_AUTHORITY_SERVICE = 1,
    KYR_AUTHORITY_SETUP = 2,
    KYR_AUTHORITY_MANAGEMENT = 3,
    KYR_AUTHORITY_ENROLLMENT = 4,
    KYR_AUTHORITY_SECURITY = 5,
};

// Function keys a user may use (bits of KYR_EXT_USER_DATA::fkmask).
enum KYR_FK_MASKS : uint16_t {
    KYR_F1 = 1,
    KYR_F2 = 2,
    KYR_F3 = 4,
    KYR_F4 = 8,
    KYR_F5 = 16,
    KYR_F6 = 32,
    KYR_F7 = 64,
    KYR_F8 = 128,
    KYR_F9 = 256,
    KYR_F10 = 512,
};

}  // namespace Tarnwick::RdrAccess
