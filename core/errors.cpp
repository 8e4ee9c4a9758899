/*
 * Keeps an object's last error in atomics that its threads share and, once LibKeepThreadErrors has
 * run, also in a small table with an entry per recording thread. Setting, clearing and copying go
 * to both places, while View prefers the calling thread's entry and falls back on the shared
 * values. The rest turns an error into text: its name, the system's message where the code is an
 * errno, and the place it was recorded.
 */
#include "rdraccess/errors.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/unknown_name.h"

namespace Tarnwick::RdrAccess {

namespace {
// The position is the error's number, because KyrErrorName indexes with the value itself. A name
// inserted in the middle would shift the names after it.
constexpr const char* kErrorNames[] = {
    "KYR_ERROR_NONE",          "KYR_ERROR_TXTIMEOUT",      "KYR_ERROR_RXTIMEOUT",
    "KYR_ERROR_CALLTIMEOUT",   "KYR_ERROR_DROPTIMEOUT",    "KYR_ERROR_RESPONSE",
    "KYR_ERROR_TOO_MANY_MODEMS", "KYR_ERROR_NO_MODEMS",    "KYR_ERROR_NOT_CONFIGURED",
    "KYR_ERROR_INVALID_PARAMETER", "KYR_ERROR_WINDOWS",    "KYR_ERROR_WINSOCK",
    "KYR_ERROR_TAPI",          "KYR_ERROR_NETWORK_BUSY",   "KYR_ERROR_NOT_IMPLEMENTED",
    "KYR_ERROR_NULLBUFFER",    "KYR_ERROR_WRONGTYPE",      "KYR_ERROR_SHORTRSP",
    "KYR_ERROR_ABORTED",       "KYR_ERROR_INCOMPLETE",     "KYR_ERROR_VERIFY",
    "KYR_ERROR_NOT_CONNECTED", "KYR_ERROR_TAPI_REPLY",     "KYR_ERROR_WAITING",
    "KYR_ERROR_WRONG_STATE",   "KYR_ERROR_BAD_IP_ADDR",    "KYR_ERROR_ML_NAK",
};
constexpr const char* kNone = "None";
}  // namespace

const char* KyrUnknownName(int32_t value) noexcept {
    // Each text is made once and kept, so the pointer outlives the call like
    // a table name does. Past a bound (a caller walking every 32-bit value)
    // the text lives in a per-thread buffer, valid until that thread's next
    // call for a value not kept.
    static constexpr size_t kKept = 1024;
    // The mutex and the map are allocated and never destroyed, so returned pointers stay good even
    // while static objects are torn down at exit.
    static std::mutex* mutex = new std::mutex;
    static auto* kept = new std::unordered_map<int32_t, std::unique_ptr<char[]>>;
    char text[32];
    std::snprintf(text, sizeof text, "unknown (%d)", static_cast<int>(value));
    try {
        std::lock_guard lock(*mutex);
        // The search comes before the size check, so values kept earlier are still found once the
        // table is full.
        if (auto it = kept->find(value); it != kept->end()) return it->second.get();
        if (kept->size() < kKept) {
            auto copy = std::make_unique<char[]>(std::strlen(text) + 1);
            std::memcpy(copy.get(), text, std::strlen(text) + 1);
            // The map owns the array through a pointer, so a rehash moves the pointer but not the
            // text a caller already holds.
            return kept->emplace(value, std::move(copy)).first->second.get();
        }
    } catch (...) {
        // out of memory: fall through to the per-thread buffer
    }
    thread_local char spare[32];
    std::memcpy(spare, text, sizeof spare);
    return spare;
}

const char* KyrErrorName(int32_t err) noexcept {
    // The table has 27 names: 26 is the last valid index, and 27 or a negative value gives the
    // unknown name.
    if (err < 0 || err >= static_cast<int32_t>(std::size(kErrorNames))) return "KYR_ERROR_UNKNOWN";
    return kErrorNames[err];
}

// Each thread's last error on an object that keeps them. Threads are told
// apart by a number given to each thread once (thread ids are reused after a
// thread ends; these numbers are not). The table is small: past its size the
// thread that recorded longest ago drops out and reads the shared error.
struct CKyrErrorBase::ThreadErrors {
    static constexpr size_t kMaxThreads = 64;
    struct Entry {
        // Thread numbers start at 1, so 0 matches no thread.
        uint64_t thread = 0;
        // The clock value of the thread's latest record; the entry with the lowest one is replaced
        // first.
        uint64_t used = 0;
        Fields fields;
    };
    std::mutex mutex;
    std::vector<Entry> entries;
    uint64_t clock = 0;
};

namespace {
std::atomic<uint64_t> g_threadNumbers{0};

uint64_t ThisThreadNumber() noexcept {
    // Relaxed order is enough, as the number only has to be unique and guards no other data.
    thread_local const uint64_t number = g_threadNumbers.fetch_add(1, std::memory_order_relaxed) + 1;
    return number;
}
}  // namespace

CKyrErrorBase::CKyrErrorBase() noexcept { ClearError(); }

CKyrErrorBase::CKyrErrorBase(KYR_ERROR err) noexcept : CKyrErrorBase(err, 0) {}

CKyrErrorBase::CKyrErrorBase(KYR_ERROR err, int32_t code) noexcept {
    m_errfile.store(kNone);
    m_errline.store(0);
    m_error.store(err);
    m_errcode.store(code);
}

CKyrErrorBase::CKyrErrorBase(const CKyrErrorBase& other) noexcept { CopyErrorInfo(other); }

CKyrErrorBase& CKyrErrorBase::operator=(const CKyrErrorBase& other) noexcept {
    if (this != &other) CopyErrorInfo(other);
    return *this;
}

CKyrErrorBase::~CKyrErrorBase() { delete m_threadErrors; }

// A second call keeps the existing table. The test and the allocation are separate steps, so call
// this before other threads use the object.
void CKyrErrorBase::LibKeepThreadErrors() {
    if (!m_threadErrors) m_threadErrors = new ThreadErrors();
}

CKyrErrorBase::Fields CKyrErrorBase::Shared() const noexcept {
    Fields f;
    // The loads run in the reverse of the order in which _SetError and ClearError store. A reader
    // that sees a new code therefore gets an error, line and file at least as new.
    f.code = m_errcode.load(std::memory_order_acquire);
    f.error = m_error.load(std::memory_order_acquire);
    f.line = m_errline.load(std::memory_order_acquire);
    f.file = m_errfile.load(std::memory_order_acquire);
    return f;
}

CKyrErrorBase::Fields CKyrErrorBase::View() const noexcept {
    // Without a table, or for a thread with no entry in it, the shared error is the answer,
    // whichever thread set it.
    if (!m_threadErrors) return Shared();
    const uint64_t me = ThisThreadNumber();
    try {
        std::lock_guard<std::mutex> lock(m_threadErrors->mutex);
        for (const ThreadErrors::Entry& e : m_threadErrors->entries) {
            if (e.thread == me) return e.fields;
        }
    } catch (...) {
    }
    return Shared();
}

// Reuses the thread's own entry, appends one while there is room, or else overwrites the stalest.
// With 64 entries stamped 1 to 64, a new thread gets stamp 65 and takes over the entry stamped 1.
void CKyrErrorBase::RecordForThread(const Fields& f) noexcept {
    if (!m_threadErrors) return;
    const uint64_t me = ThisThreadNumber();
    try {
        ThreadErrors& t = *m_threadErrors;
        std::lock_guard<std::mutex> lock(t.mutex);
        // Advanced under the lock, so no two records share a stamp and comparing stamps gives
        // their order.
        const uint64_t now = ++t.clock;
        ThreadErrors::Entry* oldest = nullptr;
        for (ThreadErrors::Entry& e : t.entries) {
            if (e.thread == me) {
                e.fields = f;
                e.used = now;
                return;
            }
            if (!oldest || e.used < oldest->used) oldest = &e;
        }
        if (t.entries.size() < ThreadErrors::kMaxThreads) {
            t.entries.push_back({me, now, f});
        } else if (oldest) {
            *oldest = {me, now, f};
        }
    } catch (...) {
        // Out of memory: this thread reads the shared error.
    }
}

void CKyrErrorBase::ClearError() noexcept {
    m_errfile.store(kNone, std::memory_order_release);
    m_errline.store(0, std::memory_order_release);
    m_error.store(KYR_ERROR_NONE, std::memory_order_release);
    m_errcode.store(0, std::memory_order_release);
    // An empty entry is recorded rather than the old one removed. Otherwise this thread would fall
    // back on the shared error and see what another thread sets later.
    RecordForThread(Fields{});
}

int32_t CKyrErrorBase::CopyErrorInfo(const CKyrErrorBase& other) noexcept {
    // Takes the error as the calling thread sees it in `other`; the entries of other threads are
    // not copied.
    const Fields f = other.View();
    m_errcode.store(f.code, std::memory_order_release);
    m_error.store(f.error, std::memory_order_release);
    m_errline.store(f.line, std::memory_order_release);
    m_errfile.store(f.file, std::memory_order_release);
    RecordForThread(f);
    return 0;
}

int32_t CKyrErrorBase::_SetError(const char* file, int32_t line, KYR_ERROR err) noexcept {
    return _SetError(file, line, err, 0);
}

int32_t CKyrErrorBase::_SetError(const char* file, int32_t line, KYR_ERROR err,
                                 int32_t code) noexcept {
    // Only the pointer is kept, so `file` must outlive this object and its copies, as a string
    // literal does.
    const char* module = file ? file : kNone;
    m_errfile.store(module, std::memory_order_release);
    m_errline.store(line, std::memory_order_release);
    // This overload writes the shared values alone; the thread's entry follows on the next line.
    _SetError(err, code);
    RecordForThread(Fields{err, code, module, line});
    return 0;
}

void CKyrErrorBase::_SetError(KYR_ERROR err, int32_t code) noexcept {
    m_error.store(err, std::memory_order_release);
    m_errcode.store(code, std::memory_order_release);
}

// Reads the code as an errno: 2 gives the system's message followed by " (errno 2)".
std::string KyrSystemErrorText(int32_t code) {
    return std::error_code(code, std::generic_category()).message() + " (errno " + std::to_string(code) + ")";
}

std::string CKyrErrorBase::SystemErrorText() const {
    const KYR_ERROR err = GetError();
    const int32_t code = static_cast<int32_t>(GetErrorCode());
    // No errno is zero or negative, and the empty result tells ErrorText to print the bare code
    // instead.
    if (code <= 0) return {};
    // The secondary code of a failed system or socket call is an errno, and
    // so is that of a line the handle or network channel found gone (the
    // modem's is a telephony result).
    const std::string module = GetErrorFile();
    const bool system = err == KYR_ERROR_WINDOWS || err == KYR_ERROR_WINSOCK ||
                        (err == KYR_ERROR_NOT_CONNECTED && (module == "CKyrComHandle" || module == "CKyrComWinsock"));
    return system ? KyrSystemErrorText(code) : std::string();
}

std::string CKyrErrorBase::ErrorSubject() const { return {}; }

std::string CKyrErrorBase::ErrorDetail() const { return {}; }

std::string CKyrErrorBase::ErrorText() const {
    const KYR_ERROR err = GetError();
    std::string text = KyrErrorName(err);
    text += " (" + std::to_string(static_cast<int32_t>(err)) + ")";
    if (err == KYR_ERROR_NONE) return text;
    const int32_t code = static_cast<int32_t>(GetErrorCode());
    const std::string module = GetErrorFile();
    if (const std::string system = SystemErrorText(); !system.empty())
        text += ": " + system;
    else if (code != 0)
        text += ", code " + std::to_string(code);
    // Detail and subject are left out together with their separator when empty, as the base
    // versions are.
    if (const std::string detail = ErrorDetail(); !detail.empty()) text += ", " + detail;
    if (const std::string subject = ErrorSubject(); !subject.empty()) text += ", " + subject;
    text += ", in " + module + " line " + std::to_string(GetErrorLine());
    return text;
}

// The text is built once from `source`, so a later change to that object does not alter what the
// exception reports.
CKyrErrorException::CKyrErrorException(const CKyrErrorBase& source)
    : CKyrErrorBase(source), m_text(source.ErrorText()) {}

}  // namespace Tarnwick::RdrAccess
