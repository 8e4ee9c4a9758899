// rdrctl: reading the datalog one record at a time.
#include "tools/rdrctl/commands/datalog_read.h"

#include "tools/rdrctl/app.h"

namespace Tarnwick::RdrAccess::Tool {
namespace {

std::array<uint8_t, 18> Bytes(const KYR_DATALOG& d) {
    std::array<uint8_t, 18> out{};
    KYR_DATALOG copy = d;
    CKyrDatalog codec(&copy);
    codec.ToBinary(out.data());
    return out;
}

// The get of one record, sent once, with the retries of the line restored after.
class SingleAttempt {
public:
    explicit SingleAttempt(CKyrReader& r) : m_reader(r), m_retries(r.LibGetRetries()) { r.LibSetRetries(1); }
    ~SingleAttempt() { m_reader.LibSetRetries(m_retries); }
    SingleAttempt(const SingleAttempt&) = delete;
    SingleAttempt& operator=(const SingleAttempt&) = delete;

private:
    CKyrReader& m_reader;
    uint32_t m_retries;
};

}  // namespace

bool DatalogReads::Next(KYR_DATALOG& d) {
    SingleAttempt once(m_reader);
    Expect("datalog", m_reader, m_reader.CmdGetDatalog(d));
    return d.format != KYR_DLF_BUFFER_EMPTY;
}

bool DatalogReads::Recover(KYR_DATALOG& d) {
    // The record the reader sent last: the read-again call leaves the reader
    // so that the next get takes the record after it, whichever way its
    // previous-record command treats the pointer (the reader's mode says).
    KYR_DATALOG again;
    // A line still failing: the caller tries again once it answers.
    Expect("datalog: asking for the record whose reply was lost", m_reader, m_reader.CmdGetDatalogAgain(again));
    if (again.format == KYR_DLF_BUFFER_EMPTY) return false;
    if (m_last && Bytes(again) == *m_last) return false;
    d = again;
    return true;
}

void DatalogReads::Written(const KYR_DATALOG& d) { m_last = Bytes(d); }

}  // namespace Tarnwick::RdrAccess::Tool
