// ScanLine and AskFoundReader: polling every address of a line for a status
// and asking the readers that answer what they are.
#include "rdraccess/line_scan.h"

#include "rdraccess/finger_reader.h"
#include "rdraccess/hand_reader.h"
#include "rdraccess/handle_channel.h"

namespace Tarnwick::RdrAccess {
namespace {

// The channel's receive time-out set to `ms` while it lives. What is put
// back is the time-out the channel waits by: a handle channel keeps only
// that one (its fail-safe time-out), where the other channels keep the
// time-out given as well.
class TimeoutFor {
public:
    TimeoutFor(CKyrNetwork& network, uint32_t ms) : m_com(network.GetCom()) {
        if (m_com == nullptr) return;
        m_was = m_com->LibGetRxFailSafeTimeout();
        m_com->SetRxTimeout(ms);
    }
    ~TimeoutFor() {
        if (m_com != nullptr) m_com->SetRxTimeout(m_was);
    }
    TimeoutFor(const TimeoutFor&) = delete;
    TimeoutFor& operator=(const TimeoutFor&) = delete;

private:
    CKyrComHandle* m_com;
    uint32_t m_was = 0;
};

// Whether a reader of kind R answers a status at `address` in frames of
// `fcs`, asked once. The probe is a reader object of its own, so that the
// readers a host made on the network keep their settings.
template <class R>
bool Answers(CKyrNetwork& network, uint8_t address, KYR_FCS_TYPE fcs) {
    R probe(&network, address);
    probe.SetExceptions(0);
    probe.SetRetries(1);
    probe.SetFcsType(fcs);
    return probe.CmdGetStatus() == 1;
}

}  // namespace

const char* LineScanCheckName(KYR_FCS_TYPE fcs) noexcept { return fcs == KYR_CHECKSUM ? "checksum" : "crc"; }

std::vector<FoundReader> ScanLine(CKyrNetwork& network, const LineScanOptions& options) {
    std::vector<KYR_FCS_TYPE> checks = options.checks;
    if (checks.empty()) checks = {KYR_CRC};
    std::vector<FoundReader> found;
    size_t done = 0;
    TimeoutFor quick(network, options.timeoutMs);
    for (const bool finger : {false, true}) {
        const unsigned last = finger ? kLineScanFingerAddresses - 1 : kLineScanHandAddresses;
        for (unsigned a = 0; a <= last; ++a) {
            if (!finger && a == KYR_BROADCAST_ADDRESS) continue;
            const auto address = static_cast<uint8_t>(a);
            if (options.before && !options.before(address, finger, found.size())) return found;
            for (const KYR_FCS_TYPE fcs : checks) {
                const bool answered = finger ? Answers<CKyrFingerReader>(network, address, fcs)
                                             : Answers<CKyrHandReader>(network, address, fcs);
                if (!answered) continue;
                found.push_back({address, finger, fcs});
                break;
            }
            ++done;
            if (options.step) options.step(done);
        }
    }
    return found;
}

FoundReaderInfo AskFoundReader(CKyrNetwork& network, const FoundReader& f, uint32_t retries) {
    FoundReaderInfo out;
    if (f.finger) {
        CKyrFingerReader r(&network, f.address);
        r.SetExceptions(0);
        r.SetRetries(retries);
        r.SetFcsType(f.fcs);
        KYR_ML_READER_INFO info;
        if (r.CmdGetReaderInfo(info) == 1) out.finger = info;
    } else {
        CKyrHandReader r(&network, f.address);
        r.SetExceptions(0);
        r.SetRetries(retries);
        r.SetFcsType(f.fcs);
        KYR_READER_INFO info;
        if (r.CmdGetReaderInfo(info) == 1) out.hand = info;
    }
    return out;
}

}  // namespace Tarnwick::RdrAccess
