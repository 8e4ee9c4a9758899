// poll_status: the status of every reader on a line.
//
//   poll_status (--serial PATH | --tcp HOST[:PORT]) ADDRESS...
//
// Prints one line per reader: its status bytes and whether a datalog record
// waits, or the error that kept it from answering. Exits 1 when a reader
// did not answer.
#include <cstdio>
#include <vector>

#include "example_line.h"

using namespace Example;

int main(int argc, char** argv) {
    // Each command is tried twice before a reader counts as not answering.
    auto line = OpenLine(argc, argv, 2);
    if (!line || argc < 4) {
        std::fprintf(stderr, "usage: poll_status (--serial PATH | --tcp HOST[:PORT]) ADDRESS...\n");
        return 2;
    }
    // One reader object per address, all on the line's network: the network
    // lets one command at a time onto the line.
    std::vector<CKyrHandReader*> readers;
    for (int i = 3; i < argc; ++i) {
        const int address = Address(argv[i]);
        if (address < 0) {
            std::fprintf(stderr, "bad reader address '%s'\n", argv[i]);
            return 2;
        }
        readers.push_back(&line->ReaderAt(static_cast<uint8_t>(address)));
    }
    int failed = 0;
    for (CKyrHandReader* reader : readers) {
        KYR_STATUS status;
        if (reader->CmdGetStatus(&status) == 1) {
            std::printf("reader %u: status %02x %02x %02x%s\n", reader->GetAddress(), status.sysStat0,
                        status.sysStat1, status.monStat, status.dlog_rdy ? ", datalog records waiting" : "");
        } else {
            std::printf("reader %u: %s\n", reader->GetAddress(), ErrorOf(*reader).c_str());
            ++failed;
        }
    }
    // Closing the line disposes of its readers and its channel.
    line.reset();
    return failed == 0 ? 0 : 1;
}
