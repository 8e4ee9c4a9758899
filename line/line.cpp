// OpenLine: the table of transports, and what every line shares once its
// channel is open (time-out, capture, traffic log, network, readers).

#ifdef _WIN32
#include <winsock2.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include "line/transport.h"
#include "rdraccess/sim.h"
#include "rdraccess/traffic_log.h"

namespace Tarnwick::RdrAccess {
namespace {

// Every transport a line can take, in the order hosts name them.
const LineTransport* const kTransports[] = {&kSerialTransport, &kTcpTransport, &kModemTransport, &kSimTransport};

std::unique_ptr<OpenedLine> Fail(LineFailure& failure, LineError error, std::string field, std::string reason) {
    failure.error = error;
    failure.field = std::move(field);
    failure.reason = std::move(reason);
    return nullptr;
}

}  // namespace

const char* LineErrorName(LineError error) noexcept {
    switch (error) {
        case LineError::None: return "None";
        case LineError::NoTransport: return "NoTransport";
        case LineError::TooManyTransports: return "TooManyTransports";
        case LineError::BadAddress: return "BadAddress";
        case LineError::NoNumber: return "NoNumber";
        case LineError::BadNumber: return "BadNumber";
        case LineError::NoModem: return "NoModem";
        case LineError::BadHost: return "BadHost";
        case LineError::Capture: return "Capture";
        case LineError::Channel: return "Channel";
        case LineError::Modem: return "Modem";
        case LineError::Simulator: return "Simulator";
    }
    return "?";
}

void ChannelFailure(LineFailure& failure, const std::string& field, const std::string& value,
                    const CKyrErrorBase& channel) {
    failure.error = LineError::Channel;
    failure.field = field;
    failure.value = value;
    failure.readerError = channel.GetError();
    failure.code = static_cast<int32_t>(channel.GetErrorCode());
    failure.channelText = channel.ErrorText();
    failure.systemText = channel.SystemErrorText();
    failure.reason = std::string(KyrErrorName(channel.GetError())) + " (" +
                     std::to_string(static_cast<int32_t>(channel.GetError())) + ")";
    if (channel.GetErrorCode() == EBUSY) {
        failure.reason += ", the port is in use by another program";
    } else if (channel.GetErrorCode() != 0) {
        failure.reason += ", " + std::string(std::strerror(static_cast<int>(channel.GetErrorCode())));
    }
}

std::string LineAddressProblem(KYR_FAMILY family, uint32_t address) {
    if (address > 254 || address == KYR_BROADCAST_ADDRESS) return "must be a reader address from 0 to 254, not 170";
    if (family == KYR_FAMILY_MERLIN && address > 32) return "must be from 0 to 32 for a finger reader";
    return {};
}

bool SplitHostPort(const std::string& text, std::string& host, uint16_t& port, std::string& reason) {
    host = text;
    port = Sim::SimServer::kDefaultPort;
    const auto colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        const std::string p = text.substr(colon + 1);
        char* end = nullptr;
        errno = 0;
        const unsigned long v = std::strtoul(p.c_str(), &end, 10);
        if (p.empty() || *end != '\0' || errno != 0 || v == 0 || v > 65535 || p[0] == '-') {
            reason = "bad port '" + p + "'";
            return false;
        }
        port = static_cast<uint16_t>(v);
    }
    if (host.empty()) {
        reason = "a host is needed (HOST[:PORT])";
        return false;
    }
    return true;
}

std::unique_ptr<OpenedLine> OpenLine(const LineDescription& d, LineFailure& failure) {
    failure = LineFailure{};
    const LineTransport* transport = nullptr;
    int chosen = 0;
    for (const LineTransport* t : kTransports) {
        if (!t->chosen(d)) continue;
        ++chosen;
        transport = t;
    }
    if (chosen == 0) return Fail(failure, LineError::NoTransport, {}, "no transport chosen");
    if (chosen > 1) return Fail(failure, LineError::TooManyTransports, {}, "more than one transport chosen");
    const std::string problem = LineAddressProblem(d.family, d.address);
    if (!problem.empty()) return Fail(failure, LineError::BadAddress, "address", problem);

    if (!d.trace.empty()) {
        CKyrTrafficLog::SetLogPath(d.trace);
        CKyrTrafficLog::SetBackupPath(d.trace + ".bak");
        CKyrTrafficLog::SetMaskPersonalData(d.maskPersonal);
        // The log's console lines repeat what the file gets; kept off
        // standard output, which a host keeps for its own results.
        CKyrTrafficLog::SetConsoleSink([](std::string_view) {});
        CKyrTrafficLog::Switch.store(1);
    }
    // The capture file is made before the line is opened: one that cannot be
    // written stops here, before anything is sent.
    std::shared_ptr<CKyrCapture> capture;
    if (!d.capture.empty()) {
        std::string error;
        capture = CKyrCapture::Open(d.capture, &error);
        if (!capture) return Fail(failure, LineError::Capture, "capture", error);
    }

    std::unique_ptr<OpenedLine> line(new OpenedLine());
    line->m_description = d;
    line->m_transport = transport->name;
    LineParts parts(*line);
    std::unique_ptr<CKyrComHandle> com = transport->open(d, parts, failure);
    if (!com) return nullptr;
    com->SetRxTimeout(d.rxTimeoutMs);
    if (capture) {
        CKyrTrafficLog::SetMaskPersonalData(d.maskPersonal);
        line->m_capture = capture;
        com->SetCapture(std::move(capture));
    }
    line->m_network = std::make_unique<CKyrNetwork>(std::move(com));
    line->m_network->SetAutoReconnect(d.reconnect);
    if (d.openReader) {
        if (d.family == KYR_FAMILY_MERLIN) {
            line->FingerReaderAt(static_cast<uint8_t>(d.address));
        } else {
            line->ReaderAt(static_cast<uint8_t>(d.address));
        }
    }
    return line;
}

CKyrFingerReader& OpenedLine::FingerReaderAt(uint8_t address) {
    for (auto& r : m_fingerReaders) {
        if (r->GetAddress() == address) return *r;
    }
    auto r = std::make_unique<CKyrFingerReader>(m_network.get(), address);
    r->LibSetRetries(m_description.retries);
    r->SetFcsType(m_description.checksum ? KYR_CHECKSUM : KYR_CRC);
    m_fingerReaders.push_back(std::move(r));
    return *m_fingerReaders.back();
}

CKyrHandReader& OpenedLine::ReaderAt(uint8_t address) {
    for (auto& r : m_readers) {
        if (r->GetAddress() == address) return *r;
    }
    auto r = std::make_unique<CKyrHandReader>(m_network.get(), address);
    r->LibSetRetries(m_description.retries);
    r->SetFamily(m_description.family);
    r->SetFcsType(m_description.checksum ? KYR_CHECKSUM : KYR_CRC);
    (void)r->SetPrevDatalogMode(m_description.prevDatalog);
    m_readers.push_back(std::move(r));
    return *m_readers.back();
}

OpenedLine::~OpenedLine() {
    m_readers.clear();
    m_fingerReaders.clear();
    m_network.reset();
    if (m_simServer) m_simServer->Stop();
    m_simServer.reset();
    if (m_simFd != kKyrNoHandle) {
#ifdef _WIN32
        ::closesocket(static_cast<SOCKET>(m_simFd));
#else
        ::close(m_simFd);
#endif
    }
}

}  // namespace Tarnwick::RdrAccess
