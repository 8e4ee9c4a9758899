// rdrctl --serial PATH [--baud RATE] [--rs485[=BEFORE[,AFTER]]]
#include <CLI/CLI.hpp>

#include <cstdlib>
#include <string>

#include "tools/rdrctl/line/transport.h"

namespace Tarnwick::RdrAccess::Tool {
namespace {

// "on" or "BEFORE[,AFTER]" (milliseconds, 0 to 1000) -> the RS-485 option.
KYR_RS485 ParseRs485(const std::string& text) {
    KYR_RS485 option;
    option.mode = KyrRs485Mode::Automatic;
    // A plain "on" leaves both delays as KYR_RS485 sets them.
    if (text == "on") return option;
    auto number = [&text](const std::string& part) {
        char* end = nullptr;
        const unsigned long v = std::strtoul(part.c_str(), &end, 10);
        // strtoul alone is too lenient: it reads "" as 0, stops quietly at the letters of "10ms"
        // and accepts a minus sign. A number too large for it comes back as its maximum, which the
        // limit of 1000 refuses.
        if (part.empty() || *end != '\0' || part[0] == '-' || v > 1000) {
            throw UsageError("--rs485: delays are BEFORE[,AFTER] in milliseconds, 0 to 1000 ('" + text + "')");
        }
        return static_cast<uint32_t>(v);
    };
    const size_t comma = text.find(',');
    // "5,10" gives 5 and 10; "5" has no comma, so the whole text is the first delay and the second
    // keeps its default; "5," is refused for its empty second part.
    option.delayBeforeMs = number(text.substr(0, comma));
    if (comma != std::string::npos) option.delayAfterMs = number(text.substr(comma + 1));
    return option;
}

}  // namespace

const LineTransport kSerialLine{
    "--serial", "--serial PATH", 0,
    [](CLI::App& app, LineOptions& o, const std::string& group) {
        app.add_option("--serial", o.serial, "Serial port: a device path or COMn")->group(group);
        app.add_option("--baud", o.baud,
                       "Data rate of the serial line, also of the line behind a --tcp adaptor (default 9600)")
            ->group(group);
        app.add_option("--rs485", o.rs485,
                       "RS-485 adaptor: the kernel's RS-485 mode, else RTS switched around each write; "
                       "=BEFORE[,AFTER] delays in ms")
            ->expected(0, 1)
            ->default_str("on")
            ->group(group);
    },
    [](const LineOptions& o) { return !o.serial.empty(); },
    [](const LineOptions& o, LineDescription& d) {
        d.serial = o.serial;
        // The delays are parsed when a line is opened, not while the arguments are, so a bad one
        // surfaces as a UsageError from Line::Open.
        if (!o.rs485.empty()) d.rs485 = ParseRs485(o.rs485);
    },
};

}  // namespace Tarnwick::RdrAccess::Tool
