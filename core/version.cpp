// The library's version text, handed in by the build from the project version.
#include "rdraccess/version.h"

#ifndef RDRACCESS_VERSION_TEXT
#error "the build defines RDRACCESS_VERSION_TEXT from the project version"
#endif

namespace Tarnwick::RdrAccess {

const char* KyrLibraryVersion() noexcept { return RDRACCESS_VERSION_TEXT; }

}  // namespace Tarnwick::RdrAccess
