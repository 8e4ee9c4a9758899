// rdrctl: the line, output, input files, failures and interrupts.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "rdrctl_app.h"
#include "rdrctl_inputs.h"
#include "rdraccess/handle_channel.h"
#include "rdraccess/network_channel.h"
#include "rdraccess/serial.h"
#include "rdraccess/traffic_log.h"

namespace Tarnwick::RdrAccess::Tool {
namespace {

// "HOST[:PORT]" with HOST a dotted address or a name of an IPv4 host.
void SplitHostPort(const std::string& text, std::string& host, uint16_t& port) {
    host = text;
    port = Sim::SimServer::kDefaultPort;
    // The last colon separates the port: "door1:4001" gives host "door1" and port 4001, while
    // plain "door1" keeps the default port.
    const auto colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        const std::string p = text.substr(colon + 1);
        char* end = nullptr;
        errno = 0;
        const unsigned long v = std::strtoul(p.c_str(), &end, 10);
        // strtoul accepts a minus sign and wraps the value, hence the test of the first character.
        // The end pointer catches "30x", errno catches overflow, and "door1:" fails on the empty
        // port.
        if (p.empty() || *end != '\0' || errno != 0 || v == 0 || v > 65535 || p[0] == '-') {
            throw UsageError("--tcp: bad port '" + p + "'");
        }
        port = static_cast<uint16_t>(v);
    }
    if (host.empty()) throw UsageError("--tcp: a host is needed (HOST[:PORT])");
}

// The dotted IPv4 address of a host text.
std::string ResolveIpv4(const std::string& host) {
    uint32_t addr = 0;
    // A dotted address is returned as it stands, without a name lookup.
    if (CKyrComWinsock::LibParseHost(host, addr)) return host;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) {
        throw ReaderFailure("--tcp: cannot resolve host '" + host + "'", 0, 0, 0);
    }
    // The first result is the one used. The AF_INET hint is what makes the cast to sockaddr_in
    // valid, and the text is in buf before the result list is freed.
    char buf[INET_ADDRSTRLEN] = {};
    const auto* sin = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf);
    freeaddrinfo(res);
    return buf;
}

// Copies the channel's error into the exception, so the caller may destroy the channel while the
// exception unwinds. A nonzero error code is worded as an errno value, with EBUSY given a plainer
// text.
ReaderFailure ChannelFailure(const std::string& what, const CKyrErrorBase& channel) {
    std::string text = what + ": " + KyrErrorName(channel.GetError()) + " (" +
                       std::to_string(static_cast<int32_t>(channel.GetError())) + ")";
    if (channel.GetErrorCode() == EBUSY) {
        text += ", the port is in use by another program";
    } else if (channel.GetErrorCode() != 0) {
        text += ", " + std::string(std::strerror(static_cast<int>(channel.GetErrorCode())));
    }
    return ReaderFailure(text, channel.GetError(), static_cast<int32_t>(channel.GetErrorCode()), 0);
}

}  // namespace

// ---------------------------------------------------------------- the line

std::unique_ptr<Line> Line::Open(const LineOptions& o, const std::vector<uint8_t>& simAddresses,
                                 const std::vector<uint8_t>& simFingerAddresses) {
    const bool finger = o.family == KYR_FAMILY_MERLIN;
    const int transports =
        (o.serial.empty() ? 0 : 1) + (o.tcp.empty() ? 0 : 1) + (o.sim ? 1 : 0) + (o.modem.empty() ? 0 : 1);
    if (transports == 0) {
        throw UsageError("no line given: use --serial PATH, --tcp HOST[:PORT], --modem DEVICE --dial NUMBER or --sim");
    }
    if (transports > 1) throw UsageError("give only one of --serial, --tcp, --modem and --sim");
    if (o.address > 254 || o.address == KYR_BROADCAST_ADDRESS) {
        throw UsageError("--addr must be a reader address from 0 to 254, not 170");
    }
    if (finger && o.address > 32) throw UsageError("--addr must be from 0 to 32 for a finger reader");
    if (!o.trace.empty()) {
        PrepareTraceFile(o.trace, stderr);
        CKyrTrafficLog::SetLogPath(o.trace);
        CKyrTrafficLog::SetBackupPath(o.trace + ".bak");
        CKyrTrafficLog::SetMaskPersonalData(o.maskPersonal);
        // The log's console lines repeat what the file gets; kept off
        // standard output, which carries the command's result.
        CKyrTrafficLog::SetConsoleSink([](std::string_view) {});
        CKyrTrafficLog::Switch.store(1);
    }

    // The capture file is made before the line is opened: one that cannot be
    // written (or would block, as a FIFO) stops the command before anything
    // is sent.
    std::shared_ptr<CKyrCapture> capture;
    if (!o.capture.empty()) {
        CheckOutputPath(o.capture, "--capture");
        std::string error;
        capture = CKyrCapture::Open(o.capture, &error);
        if (!capture) throw UsageError("--capture: " + error);
    }

    std::unique_ptr<Line> line(new Line());
    line->m_options = o;
    std::unique_ptr<CKyrComHandle> com;
    if (o.sim) {
        line->m_simLine = std::make_unique<Sim::SimLine>();
        // The addressed reader is of the family asked for; the others keep theirs.
        const auto addressed = static_cast<uint8_t>(o.address);
        std::vector<uint8_t> addresses = simAddresses;
        std::vector<uint8_t> fingers = simFingerAddresses;
        std::erase(finger ? addresses : fingers, addressed);
        auto& mine = finger ? fingers : addresses;
        if (std::find(mine.begin(), mine.end(), addressed) == mine.end()) mine.push_back(addressed);
        for (uint8_t a : fingers) {
            Sim::SimFingerReaderConfig cfg;
            cfg.address = a;
            cfg.serialNumber = 200000u + a;
            cfg.fcs = o.checksum ? KYR_CHECKSUM : KYR_CRC;
            line->m_simLine->AddFingerReader(cfg);
        }
        for (uint8_t a : addresses) {
            Sim::SimReaderConfig cfg;
            cfg.address = a;
            cfg.serialNumber = 100000u + a;
            cfg.family = finger ? KYR_FAMILY_KESTREL : o.family;
            cfg.fcs = o.checksum ? KYR_CHECKSUM : KYR_CRC;
            line->m_simLine->AddReader(cfg);
        }
        std::string error;
        line->m_simServer = Sim::SimServer::OpenPair(*line->m_simLine, &line->m_simFd, &error);
        if (!line->m_simServer) throw ReaderFailure("--sim: " + error, 0, 0, 0);
        com = std::make_unique<CKyrComHandle>(TCP, line->m_simFd);
    } else if (!o.modem.empty()) {
        com = OpenModemLine(o);
    } else if (!o.serial.empty()) {
        auto serial = std::make_unique<CKyrComSerial>();
        if (serial->Create(o.serial) != 1) throw ChannelFailure("--serial " + o.serial, *serial);
        if (serial->SetDataRate(o.baud) != 1) throw ChannelFailure("--baud " + std::to_string(o.baud), *serial);
        com = std::move(serial);
    } else {
        std::string host;
        uint16_t port = 0;
        SplitHostPort(o.tcp, host, port);
        const std::string ip = ResolveIpv4(host);
        auto sock = std::make_unique<CKyrComWinsock>();
        sock->LibSetConnectTimeout(std::max<uint32_t>(o.timeoutMs, 5000));
        if (sock->Connect(ip, port) != 1) throw ChannelFailure("--tcp " + o.tcp, *sock);
        com = std::move(sock);
    }
    com->SetRxTimeout(o.timeoutMs);
    // The rate of the line behind a TCP adaptor, for the wait of a reply
    // after a long frame (a serial port has it already).
    if (!o.tcp.empty()) com->LibSetDataRate(o.baud);
    if (capture) {
        CKyrTrafficLog::SetMaskPersonalData(o.maskPersonal);
        line->m_capture = capture;
        com->SetCapture(std::move(capture));
    }
    line->m_network = std::make_unique<CKyrNetwork>(std::move(com));
    line->m_network->SetAutoReconnect(true);
    if (InterruptHandlersInstalled()) line->m_cancel = std::make_unique<CancelOnInterrupt>(*line->m_network);
    if (finger) {
        line->FingerReaderAt(static_cast<uint8_t>(o.address));
    } else {
        line->ReaderAt(static_cast<uint8_t>(o.address));
    }
    return line;
}

// Returns the reader at this address, making it on first use with the line's retries and check
// type. The vector holds pointers, so references handed out earlier stay valid when it grows. It
// needs m_network, so it cannot be called before Open has built it.
CKyrFingerReader& Line::FingerReaderAt(uint8_t address) {
    for (auto& r : m_fingerReaders) {
        if (r->GetAddress() == address) return *r;
    }
    auto r = std::make_unique<CKyrFingerReader>(m_network.get(), address);
    r->LibSetRetries(m_options.retries);
    r->SetFcsType(m_options.checksum ? KYR_CHECKSUM : KYR_CRC);
    m_fingerReaders.push_back(std::move(r));
    return *m_fingerReaders.back();
}

// Works like FingerReaderAt for hand readers, and also passes on the family from the options. A
// second call with the same address returns the same object with the settings it has by then.
CKyrHandReader& Line::ReaderAt(uint8_t address) {
    for (auto& r : m_readers) {
        if (r->GetAddress() == address) return *r;
    }
    auto r = std::make_unique<CKyrHandReader>(m_network.get(), address);
    r->LibSetRetries(m_options.retries);
    r->SetFamily(m_options.family);
    r->SetFcsType(m_options.checksum ? KYR_CHECKSUM : KYR_CRC);
    m_readers.push_back(std::move(r));
    return *m_readers.back();
}

void Line::CheckWriters() const {
    std::string lost;
    if (m_capture && m_capture->HasFailed()) {
        lost = "--capture " + m_capture->GetPath() + ": a write failed (is the disk full?); it holds the first " +
               std::to_string(m_capture->GetRecordCount()) + " frame record(s), the frames after them are missing";
    }
    if (!m_options.trace.empty() && CKyrTrafficLog::HasFailed()) {
        lost += (lost.empty() ? "" : "; ") + std::string("--trace ") + m_options.trace +
                ": a write failed (is the disk full?); the traffic log lacks lines from then on";
    }
    if (!lost.empty()) throw ReaderFailure(lost, 0, 0, 0);
}

Line::~Line() {
    m_cancel.reset();
    m_readers.clear();
    m_fingerReaders.clear();
    m_network.reset();
    if (m_simServer) m_simServer->Stop();
    if (m_simFd >= 0) close(m_simFd);
}

// ---------------------------------------------------------------- failures

ReaderFailure MakeFailure(const std::string& what, const CKyrReader& reader) {
    // The text comes from the error state the reader holds now, so build the failure before
    // sending that reader another command.
    const KYR_ERROR err = reader.GetError();
    std::string text = what + ": reader " + std::to_string(reader.GetAddress()) + ": ";
    if (err == KYR_ERROR_NONE) {
        text += "the command failed without an error code (the reader is busy, or it answered for "
                "another record)";
    } else {
        text += std::string(KyrErrorName(err)) + " (" + std::to_string(static_cast<int32_t>(err)) + ")";
        // The system's error text is added for these two errors alone; for others the code is
        // still passed on in the exception.
        if ((err == KYR_ERROR_WINDOWS || err == KYR_ERROR_NOT_CONNECTED) && reader.GetErrorCode() != 0) {
            text += ", " + std::string(std::strerror(static_cast<int>(reader.GetErrorCode())));
        }
    }
    const int32_t dataError = reader.GetDataError();
    // A data error counts just with KYR_ERROR_VERIFY. For any other error the exception carries 0,
    // so an unrelated value is not reported.
    if (err == KYR_ERROR_VERIFY && dataError != 0) {
        text += ", data error " + std::string(KyrDataErrorName(dataError)) + " (" + std::to_string(dataError) + ")";
    }
    return ReaderFailure(text, err, static_cast<int32_t>(reader.GetErrorCode()),
                         err == KYR_ERROR_VERIFY ? dataError : 0);
}

// Takes the result of a command that has already run, where 1 means success. Its reader must be
// the one that ran the command, as the reply type and the error are read from it.
void Expect(const std::string& what, CKyrReader& reader, int32_t result) {
    if (result != 1) throw MakeFailure(what, reader);
    // A command can return 1 and still have been turned down by the reader. The error fields are 0
    // here because the exchange itself worked.
    if (reader.GetCurrentResponseType() == KYR_RESP_UNABLE_TO_COMPLETE) {
        throw ReaderFailure(what + ": reader " + std::to_string(reader.GetAddress()) +
                                ": the reader could not complete the command (reply 88)",
                            0, 0, 0);
    }
}

// ---------------------------------------------------------------- output and files

void Print(const Context& ctx, const Json& j, const std::string& text) {
    // dump adds no line end, so one is appended; a caller's text must bring its own. An empty text
    // asks for a plain rendering of the JSON.
    const std::string s = ctx.json ? j.dump(2) + "\n" : (text.empty() ? JsonToText(j) : text);
    std::fwrite(s.data(), 1, s.size(), ctx.out);
    // Flushed at once, since a command such as sim prints its port and then waits for a long time.
    std::fflush(ctx.out);
}

std::string ReadFileText(const std::string& path) {
    if (path == "-") {
        std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        return text;
    }
    FILE* f = OpenInputFile(path, "");
    struct stat st {};
    if (fstat(fileno(f), &st) == 0 && st.st_size > 64 * 1024 * 1024) {
        std::fclose(f);
        throw UsageError(path + ": file too large");
    }
    std::string text;
    char buf[65536];
    size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    if (failed) throw UsageError(path + ": cannot be read");
    return text;
}

void WriteFileText(const std::string& path, const std::string& text) {
    if (path == "-") {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
        return;
    }
    // Mode 0600 applies to a file created here; an existing one is emptied and keeps its mode.
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw UsageError(path + ": " + std::strerror(errno));
    size_t done = 0;
    while (done < text.size()) {
        // write may take just a part of the data, so each round goes on from done; a call broken
        // off by a signal is repeated.
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first, because close may change errno.
            const int e = errno;
            close(fd);
            throw UsageError(path + ": " + std::strerror(e));
        }
        done += static_cast<size_t>(n);
    }
    // Some file systems report a failed write as late as close, so its result counts as well.
    if (close(fd) != 0) throw UsageError(path + ": " + std::strerror(errno));
}

// Looks at the path without creating or changing anything, so a command can refuse a bad output
// name before its real work. "-" passes, as standard output needs no check.
void CheckOutputPath(const std::string& path, const std::string& what) {
    if (path == "-") return;
    if (path.empty()) throw UsageError(what + ": no file name");
    struct stat st {};
    // lstat looks at the link itself; stat would report its target and the link would go
    // unnoticed.
    if (lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) throw UsageError(what + " " + path + ": is a symbolic link; give the file itself");
        if (!S_ISREG(st.st_mode)) throw UsageError(what + " " + path + ": not a regular file");
        return;
    }
    // A missing file is fine, as it will be created; any other error, such as a directory that may
    // not be searched, is final.
    if (errno != ENOENT) throw UsageError(what + " " + path + ": " + std::strerror(errno));
    // A new file: its directory must be there.
    const auto slash = path.rfind('/');
    // "users.json" gives ".", "/users.json" gives "/" and "out/users.json" gives "out".
    const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw UsageError(what + " " + path + ": directory " + dir + " does not exist");
    }
}

void PrepareTraceFile(const std::string& path, FILE* err) {
    if (path == "-") throw UsageError("--trace: give a file (standard output carries the results)");
    CheckOutputPath(path, "--trace");
    // O_NONBLOCK keeps the open from hanging on a FIFO that has no reader, and O_APPEND leaves
    // earlier entries in place.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) throw UsageError("--trace " + path + ": " + std::strerror(errno));
    struct stat st {};
    // Checks the file that was really opened, since the path may have come to name something else
    // after CheckOutputPath.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        throw UsageError("--trace " + path + ": not a regular file");
    }
    // The log holds what the readers were sent: for the owner alone.
    if ((st.st_mode & 077) != 0) {
        // Reached when any group or other bit is set: 0644 & 077 is 044, so the file goes to 0600.
        // A file that cannot be changed is refused.
        if (fchmod(fd, 0600) != 0) {
            const int e = errno;
            close(fd);
            throw UsageError("--trace " + path + ": readable by others and cannot be made private: " +
                             std::strerror(e));
        }
        std::fprintf(err, "rdrctl: note: %s was readable by group or others; it is now mode 0600\n",
                     path.c_str());
    }
    close(fd);
}

// When the data itself went to standard output, the status message goes to the error stream, so
// the data can be piped on unmixed. The change is made on a copy of the context.
void Confirm(const Context& ctx, const std::string& path, const Json& j, const std::string& text) {
    Context status = ctx;
    if (path == "-") status.out = ctx.err;
    Print(status, j, text);
}

Json LoadJsonFile(const std::string& path) {
    try {
        return ParseJsonText(ReadFileText(path));
    } catch (const JsonFieldError& e) {
        throw UsageError(path + ": " + e.Reason());
    }
}

// The message promises that nothing was sent, so convert must do no more than turn JSON into
// records and must not talk to a reader.
void ConvertFile(const std::string& path, const Json& j, const std::function<void(const Json&)>& convert) {
    try {
        convert(j);
    } catch (const JsonFieldError& e) {
        throw UsageError(path + ": " + e.what() + "; nothing was sent");
    }
}

// ---------------------------------------------------------------- progress

Progress::Progress(bool on, FILE* err, std::string what, std::string unit, size_t total)
    : m_on(on && err != nullptr && isatty(fileno(err)) == 1),
      m_err(err),
      m_what(std::move(what)),
      m_unit(std::move(unit)),
      m_total(total) {}

// Each step redraws the same line after a carriage return, so a line end is owed once something
// was drawn; without it the next message would start behind the bar.
Progress::~Progress() {
    if (m_on && m_drawn) std::fputc('\n', m_err);
}

void Progress::Step(size_t done) {
    if (!m_on) return;
    // A total of 0 means it is not known: a plain count is shown, which also avoids the division
    // below.
    if (m_total == 0) {
        std::fprintf(m_err, "\r%s: %zu %s%s", m_what.c_str(), done, m_unit.c_str(), done == 1 ? "" : "s");
    } else {
        constexpr size_t kWidth = 30;
        // Without this limit, done above the total would make fill exceed kWidth, and the unsigned
        // kWidth - fill would wrap to a huge length. For 3 of 4, fill is 3 * 30 / 4 = 22 and the
        // figure is 75%.
        const size_t shown = std::min(done, m_total);
        const size_t fill = shown * kWidth / m_total;
        std::fprintf(m_err, "\r%s: %s %zu/%zu [%s%s] %3zu%%", m_what.c_str(), m_unit.c_str(), shown, m_total,
                     std::string(fill, '#').c_str(), std::string(kWidth - fill, ' ').c_str(), shown * 100 / m_total);
    }
    std::fflush(m_err);
    m_drawn = true;
}

}  // namespace Tarnwick::RdrAccess::Tool
