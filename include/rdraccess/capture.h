// Frame capture: every byte a channel sends and receives, written with time
// stamps into a pcap file that a packet analyser (and the line's dissector,
// tools/wireshark/) reads. Serial and modem lines have no network capture;
// this gives them one, and it works for TCP lines as well.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "rdraccess/traffic_log.h"

namespace Tarnwick::RdrAccess {

// A pcap file of one or more channels' traffic.
//
// File format: classic pcap (microsecond time stamps, host byte order), link
// type kLinkType (the first of the link types reserved for private use).
// Every record starts with an 8-byte header of its own, then the line bytes:
//
//   byte 0     kHeaderVersion (1)
//   byte 1     direction: KYR_CAPTURE_TO_READERS or KYR_CAPTURE_FROM_READERS
//   byte 2     flags: kFlagMasked when bytes of the record were masked
//   byte 3     0
//   bytes 4-5  offset of the masked bytes in the line bytes (big-endian)
//   bytes 6-7  number of masked bytes (big-endian)
//
// Masked bytes are payload bytes the traffic log would hide (secret
// payloads always, personal ones with CKyrTrafficLog::SetMaskPersonalData);
// they are written as kMaskByte, so the frame's header, length and check
// stay as sent while its secret does not reach the file. A frame's check
// cannot be verified over masked bytes; the header tells a reader of the
// file which bytes those are.
//
// A write is one record. Received bytes arrive one read at a time and are
// gathered into one record until the next write, a read that brings nothing
// (a time-out), a masked range that does not continue the record's, Flush or
// Close; the record's time stamp is that of its first byte.
//
// The file is created with mode 0600 (it may hold personal data) and never
// through a symbolic link. Thread safety: every operation may be called from
// any thread; records are written whole, in the order the calls are made.
class CKyrCapture {
public:
    enum DIRECTION : uint8_t {
        KYR_CAPTURE_TO_READERS = 0,    // host to the line
        KYR_CAPTURE_FROM_READERS = 1,  // line to the host
    };
    static constexpr uint32_t kLinkType = 147;
    static constexpr uint8_t kHeaderVersion = 1;
    static constexpr uint8_t kFlagMasked = 0x01;
    static constexpr size_t kHeaderSize = 8;
    static constexpr uint8_t kMaskByte = 0x2A;
    // Received bytes gathered into one record at most.
    static constexpr size_t kMaxRecord = 65535 - kHeaderSize;

    // Creates (or truncates) `path` and writes the file header. Returns null
    // with a reason in `error` when the file cannot be made.
    static std::shared_ptr<CKyrCapture> Open(const std::string& path, std::string* error = nullptr);

    ~CKyrCapture();
    CKyrCapture(const CKyrCapture&) = delete;
    CKyrCapture& operator=(const CKyrCapture&) = delete;

    // Bytes sent, masked as `mask` says. Ends the record of received bytes first.
    void Sent(std::span<const uint8_t> data, const CKyrDumpMask& mask = {});
    // Bytes received, masked whole when `sensitivity` asks for it.
    void Received(std::span<const uint8_t> data,
                  KYR_PAYLOAD_SENSITIVITY sensitivity = KYR_PAYLOAD_PUBLIC);
    // Writes the gathered received bytes as a record.
    void Flush();
    // Flushes and closes the file; later calls write nothing. Idempotent.
    void Close();

    // Records written so far, and whether a write to the file failed (the
    // capture then stops; the line is not affected).
    uint64_t GetRecordCount() const;
    bool HasFailed() const;
    const std::string& GetPath() const noexcept { return m_path; }

private:
    CKyrCapture(int fd, std::string path);
    void WriteRecord(DIRECTION dir, int64_t stampUs, std::span<const uint8_t> bytes,
                     size_t maskOffset, size_t maskLength);
    void FlushLocked();
    bool WriteAll(const uint8_t* data, size_t n);

    mutable std::mutex m_mutex;
    int m_fd = -1;
    std::string m_path;
    uint64_t m_records = 0;
    bool m_failed = false;
    // Received bytes not yet written, with their masked range.
    std::vector<uint8_t> m_rx;
    int64_t m_rxStampUs = 0;
    size_t m_rxMaskOffset = 0;
    size_t m_rxMaskLength = 0;
};

}  // namespace Tarnwick::RdrAccess
