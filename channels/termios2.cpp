// Arbitrary data rates with termios2 and BOTHER.
#include "channels/termios2.h"

#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace Tarnwick::RdrAccess::termios2_rate {

int Set(int fd, uint32_t rate) noexcept {
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0) {
        return errno;
    }
    // Both speed fields are cleared first, the output one in CBAUD and the input one shifted by
    // IBSHIFT, so that no old rate code mixes with BOTHER; the kernel then takes the numbers in
    // c_ispeed and c_ospeed.
    tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    tio.c_ispeed = rate;
    tio.c_ospeed = rate;
    if (::ioctl(fd, TCSETS2, &tio) != 0) {
        return errno;
    }
    return 0;
}

int Get(int fd, uint32_t& rate) noexcept {
    struct termios2 tio {};
    if (::ioctl(fd, TCGETS2, &tio) != 0) {
        return errno;
    }
    rate = tio.c_ospeed;
    return 0;
}

}  // namespace Tarnwick::RdrAccess::termios2_rate
