// Error carrier shared by every object of the library that can fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <string>

namespace Tarnwick::RdrAccess {

// Library-wide error codes. The values are part of the public interface.
enum KYR_ERROR : int32_t {
    KYR_ERROR_NONE = 0,
    KYR_ERROR_TXTIMEOUT = 1,
    KYR_ERROR_RXTIMEOUT = 2,
    KYR_ERROR_CALLTIMEOUT = 3,
    KYR_ERROR_DROPTIMEOUT = 4,
    KYR_ERROR_RESPONSE = 5,
    KYR_ERROR_TOO_MANY_MODEMS = 6,
    KYR_ERROR_NO_MODEMS = 7,
    KYR_ERROR_NOT_CONFIGURED = 8,
    KYR_ERROR_INVALID_PARAMETER = 9,
    KYR_ERROR_WINDOWS = 10,  // a failed operating-system call; the secondary code keeps errno
    KYR_ERROR_WINSOCK = 11,
    KYR_ERROR_TAPI = 12,
    KYR_ERROR_NETWORK_BUSY = 13,
    KYR_ERROR_NOT_IMPLEMENTED = 14,
    KYR_ERROR_NULLBUFFER = 15,
    KYR_ERROR_WRONGTYPE = 16,
    KYR_ERROR_SHORTRSP = 17,
    KYR_ERROR_ABORTED = 18,
    KYR_ERROR_INCOMPLETE = 19,
    KYR_ERROR_VERIFY = 20,
    KYR_ERROR_NOT_CONNECTED = 21,
    KYR_ERROR_TAPI_REPLY = 22,
    KYR_ERROR_WAITING = 23,
    KYR_ERROR_WRONG_STATE = 24,
    KYR_ERROR_BAD_IP_ADDR = 25,
    KYR_ERROR_ML_NAK = 26,
};

// The symbolic name of an error code ("KYR_ERROR_RXTIMEOUT"), or "KYR_ERROR_UNKNOWN".
const char* KyrErrorName(int32_t err) noexcept;

// The system's text for an errno value: "Connection refused (errno 111)".
std::string KyrSystemErrorText(int32_t code);

// The value a field validator raises when it refuses a field. The members are
// defined with the validators (rdraccess/validators.h).
enum KYR_DATA_ERROR : int32_t;

// Base of every object that can fail: the last error, a secondary code and the
// module and line that raised it.
//
// The fields are atomics: another thread may read them (a canceller, a
// monitor) while the thread that runs a transaction writes them.
// Module names are static texts (string literals); the object keeps only a
// pointer to them.
//
// An object that several threads command (a reader, a modem channel) also
// keeps, beside this shared error, the error each thread recorded last
// (LibKeepThreadErrors): a thread that has recorded or cleared an error on
// the object reads its own, whatever other threads did since; a thread that
// has not reads the shared one, the last recorded by any thread. With one
// thread the two are always the same.
class CKyrErrorBase {
public:
    CKyrErrorBase() noexcept;
    explicit CKyrErrorBase(KYR_ERROR err) noexcept;
    CKyrErrorBase(KYR_ERROR err, int32_t code) noexcept;
    // A copy takes the error as the copying thread reads it, and keeps no
    // per-thread errors of its own.
    CKyrErrorBase(const CKyrErrorBase& other) noexcept;
    CKyrErrorBase& operator=(const CKyrErrorBase& other) noexcept;
    virtual ~CKyrErrorBase();

    virtual void ClearError() noexcept;

    KYR_ERROR GetError() const noexcept { return View().error; }
    uint32_t GetErrorCode() const noexcept { return static_cast<uint32_t>(View().code); }
    std::string GetErrorFile() const { return View().file; }
    int32_t GetErrorLine() const noexcept { return View().line; }
    int32_t IsSuccess() const noexcept { return GetError() == KYR_ERROR_NONE ? 1 : 0; }

    // Copies the four fields of `other` (as this thread reads them) into this
    // object; returns 0 so that a failure site can return its result.
    int32_t CopyErrorInfo(const CKyrErrorBase& other) noexcept;

    // "KYR_ERROR_RXTIMEOUT (2)" and, when an error is set: the system's text
    // of a failed system call ("Connection refused (errno 111)") or the
    // secondary code, what ErrorDetail adds (a finger NAK's reason), what the
    // error concerned (ErrorSubject: the device or address) and the module
    // and line that raised it.
    std::string ErrorText() const;
    // The system's text when the secondary code is an errno (a failed system
    // or socket call, a line found gone): "Connection refused (errno 111)";
    // "" otherwise.
    std::string SystemErrorText() const;

    // What the object's error concerned, for ErrorText: a channel's device
    // or address, "reader 9 on <device>" for a reader. Empty by default.
    virtual std::string ErrorSubject() const;
    // More about the error than its code tells, for ErrorText (a finger
    // reader's NAK reason by name). Empty by default.
    virtual std::string ErrorDetail() const;

    // The four fields of an error, as one value.
    struct Fields {
        KYR_ERROR error = KYR_ERROR_NONE;
        int32_t code = 0;
        const char* file = "None";
        int32_t line = 0;
    };

protected:
    // Store module and line, then the error and a secondary code of 0. Return 0.
    virtual int32_t _SetError(const char* file, int32_t line, KYR_ERROR err) noexcept;
    // Store module and line, then the error and the secondary code. Return 0.
    virtual int32_t _SetError(const char* file, int32_t line, KYR_ERROR err, int32_t code) noexcept;

    // From now on the object keeps each thread's last error beside the
    // shared one. Called once, by a constructor, before other threads see
    // the object.
    void LibKeepThreadErrors();

private:
    struct ThreadErrors;

    virtual void _SetError(KYR_ERROR err, int32_t code) noexcept;
    // The error as the calling thread reads it.
    Fields View() const noexcept;
    Fields Shared() const noexcept;
    // Records `f` as the calling thread's error (objects that keep them).
    void RecordForThread(const Fields& f) noexcept;

    std::atomic<KYR_ERROR> m_error{KYR_ERROR_NONE};
    std::atomic<int32_t> m_errcode{0};
    std::atomic<const char*> m_errfile{"None"};
    std::atomic<int32_t> m_errline{0};
    // Set once before the object is shared; null for objects that keep only
    // the shared error.
    ThreadErrors* m_threadErrors = nullptr;
};

// What a reader throws at the end of a failed command when its exception
// switch is on: a copy of the reader's error. It can be caught as
// CKyrErrorBase or as std::exception.
class CKyrErrorException : public std::exception, public CKyrErrorBase {
public:
    explicit CKyrErrorException(const CKyrErrorBase& source);
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_text;
};

// What a field validator raises when it refuses a value. Only the readers'
// command dispatchers catch it; they turn it into KYR_ERROR_VERIFY and keep
// the value as the reader's data error.
class CKyrDataErrorException : public std::exception {
public:
    explicit CKyrDataErrorException(KYR_DATA_ERROR value) noexcept : m_value(value) {}
    KYR_DATA_ERROR GetDataError() const noexcept { return m_value; }
    const char* what() const noexcept override { return "field validation failed"; }

private:
    KYR_DATA_ERROR m_value;
};

}  // namespace Tarnwick::RdrAccess
