// Checks the library it runs with: its version against the one expected, and
// a frame check over the nine digits 1 to 9 (0x31C3).
#include <rdraccess/rdraccess.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    using namespace Tarnwick::RdrAccess;
    CKyrFCS fcs;
    const char digits[] = "123456789";
    fcs.Update(reinterpret_cast<const uint8_t*>(digits), 9);
    std::printf("library %s, check 0x%04X\n", KyrLibraryVersion(), fcs.CRC());
    const bool versionOk = argc < 2 || std::strcmp(argv[1], KyrLibraryVersion()) == 0;
    return versionOk && fcs.CRC() == 0x31C3 ? 0 : 1;
}
