// Template arithmetic: scoring, updating and averaging enrolment samples.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "rdraccess/user.h"

namespace Tarnwick::RdrAccess {

namespace {

constexpr int32_t kLen = KYR_TEMPLATE::KYR_LEN_TEMPLATE;
// A byte difference above this ends the comparison.
constexpr int32_t kTolerance = 50;
// Sum that stands for a comparison beyond the tolerance (20000 / 9 = 2222).
constexpr int32_t kOutOfToleranceSum = 20000;
// Byte values outside [kWrapLow, kWrapHigh] mean the samples may straddle
// the wrap-around point; they are averaged shifted by kWrapShift.
constexpr int kWrapLow = 32;
constexpr int kWrapHigh = 224;
constexpr int kWrapShift = 64;

// Signed difference of byte i, the shorter way round the circle; byte 8
// counts double.
int32_t ByteDifference(const KYR_TEMPLATE& t, const KYR_TEMPLATE& r, int32_t i) noexcept {
    const auto d = static_cast<int8_t>(static_cast<uint8_t>(t.str[i] - r.str[i]));
    return i == kLen - 1 ? 2 * d : d;
}

// Scores t against r, storing each byte's difference in diffs (0 for bytes the
// comparison stopped before).
int32_t ScoreWithDifferences(const KYR_TEMPLATE& t, const KYR_TEMPLATE& r,
                             std::array<int32_t, kLen>& diffs) noexcept {
    diffs.fill(0);
    if (!t.IsValid() || !r.IsValid()) return KYR_TEMPLATE::kScoreInvalid;
    int32_t sum = 0;
    for (int32_t i = 0; i < kLen; ++i) {
        const int32_t d = ByteDifference(t, r, i);
        diffs[i] = d;
        if (std::abs(d) > kTolerance) {
            sum = kOutOfToleranceSum;
            break;
        }
        sum += d * d;
    }
    return sum / kLen;
}

}  // namespace

bool KYR_TEMPLATE::Set(std::span<const uint8_t> aTemplate) noexcept {
    if (aTemplate.size() != str.size()) return false;
    std::copy(aTemplate.begin(), aTemplate.end(), str.begin());
    return true;
}

std::vector<uint8_t> KYR_TEMPLATE::Get() const { return {str.begin(), str.end()}; }

std::unique_ptr<KYR_TEMPLATE> KYR_TEMPLATE::Clone() const {
    auto copy = std::make_unique<KYR_TEMPLATE>();
    copy->str = str;
    return copy;
}

void KYR_TEMPLATE::Copy(const KYR_TEMPLATE* other) noexcept {
    if (other != nullptr) str = other->str;
}

bool KYR_TEMPLATE::IsEquivalentTo(const KYR_TEMPLATE& other) const noexcept {
    return str == other.str;
}

bool KYR_TEMPLATE::IsValid() const noexcept { return !(str[1] == 255 && str[0] >= 250); }

bool KYR_TEMPLATE::IsSpecial() const noexcept {
    return std::all_of(str.begin(), str.end(), [this](uint8_t b) { return b == str[0]; });
}

int32_t KYR_TEMPLATE::Score(const KYR_TEMPLATE& ref) const noexcept {
    std::array<int32_t, kLen> diffs{};
    return ScoreWithDifferences(*this, ref, diffs);
}

int32_t KYR_TEMPLATE::ScoreAndUpdate(KYR_TEMPLATE& ref, int32_t nThreshold) const noexcept {
    std::array<int32_t, kLen> diffs{};
    const int32_t score = ScoreWithDifferences(*this, ref, diffs);
    // 64-bit so that a large threshold cannot overflow the product.
    const int64_t limit = static_cast<int64_t>(nThreshold) * 80 / 100;
    if (nThreshold != 0 && score < limit) {
        for (int32_t i = 0; i < kLen; ++i) {
            // Integer division truncates towards zero, as the update wants.
            ref.str[i] = static_cast<uint8_t>(ref.str[i] + diffs[i] / 5);
        }
    }
    return score;
}

void KYR_TEMPLATE::InitAvgTmplArray(int32_t nArrayLen) {
    ppAvgTmplArray.clear();
    nAvgTmplArrayLen = std::max<int32_t>(nArrayLen, 0);
}

void KYR_TEMPLATE::DeleteAvgTmplArray() noexcept {
    ppAvgTmplArray.clear();
    ppAvgTmplArray.shrink_to_fit();
    nAvgTmplArrayLen = 0;
}

int32_t KYR_TEMPLATE::AppendToAvgTmplArray(const KYR_TEMPLATE* sample) {
    if (sample == nullptr || nAvgTmplArrayLen <= 0) return 0;
    if (GetAvgTmplSet() >= nAvgTmplArrayLen) return 0;
    ppAvgTmplArray.push_back(sample);
    return GetAvgTmplSet();
}

int32_t KYR_TEMPLATE::RemoveFromAvgTmplArray(int32_t nIndex) noexcept {
    if (nAvgTmplArrayLen <= 0 || nIndex < 0 || nIndex >= GetAvgTmplSet()) return 0;
    ppAvgTmplArray.erase(ppAvgTmplArray.begin() + nIndex);
    return GetAvgTmplSet();
}

const KYR_TEMPLATE* KYR_TEMPLATE::GetAvgTmpl(int32_t nIndex) const noexcept {
    if (nIndex < 0 || nIndex >= GetAvgTmplSet()) return nullptr;
    return ppAvgTmplArray[static_cast<size_t>(nIndex)];
}

int32_t KYR_TEMPLATE::SetAvgEnrollmentTemplate() noexcept {
    if (nAvgTmplArrayLen <= 0) return 0;
    const auto n = ppAvgTmplArray.size();
    // Without a sample there is nothing to average (and no division by zero).
    if (n == 0) return 0;
    std::array<uint8_t, kLen> out{};
    for (int32_t i = 0; i < kLen; ++i) {
        const bool straddles = std::any_of(ppAvgTmplArray.begin(), ppAvgTmplArray.end(),
            [i](const KYR_TEMPLATE* s) { return s->str[i] < kWrapLow || s->str[i] > kWrapHigh; });
        float sum = 0.0f;
        for (const KYR_TEMPLATE* s : ppAvgTmplArray) {
            const int v = straddles ? (s->str[i] + kWrapShift) % 256 : s->str[i];
            sum += static_cast<float>(v);
        }
        float avg = sum / static_cast<float>(n);
        if (straddles) avg -= static_cast<float>(kWrapShift);
        // Round half up from the value truncated towards zero, then wrap.
        const float t = std::trunc(avg);
        const int rounded = static_cast<int>(t) + (avg - t >= 0.5f ? 1 : 0);
        out[i] = static_cast<uint8_t>(((rounded % 256) + 256) % 256);
    }
    str = out;
    return 1;
}

}  // namespace Tarnwick::RdrAccess
