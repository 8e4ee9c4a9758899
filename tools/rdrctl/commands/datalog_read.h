// rdrctl: reading the datalog one record at a time, so that no record read
// is lost: each is asked for only when it is about to be written, and a
// record whose reply was lost is asked for again.
#pragma once

#include <array>
#include <optional>

#include "rdraccess/datalog.h"
#include "rdraccess/hand_reader.h"

namespace Tarnwick::RdrAccess::Tool {

class DatalogReads {
public:
    explicit DatalogReads(CKyrHandReader& r) : m_reader(r) {}

    // Asks for the next record; true with one, false when the log is empty.
    // The get is sent once: a resent get after a lost reply would take the
    // next record and skip the one lost. Throws ReaderFailure.
    bool Next(KYR_DATALOG& d);
    // After a failed Next, once the line answers again: the record whose
    // reply was lost, when the reader can tell it and it is not the last
    // one written (a get that never reached the reader took none). True
    // with a record to write; throws ReaderFailure.
    bool Recover(KYR_DATALOG& d);
    // Notes the record written last, for Recover's comparison.
    void Written(const KYR_DATALOG& d);
    // Carries the record written last over to the reads of a line opened again.
    void TakeLastFrom(const DatalogReads& other) { m_last = other.m_last; }

private:
    CKyrHandReader& m_reader;
    std::optional<std::array<uint8_t, 18>> m_last;
};

}  // namespace Tarnwick::RdrAccess::Tool
