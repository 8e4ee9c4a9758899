/*
 * Keeps the last error of an object as four atomic fields (error, extra code, file and line) and
 * turns them into text. The constructors, ClearError, CopyErrorInfo and the _SetError overloads
 * write the fields, and ErrorText reads them back through the getters. CKyrErrorException copies
 * the fields of its source and fixes their text at the moment it is built.
 */
#include "rdraccess/errors.h"

#include <cstdio>

namespace Tarnwick::RdrAccess {

namespace {
// Indexed directly by the error value, so the order must follow the numbering of KYR_ERROR: value
// 5 gives "KYR_ERROR_RESPONSE". A new error needs its name at the matching position.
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

const char* KyrErrorName(int32_t err) noexcept {
    // Checked before the table is indexed: a negative value, or one past the last entry (27 and
    // up), gets the unknown name.
    if (err < 0 || err >= static_cast<int32_t>(std::size(kErrorNames))) return "KYR_ERROR_UNKNOWN";
    return kErrorNames[err];
}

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

CKyrErrorBase::~CKyrErrorBase() = default;

void CKyrErrorBase::ClearError() noexcept {
    m_errfile.store(kNone, std::memory_order_release);
    m_errline.store(0, std::memory_order_release);
    m_error.store(KYR_ERROR_NONE, std::memory_order_release);
    m_errcode.store(0, std::memory_order_release);
}

int32_t CKyrErrorBase::CopyErrorInfo(const CKyrErrorBase& other) noexcept {
    m_errcode.store(other.m_errcode.load(std::memory_order_acquire), std::memory_order_release);
    m_error.store(other.m_error.load(std::memory_order_acquire), std::memory_order_release);
    m_errline.store(other.m_errline.load(std::memory_order_acquire), std::memory_order_release);
    m_errfile.store(other.m_errfile.load(std::memory_order_acquire), std::memory_order_release);
    return 0;
}

int32_t CKyrErrorBase::_SetError(const char* file, int32_t line, KYR_ERROR err) noexcept {
    return _SetError(file, line, err, 0);
}

int32_t CKyrErrorBase::_SetError(const char* file, int32_t line, KYR_ERROR err,
                                 int32_t code) noexcept {
    // Only the pointer is kept, so the text must outlive this object and every copy of it; a
    // literal such as __FILE__ does. Null is stored as "None".
    m_errfile.store(file ? file : kNone, std::memory_order_release);
    m_errline.store(line, std::memory_order_release);
    _SetError(err, code);
    return 0;
}

void CKyrErrorBase::_SetError(KYR_ERROR err, int32_t code) noexcept {
    m_error.store(err, std::memory_order_release);
    m_errcode.store(code, std::memory_order_release);
}

std::string CKyrErrorBase::ErrorText() const {
    const KYR_ERROR err = GetError();
    std::string text = KyrErrorName(err);
    text += " (" + std::to_string(static_cast<int32_t>(err)) + ")";
    if (err != KYR_ERROR_NONE) {
        const int32_t code = static_cast<int32_t>(GetErrorCode());
        if (code != 0) text += ", code " + std::to_string(code);
        text += " in " + GetErrorFile() + " line " + std::to_string(GetErrorLine());
    }
    return text;
}

// The text is built once from the source, so later changes to the source do not alter it.
CKyrErrorException::CKyrErrorException(const CKyrErrorBase& source)
    : CKyrErrorBase(source), m_text(source.ErrorText()) {}

}  // namespace Tarnwick::RdrAccess
