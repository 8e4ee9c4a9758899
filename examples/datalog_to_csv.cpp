// datalog_to_csv: collect a reader's new datalog events as CSV.
//
//   datalog_to_csv (--serial PATH | --tcp HOST[:PORT]) ADDRESS
//
// Reads every record that waits on the reader and prints it as one CSV line
// with the columns of `rdrctl datalog dump --format csv`: address, time,
// event code, event name, the user concerned, the user who caused it, first
// and second raw operand. A record once read is no longer new, so running it
// again collects only later events.
#include <cstdio>

#include "example_line.h"

using namespace Example;

namespace {

std::string Hex(const KYR_ID& raw) {
    std::string s;
    char buf[3];
    for (uint8_t b : raw.pBCD) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        s += buf;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    auto line = OpenLine(argc, argv);
    const int address = argc == 4 ? Address(argv[3]) : -1;
    if (!line || address < 0) {
        std::fprintf(stderr, "usage: datalog_to_csv (--serial PATH | --tcp HOST[:PORT]) ADDRESS\n");
        return 2;
    }
    CKyrHandReader& reader = line->ReaderAt(static_cast<uint8_t>(address));
    std::printf("address,time,format,event,operand,operator,raw1,raw2\n");
    // A reader holds a bounded log; the bound keeps a misbehaving line from
    // keeping the loop going.
    for (int n = 0; n < 70000; ++n) {
        KYR_DATALOG record;
        if (reader.CmdGetDatalog(record) != 1) {
            std::fprintf(stderr, "reader %d: %s\n", address, ErrorOf(reader).c_str());
            return 1;
        }
        if (record.format == KYR_DLF_BUFFER_EMPTY) break;  // no more new records
        const KYR_TIME_DATE& t = record.pTimestamp;
        // The event names hold no comma or quote, so they need no quoting.
        std::printf("%u,%04d-%02u-%02u %02u:%02u:%02u,%d,%s,%s,%s,%s,%s\n", record.address, t.FullYear(), t.month,
                    t.day, t.hour, t.minute, t.second, static_cast<int>(record.format),
                    KyrDatalogFormatName(record.format),
                    record.pOperand.IsValid() ? record.pOperand.GetID().c_str() : "",
                    record.pOperator.IsValid() ? record.pOperator.GetID().c_str() : "", Hex(record.pRawData1).c_str(),
                    Hex(record.pRawData2).c_str());
    }
    return 0;
}
