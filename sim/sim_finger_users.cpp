// The user database of a simulated finger reader.
#include "sim_finger_users.h"

#include <algorithm>
#include <cstring>

namespace Tarnwick::RdrAccess::Sim {

namespace {

// Keeps the enrolled users of a simulated finger reader in a vector and answers each request with
// a NAK reason, kNakNone meaning success. Put is the one way in for users: Enroll builds a full
// message and sends it through Put as a host would. Identifiers pass IdValid before any lookup,
// and lookups compare their text only up to the first zero byte. New users go to the end with a
// rising sequence number, by which a host walks them through GetNext. The modified mark lives
// beside the header and is merged into the flag byte only when Reply builds an answer.
constexpr size_t kFlagsAt = SimFingerUserDb::kIdLen;  // flag byte within the header
constexpr uint8_t kDirtyBit = 0x01;

// Counts the bytes before the first zero, capped at 26, so a whole header can be passed in place
// of a bare identifier and the flag byte behind it is not read.
size_t TextLen(std::span<const uint8_t> id) {
    const size_t n = std::min(id.size(), SimFingerUserDb::kIdLen);
    const auto end = std::find(id.begin(), id.begin() + static_cast<std::ptrdiff_t>(n), uint8_t{0});
    return static_cast<size_t>(end - id.begin());
}

// Bytes after the first zero do not count: 'A', 'B', 0, 7 equals 'A', 'B', 0, 0. Comparing the
// lengths first also keeps std::equal inside b.
bool SameId(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    const size_t na = TextLen(a);
    return na == TextLen(b) && std::equal(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(na), b.begin());
}

}  // namespace

std::string SimFingerUserDb::IdText(std::span<const uint8_t> id) {
    return std::string(id.begin(), id.begin() + static_cast<std::ptrdiff_t>(TextLen(id)));
}

bool SimFingerUserDb::IdValid(std::span<const uint8_t> id) {
    const size_t n = TextLen(id);
    // A span shorter than 26 bytes is refused even when its text is fine, which lets Enroll copy
    // 26 bytes without a size test of its own.
    if (id.size() < kIdLen || n == 0) return false;
    return std::all_of(id.begin(), id.begin() + static_cast<std::ptrdiff_t>(n), [](uint8_t c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
}

std::array<uint8_t, SimFingerUserDb::kTemplateLen> SimFingerUserDb::EnrolTemplate(
    std::span<const uint8_t> id, int finger) {
    // FNV-1a of the identifier text and the finger seeds a xorshift stream.
    uint32_t h = 2166136261u;
    const size_t n = TextLen(id);
    for (size_t i = 0; i < n; ++i) h = (h ^ id[i]) * 16777619u;
    h = (h ^ static_cast<uint32_t>(finger + 1)) * 16777619u;
    // Xorshift never leaves zero, so a zero seed would give a template of all zeros.
    if (h == 0) h = 1;
    std::array<uint8_t, kTemplateLen> t{};
    for (uint8_t& b : t) {
        h ^= h << 13;
        h ^= h >> 17;
        h ^= h << 5;
        b = static_cast<uint8_t>(h >> 7);
    }
    return t;
}

// The pointer leads into m_users and goes stale as soon as a user is added or erased.
SimFingerUserDb::User* SimFingerUserDb::Find(std::span<const uint8_t> id) {
    for (User& u : m_users) {
        if (SameId(u.header, id)) return &u;
    }
    return nullptr;
}

const SimFingerUserDb::User* SimFingerUserDb::Find(std::span<const uint8_t> id) const {
    return const_cast<SimFingerUserDb*>(this)->Find(id);
}

uint16_t SimFingerUserDb::NextSeq() {
    // 0xFFFF is reserved as the walk's start value, so numbering begins again once the counter
    // reaches it. Put has already appended the new user by then: with three users, the new one
    // included, the loop gives out 0, 1 and 2, and the 3 returned replaces the new user's 2. The
    // order survives, but numbers a host remembers do not.
    if (m_nextSeq >= kWalkStart) {
        // Numbers ran out: renumber the users in their order.
        m_nextSeq = 0;
        for (User& u : m_users) u.seqNum = m_nextSeq++;
    }
    return m_nextSeq++;
}

void SimFingerUserDb::Reply(const User& u, bool headerOnly, std::vector<uint8_t>& out) {
    out.clear();
    out.push_back(static_cast<uint8_t>(u.seqNum >> 8));
    out.push_back(static_cast<uint8_t>(u.seqNum));
    out.insert(out.end(), u.header.begin(), u.header.end());
    uint8_t& flags = out[2 + kFlagsAt];
    // Put strips bit 0 before storing, so the bit sent comes from u.modified alone and
    // ClearModified need not touch the headers.
    flags = static_cast<uint8_t>((flags & ~kDirtyBit) | (u.modified ? kDirtyBit : 0));
    if (!headerOnly) out.insert(out.end(), u.templates.begin(), u.templates.end());
}

// Every refusal comes before the first change, so a refused message leaves the database as it was.
// A stored user is overwritten in place and keeps its sequence number, even when the database is
// full.
uint8_t SimFingerUserDb::Put(std::span<const uint8_t> message) {
    if (message.empty()) return kNakUserRecordBytesInvalid;
    const uint8_t what = message[0];
    if (what != 0x00 && what != kWhatHeaderOnly) return kNakWhatFieldInvalid;
    const bool headerOnly = what == kWhatHeaderOnly;
    if (message.size() != (headerOnly ? kPutHeaderLen : kPutFullLen)) return kNakUserRecordBytesInvalid;
    const std::span<const uint8_t> header = message.subspan(1, kHeaderLen);
    if (!IdValid(header)) return kNakUserIdInvalid;
    User* u = Find(header);
    if (u == nullptr) {
        if (m_users.size() >= m_capacity) return kNakDatabaseFull;
        m_users.emplace_back();
        u = &m_users.back();
        u->seqNum = NextSeq();
    }
    std::copy(header.begin(), header.end(), u->header.begin());
    // The modified bit is the reader's own: it reports its mark there.
    u->header[kFlagsAt] = static_cast<uint8_t>(u->header[kFlagsAt] & ~kDirtyBit);
    if (!headerOnly) {
        const auto t = message.subspan(kPutHeaderLen, kTemplatesLen);
        std::copy(t.begin(), t.end(), u->templates.begin());
    }
    u->modified = true;
    return kNakNone;
}

uint8_t SimFingerUserDb::GetById(std::span<const uint8_t> id, uint8_t flags, std::vector<uint8_t>& out) const {
    if (!IdValid(id)) return kNakUserIdInvalid;
    const User* u = Find(id);
    if (u == nullptr) return kNakUserIdNotFound;
    Reply(*u, (flags & kFlagHeaderOnly) != 0, out);
    return kNakNone;
}

uint8_t SimFingerUserDb::GetOtherThan(std::span<const uint8_t> id, uint8_t flags,
                                      std::vector<uint8_t>& out) const {
    if (!IdValid(id)) return kNakUserIdInvalid;
    const auto it = std::find_if(m_users.begin(), m_users.end(),
                                 [&id](const User& u) { return SameId(u.header, id); });
    if (it == m_users.end()) return kNakUserIdNotFound;
    const auto next = std::next(it) == m_users.end() ? m_users.begin() : std::next(it);
    Reply(*next, (flags & kFlagHeaderOnly) != 0, out);
    return kNakNone;
}

uint8_t SimFingerUserDb::GetNext(uint16_t seq, uint8_t flags, std::vector<uint8_t>& out) const {
    const bool modifiedOnly = (flags & kFlagModifiedOnly) != 0;
    const User* best = nullptr;
    for (const User& u : m_users) {
        // Comparing numbers, instead of looking seq up, lets a walk go on after the user with that
        // number was deleted: with 3, 5 and 8 stored, seq 4 answers 5.
        if (seq != kWalkStart && u.seqNum <= seq) continue;
        if (modifiedOnly && !u.modified) continue;
        if (best == nullptr || u.seqNum < best->seqNum) best = &u;
    }
    if (best == nullptr) return kNakEndOfUserRecords;
    Reply(*best, (flags & kFlagHeaderOnly) != 0, out);
    return kNakNone;
}

uint8_t SimFingerUserDb::Delete(std::span<const uint8_t> id) {
    if (!IdValid(id)) return kNakUserIdInvalid;
    const auto it = std::find_if(m_users.begin(), m_users.end(),
                                 [&id](const User& u) { return SameId(u.header, id); });
    if (it == m_users.end()) return kNakUserIdNotFound;
    m_users.erase(it);
    return kNakNone;
}

uint8_t SimFingerUserDb::Enroll(std::span<const uint8_t> id) {
    if (!IdValid(id)) return kNakUserIdInvalid;
    // The first byte stays 0, which Put reads as a full message.
    std::array<uint8_t, kPutFullLen> msg{};
    std::copy_n(id.begin(), kIdLen, msg.begin() + 1);
    msg[1 + kFlagsAt] = 2 << 3;  // two templates
    for (int f = 0; f < 2; ++f) {
        const auto t = EnrolTemplate(id, f);
        // Template 0 lands at byte 47 and template 1 at byte 847.
        std::copy(t.begin(), t.end(), msg.begin() + static_cast<std::ptrdiff_t>(kPutHeaderLen + f * kTemplateLen));
    }
    // A user already stored keeps the rest of its header.
    if (const User* u = Find(id)) {
        std::copy(u->header.begin() + kIdLen, u->header.end(), msg.begin() + 1 + kIdLen);
        // The copy above has just overwritten the flag byte, so the template count is set again
        // over the stored low three bits: 0x0C becomes 0x14.
        msg[1 + kFlagsAt] = static_cast<uint8_t>((msg[1 + kFlagsAt] & 0x07) | (2 << 3));
    }
    return Put(msg);
}

void SimFingerUserDb::ClearModified() noexcept {
    for (User& u : m_users) u.modified = false;
}

bool SimFingerUserDb::AnyModified() const noexcept {
    return std::any_of(m_users.begin(), m_users.end(), [](const User& u) { return u.modified; });
}

}  // namespace Tarnwick::RdrAccess::Sim
