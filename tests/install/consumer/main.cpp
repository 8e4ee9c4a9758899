// Links against an installed RdrAccess through the umbrella header.
#include <rdraccess/rdraccess.h>

#include <cstdio>

int main() {
    using namespace Tarnwick::RdrAccess;
    CKyrErrorBase e(KYR_ERROR_RXTIMEOUT);
    std::printf("%s\n", e.ErrorText().c_str());
    return e.GetError() == KYR_ERROR_RXTIMEOUT && CKyrGlobals::verifications == 0xFFFFFFFEu ? 0 : 1;
}
