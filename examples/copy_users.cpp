// copy_users: copy the user database from one reader to another.
//
//   copy_users (--serial PATH | --tcp HOST[:PORT]) FROM TO
//
// Reads the source reader's database bank by bank (4096 bytes each), clears
// the target's and writes the banks to it. Both readers are of the Kestrel
// family (16-byte user records, 256 to a bank).
#include <cstdio>
#include <vector>

#include "example_line.h"

using namespace Example;

int main(int argc, char** argv) {
    auto line = OpenLine(argc, argv);
    const int from = argc == 5 ? Address(argv[3]) : -1;
    const int to = argc == 5 ? Address(argv[4]) : -1;
    if (!line || from < 0 || to < 0 || from == to) {
        std::fprintf(stderr, "usage: copy_users (--serial PATH | --tcp HOST[:PORT]) FROM TO\n");
        return 2;
    }
    CKyrHandReader& source = line->ReaderAt(static_cast<uint8_t>(from));
    CKyrHandReader& target = line->ReaderAt(static_cast<uint8_t>(to));

    KYR_READER_INFO info;
    if (source.CmdGetReaderInfo(info) != 1) {
        std::fprintf(stderr, "reader %d: %s\n", from, ErrorOf(source).c_str());
        return 1;
    }
    const int perBank = CKyrDataBank::MaxBasicUsers();
    const int banks = (info.userCap + perBank - 1) / perBank;

    std::vector<std::unique_ptr<CKyrDataBank>> copied;
    int users = 0;
    for (int b = 0; b < banks; ++b) {
        auto bank = std::make_unique<CKyrDataBank>();
        bank->SetReaderFamily(KYR_FAMILY_KESTREL);
        if (source.CmdGetDataBank(static_cast<uint16_t>(b), *bank) != 1) {
            std::fprintf(stderr, "reader %d, bank %d: %s\n", from, b, ErrorOf(source).c_str());
            return 1;
        }
        const int inBank = bank->CurrentBasicUserCount();
        if (inBank == 0) break;
        users += inBank;
        copied.push_back(std::move(bank));
        if (inBank < perBank) break;  // the last bank in use
    }

    KYR_STATUS status;
    if (target.CmdClearUserDatabase(&status) != 1) {
        std::fprintf(stderr, "reader %d: %s\n", to, ErrorOf(target).c_str());
        return 1;
    }
    for (size_t b = 0; b < copied.size(); ++b) {
        // The bank number and the bank go as two commands under one lock.
        if (target.CmdPutDataBank(static_cast<uint16_t>(b), *copied[b], &status) != 1 ||
            target.GetCurrentResponseType() == KYR_RESP_UNABLE_TO_COMPLETE) {
            std::fprintf(stderr, "reader %d, bank %zu: %s\n", to, b, ErrorOf(target).c_str());
            return 1;
        }
    }
    std::printf("%d users copied from reader %d to reader %d\n", users, from, to);
    return 0;
}
