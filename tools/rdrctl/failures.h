// rdrctl: the failures that decide the exit status.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "rdraccess/reader.h"

namespace Tarnwick::RdrAccess::Tool {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // the reader or the line failed
inline constexpr int kExitUsage = 2;    // bad arguments or a refused input file

// A usage error: bad arguments, an unreadable or refused input file.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failure of the reader or the line, with the reader's error when there is one.
class ReaderFailure : public std::runtime_error {
public:
    ReaderFailure(const std::string& text, int32_t error, int32_t code, int32_t dataError)
        : std::runtime_error(text), m_error(error), m_code(code), m_dataError(dataError) {}
    int32_t Error() const noexcept { return m_error; }
    int32_t Code() const noexcept { return m_code; }
    int32_t DataError() const noexcept { return m_dataError; }

private:
    int32_t m_error;
    int32_t m_code;
    int32_t m_dataError;
};

// Describes the reader's error after `what` failed, as "what: reader N:
// KYR_ERROR_RXTIMEOUT (2)", with the data error of a refused field.
ReaderFailure MakeFailure(const std::string& what, const CKyrReader& reader);
// Runs one command method: a result other than 1, or a status reply
// "unable to complete", throws ReaderFailure.
void Expect(const std::string& what, CKyrReader& reader, int32_t result);

}  // namespace Tarnwick::RdrAccess::Tool
