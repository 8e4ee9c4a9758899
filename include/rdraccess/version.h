// The library's version, set in one place: the project version of the build.
#pragma once

namespace Tarnwick::RdrAccess {

// "MAJOR.MINOR.PATCH" of the library the program runs with (of the shared
// library actually loaded, not of the headers it was compiled against).
const char* KyrLibraryVersion() noexcept;

}  // namespace Tarnwick::RdrAccess
