// A serial port at a data rate.
#include "line/transport.h"
#include "rdraccess/serial.h"

namespace Tarnwick::RdrAccess {
namespace {

std::unique_ptr<CKyrComHandle> OpenSerial(const LineDescription& d, LineParts&, LineFailure& failure) {
    auto serial = std::make_unique<CKyrComSerial>();
    if (serial->SetRS485(d.rs485) != 1) {
        ChannelFailure(failure, "rs485", d.serial, *serial);
        return nullptr;
    }
    if (serial->Create(d.serial) != 1) {
        ChannelFailure(failure, serial->GetError() == KYR_ERROR_NOT_IMPLEMENTED && d.rs485.mode != KyrRs485Mode::Off ? "rs485" : "serial", d.serial, *serial);
        return nullptr;
    }
    if (serial->SetDataRate(d.baud) != 1) {
        ChannelFailure(failure, "baud", std::to_string(d.baud), *serial);
        return nullptr;
    }
    return serial;
}

}  // namespace

const LineTransport kSerialTransport{
    "serial", [](const LineDescription& d) { return !d.serial.empty(); }, OpenSerial};

}  // namespace Tarnwick::RdrAccess
