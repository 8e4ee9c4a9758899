// Frame capture into a pcap file.
#include "rdraccess/capture.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/file_io.h"

namespace Tarnwick::RdrAccess {
namespace {

// Wall-clock time, because pcap stamps count from the Unix epoch; a steady clock has no such
// origin.
int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Stores in host byte order; a pcap reader learns that order from the magic number. memcpy also
// allows unaligned targets.
void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
void Put16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

}  // namespace

std::shared_ptr<CKyrCapture> CKyrCapture::Open(const std::string& path, std::string* error) {
    const int fd = file_io::OpenForWrite(path, false);
    if (fd < 0) {
        if (error) *error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    std::shared_ptr<CKyrCapture> capture(new CKyrCapture(fd, path));
    // Classic pcap header in host byte order: magic, version 2.4, no zone
    // correction, no accuracy, snap length, link type.
    uint8_t header[24];
    Put32(header, 0xA1B2C3D4u);
    Put16(header + 4, 2);
    Put16(header + 6, 4);
    Put32(header + 8, 0);
    Put32(header + 12, 0);
    Put32(header + 16, 65535);
    Put32(header + 20, kLinkType);
    // Declared after `capture`, so on the failure return below the lock is released before the
    // destructor runs Close, which takes the same mutex and closes the descriptor.
    std::lock_guard lock(capture->m_mutex);
    if (!capture->WriteAll(header, sizeof header)) {
        if (error) *error = path + ": " + std::strerror(errno);
        return nullptr;
    }
    return capture;
}

CKyrCapture::CKyrCapture(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}

CKyrCapture::~CKyrCapture() { Close(); }

bool CKyrCapture::WriteAll(const uint8_t* data, size_t n) {
    if (n == 0) return true;
    if (m_fd < 0 || m_failed) return false;
    if (!file_io::WriteAll(m_fd, data, n)) {
        // The first failure is final. A record may have been cut short, and a reader could not
        // find the start of one appended behind it.
        m_failed = true;
        return false;
    }
    return true;
}

// The caller must hold m_mutex. The pcap fields are in host order, but the mask range in the
// capture's own header is big-endian: offset 300 is stored as 1, 44.
void CKyrCapture::WriteRecord(DIRECTION dir, int64_t stampUs, std::span<const uint8_t> bytes,
                              size_t maskOffset, size_t maskLength) {
    if (m_fd < 0 || m_failed) return;
    const size_t n = std::min(bytes.size(), kMaxRecord);
    // The offset is clamped first so that n - maskOffset cannot wrap. For 10 bytes, offset 8 and
    // length 5 mask the last 2; offset 12 masks none.
    maskOffset = std::min(maskOffset, n);
    maskLength = std::min(maskLength, n - maskOffset);
    std::vector<uint8_t> rec(16 + kHeaderSize + n);
    Put32(rec.data(), static_cast<uint32_t>(stampUs / 1000000));
    Put32(rec.data() + 4, static_cast<uint32_t>(stampUs % 1000000));
    Put32(rec.data() + 8, static_cast<uint32_t>(kHeaderSize + n));
    Put32(rec.data() + 12, static_cast<uint32_t>(kHeaderSize + n));
    uint8_t* h = rec.data() + 16;
    h[0] = kHeaderVersion;
    h[1] = dir;
    h[2] = maskLength > 0 ? kFlagMasked : 0;
    h[3] = 0;
    h[4] = static_cast<uint8_t>(maskOffset >> 8);
    h[5] = static_cast<uint8_t>(maskOffset);
    h[6] = static_cast<uint8_t>(maskLength >> 8);
    h[7] = static_cast<uint8_t>(maskLength);
    uint8_t* body = h + kHeaderSize;
    std::copy_n(bytes.begin(), n, body);
    // Overwrites the copy in `rec`; the caller's bytes stay as they are.
    std::fill_n(body + maskOffset, maskLength, kMaskByte);
    if (WriteAll(rec.data(), rec.size())) ++m_records;
}

// Writes the gathered reads as one record under the stamp of the first. The buffer is emptied even
// if the write fails, so it cannot grow without end.
void CKyrCapture::FlushLocked() {
    if (m_rx.empty()) return;
    WriteRecord(KYR_CAPTURE_FROM_READERS, m_rxStampUs, m_rx, m_rxMaskOffset, m_rxMaskLength);
    m_rx.clear();
    m_rxMaskOffset = 0;
    m_rxMaskLength = 0;
}

void CKyrCapture::Sent(std::span<const uint8_t> data, const CKyrDumpMask& mask) {
    const int64_t now = NowUs();
    std::lock_guard lock(m_mutex);
    // Reply bytes still gathered came before this send, so they must reach the file first.
    FlushLocked();
    if (data.empty()) return;
    const bool masked = CKyrTrafficLog::MasksPayload(mask.sensitivity);
    WriteRecord(KYR_CAPTURE_TO_READERS, now, data, masked ? mask.payloadOffset : 0,
                masked ? mask.payloadLength : 0);
}

void CKyrCapture::Received(std::span<const uint8_t> data, KYR_PAYLOAD_SENSITIVITY sensitivity) {
    const int64_t now = NowUs();
    std::lock_guard lock(m_mutex);
    if (data.empty()) {
        FlushLocked();  // a read that brought nothing ends the reply
        return;
    }
    const bool masked = CKyrTrafficLog::MasksPayload(sensitivity);
    // One masked range per record: a masked read that does not continue the
    // record's range starts a record of its own.
    if (masked && m_rxMaskLength > 0 && m_rxMaskOffset + m_rxMaskLength != m_rx.size()) FlushLocked();
    if (m_rx.size() + data.size() > kMaxRecord) FlushLocked();
    // Tested after both flushes, since either may have emptied the buffer and so begun a new
    // record.
    if (m_rx.empty()) m_rxStampUs = now;
    if (masked) {
        if (m_rxMaskLength == 0) m_rxMaskOffset = m_rx.size();
        m_rxMaskLength += data.size();
    }
    m_rx.insert(m_rx.end(), data.begin(), data.end());
}

void CKyrCapture::Flush() {
    std::lock_guard lock(m_mutex);
    FlushLocked();
}

// Gathered bytes are written before the descriptor goes. Setting m_fd to -1 makes a second call,
// such as the destructor's, harmless and turns later writes away.
void CKyrCapture::Close() {
    std::lock_guard lock(m_mutex);
    FlushLocked();
    if (m_fd >= 0) {
        file_io::Close(m_fd);
        m_fd = -1;
    }
}

uint64_t CKyrCapture::GetRecordCount() const {
    std::lock_guard lock(m_mutex);
    return m_records;
}

bool CKyrCapture::HasFailed() const {
    std::lock_guard lock(m_mutex);
    return m_failed;
}

}  // namespace Tarnwick::RdrAccess
