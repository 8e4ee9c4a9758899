// Terminal set-up shared by the serial and modem channels.
#include "channels/tty.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>

#include "channels/termios2.h"

namespace Tarnwick::RdrAccess::tty {

namespace {

// The termios constant of `rate`, or B0 when there is none (the rate then
// goes through termios2).
speed_t StandardSpeed(uint32_t rate) noexcept {
    switch (rate) {
        case 300: return B300;
        case 600: return B600;
        case 1200: return B1200;
        case 2400: return B2400;
        case 4800: return B4800;
        case 9600: return B9600;
        case 19200: return B19200;
        case 38400: return B38400;
        case 57600: return B57600;
        case 115200: return B115200;
        case 230400: return B230400;
        case 460800: return B460800;
        default: return B0;
    }
}

}  // namespace

int ApplyRate(int fd, uint32_t rate) noexcept {
    // Rate 0 is refused up front: StandardSpeed() would turn it into B0, and the termios2 path
    // would then be asked for a rate of 0.
    if (rate == 0) {
        return EINVAL;
    }
    const speed_t speed = StandardSpeed(rate);
    if (speed == B0) {
        return termios2_rate::Set(fd, rate);
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        return errno;
    }
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0) {
        return errno;
    }
    return ::tcsetattr(fd, TCSANOW, &tio) == 0 ? 0 : errno;
}

int ConfigureRaw(int fd, uint32_t rate, bool hardwareFlow) noexcept {
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        return errno;
    }
    ::cfmakeraw(&tio);
    // Fields are cleared before they are set, since CSIZE is a multi-bit mask and CS8 has to
    // replace the old size rather than mix with it.
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    if (hardwareFlow) {
        tio.c_cflag |= CRTSCTS | HUPCL;
    }
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    // With both at 0 a read returns at once with whatever has arrived, possibly nothing, so
    // waiting is left to the caller.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        return errno;
    }
    // The rate comes last because ApplyRate() reads the settings back and changes just the speed,
    // keeping the raw mode set above.
    return ApplyRate(fd, rate);
}

bool HasModemLines(int fd) noexcept {
    int lines = 0;
    // The query itself is the test: the line values are dropped and only the success of TIOCMGET
    // counts.
    return ::ioctl(fd, TIOCMGET, &lines) == 0;
}

int SetModemLine(int fd, int bit, bool on) noexcept {
    return ::ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bit) == 0 ? 0 : errno;
}

bool CarrierDetect(int fd) noexcept {
    int lines = 0;
    return ::ioctl(fd, TIOCMGET, &lines) == 0 && (lines & TIOCM_CD) != 0;
}

}  // namespace Tarnwick::RdrAccess::tty
