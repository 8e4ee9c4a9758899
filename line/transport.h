// The transports of a line, one row each in one table (line.cpp): its name,
// whether a description chooses it, and how it opens its channel. A new
// transport is one file with its row and one line in the table.
#pragma once

#include <memory>
#include <string>

#include "rdraccess/handle_channel.h"
#include "rdraccess/line.h"

namespace Tarnwick::RdrAccess {

// What a transport may fill in the line being opened besides its channel:
// the simulator of a simulated line.
struct LineParts {
    explicit LineParts(OpenedLine& line) : m_line(line) {}
    std::unique_ptr<Sim::SimLine>& OwnSimLine() { return m_line.m_ownSimLine; }
    Sim::SimLine*& SimLine() { return m_line.m_simLine; }
    std::unique_ptr<Sim::SimServer>& SimServer() { return m_line.m_simServer; }
    KyrNativeHandle& SimFd() { return m_line.m_simFd; }

private:
    OpenedLine& m_line;
};

struct LineTransport {
    const char* name;
    bool (*chosen)(const LineDescription&);
    // The connected channel, its receive time-out still to be set; null with
    // `failure` filled when it cannot be opened.
    std::unique_ptr<CKyrComHandle> (*open)(const LineDescription&, LineParts&, LineFailure&);
};

extern const LineTransport kSerialTransport;
extern const LineTransport kTcpTransport;
extern const LineTransport kModemTransport;
extern const LineTransport kSimTransport;

// Fills `failure` with a channel's error: "KYR_ERROR_X (n)", with the port
// in use by another program or the system's text for the error code.
void ChannelFailure(LineFailure& failure, const std::string& field, const std::string& value,
                    const CKyrErrorBase& channel);

}  // namespace Tarnwick::RdrAccess
