// A line behind a dial-up modem: the modem on a serial device dials a
// number; disposal of the channel hangs up.
#include <mutex>

#include "line/transport.h"
#include "rdraccess/modem.h"

namespace Tarnwick::RdrAccess {
namespace {

void ModemFailure(LineFailure& failure, const std::string& field, const std::string& value,
                  const CKyrComModem& modem) {
    const KYR_ERROR err = modem.GetError();
    failure.error = LineError::Modem;
    failure.field = field;
    failure.value = value;
    failure.readerError = err;
    failure.code = static_cast<int32_t>(modem.GetErrorCode());
    failure.channelText = modem.ErrorText();
    failure.systemText = modem.SystemErrorText();
    failure.reason = std::string(KyrErrorName(err)) + " (" + std::to_string(static_cast<int32_t>(err)) + ")";
    if (failure.code != 0) failure.reason += ", " + CKyrComModem::LibResultText(failure.code);
}

std::unique_ptr<CKyrComHandle> OpenModem(const LineDescription& d, LineParts&, LineFailure& failure) {
    failure.field = "dial";
    if (d.dial.empty()) {
        failure.error = LineError::NoNumber;
        failure.field = "modem";
        failure.value = d.modem;
        failure.reason = "no number to dial";
        return nullptr;
    }
    if (!CKyrComModem::LibIsDialable(d.dial)) {
        failure.error = LineError::BadNumber;
        failure.reason = "'" + d.dial + "' is not a number to dial (digits, space, + * # , ( ) - . "
                         "and W P T ! @ $, at most " + std::to_string(CKyrComModem::kMaxDialLength) + ")";
        return nullptr;
    }
    // The list of modems and the escape guard are the class's, shared by
    // every line of the process.
    static std::mutex modemsMutex;
    std::lock_guard lock(modemsMutex);
    if (d.escapeGuardMs >= 0) CKyrComModem::SetEscapeGuardTime(static_cast<uint32_t>(d.escapeGuardMs));
    CKyrComModem::SetModemDevices({d.modem});
    auto modem = std::make_unique<CKyrComModem>();
    if (CKyrComModem::GetNumModems() == 0) {
        failure.error = LineError::NoModem;
        failure.field = "modem";
        failure.value = d.modem;
        failure.readerError = KYR_ERROR_NO_MODEMS;
        failure.reason = "no modem answers there";
        return nullptr;
    }
    modem->LibSetDataRate(d.baud);
    modem->SetCallTimeout(d.callTimeoutMs);
    if (modem->OpenLine(0) != 1) {
        ModemFailure(failure, "modem", d.modem, *modem);
        return nullptr;
    }
    if (modem->MakeCall(d.dial) != 1) {
        ModemFailure(failure, "dial", d.dial, *modem);
        return nullptr;
    }
    return modem;
}

}  // namespace

const LineTransport kModemTransport{
    "modem", [](const LineDescription& d) { return !d.modem.empty(); }, OpenModem};

}  // namespace Tarnwick::RdrAccess
