// Channel interface through which the protocol engine reaches a line of readers.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "rdraccess/capture.h"
#include "rdraccess/errors.h"
#include "rdraccess/payload.h"
#include "rdraccess/traffic_log.h"
#include "rdraccess/wait_object.h"

namespace Tarnwick::RdrAccess {

// Byte-stream channel to a line of readers: byte and buffer transfer, purges,
// receive and transmit time-outs, the data rate, cancellation and the
// connection test, plus the byte <-> ASCII-hex conversions of the finger-reader
// frame.
//
// The base implements every transfer trivially (a write reports success, a
// read delivers the byte '#'); the handle channel and its descendants supply
// the real ones. Time-outs and rates are 32-bit values in milliseconds and
// bits per second.
//
// Every channel is also a wait object: the modem and network channels wait
// through it for a dial, hang-up or connection attempt.
//
// Threads: transfers run on one thread at a time (the thread that runs the
// network's transaction); CancelIo may be called from any thread. The counters
// and settings are atomics so that another host thread may read or change
// them while a transfer runs.
//
// For hosts: SetRxTimeout, IsConnected, CancelIo, the name and the error
// accessors of the channel they make. The transfer, purge, time-out and
// counter members are internal: the network drives the line with them.
class CKyrComBase : public CKyrWaitObject {
public:
    CKyrComBase();
    ~CKyrComBase() override;

    CKyrComBase(const CKyrComBase&) = delete;
    CKyrComBase& operator=(const CKyrComBase&) = delete;

    // --- Transfer. Each returns 1 on success and 0 on failure unless stated.

    // Base: 0. Derived channels report whether the line is open.
    virtual int32_t IsConnected();

    // TxBuf of one byte.
    virtual int32_t TxByte(char c);
    virtual int32_t TxByte(uint8_t b);
    // RxBuf of one byte into `c` / `b` (left unchanged when nothing arrived;
    // LibGetRxCount() tells whether a byte came).
    virtual int32_t RxByte(char& c);
    // The byte read, or 0xFF when the read failed or nothing arrived.
    virtual uint8_t RxByte();
    virtual int32_t RxByte(uint8_t& b);

    // TxBuf of the whole array; the result is left in the error and counters.
    virtual void TxBuf(std::span<const uint8_t> data);
    // TxBuf of the text's bytes, without terminator.
    virtual void TxBuf(const std::string& text);
    // Writes `len` bytes. Base: prints the bytes, m_txActual = len, returns 1.
    virtual int32_t TxBuf(const uint8_t* data, uint32_t len);

    // Reads up to data.size() bytes into `data`; stores the count received in
    // `*count` (when given).
    virtual int32_t RxBuf(std::span<uint8_t> data, int32_t* count);
    // Reads up to `maxlen` bytes (at most 65536) and returns those received
    // as 8-bit text.
    virtual std::string RxBuf(uint32_t maxlen);
    // Reads up to `maxlen` bytes into `data`. Returns 1 also when nothing
    // arrived, with m_rxActual = 0. Base: stores '#' (0x23), m_rxActual = 1.
    virtual int32_t RxBuf(uint8_t* data, uint32_t maxlen);

    // Reads two bytes, one at a time, as two hexadecimal digits (0-9, A-F,
    // a-f) into `b`. Returns 0 when either read fails (the read's error),
    // when a character does not arrive (KYR_ERROR_RXTIMEOUT) or when one is
    // not a hexadecimal digit (KYR_ERROR_RESPONSE: the frame is malformed);
    // `b` is then unchanged.
    int32_t RxAsciiHexByte(uint8_t& b);

    // --- Line control.

    // PurgeRx() and, when it returned 1, PurgeTx(); 1 only when both did.
    virtual int32_t Purge();
    virtual uint32_t GetDataRate();
    // Discard pending input / output. Base: 1.
    virtual int32_t PurgeRx();
    virtual int32_t PurgeTx();

    // --- Time-outs and data rate.

    // Base: stores m_rxTimeout, returns 1.
    virtual int32_t SetRxTimeout(uint32_t ms);
    virtual uint32_t LibGetRxTimeout();
    // Records the rate for the next opening of the line (no channel applies
    // it to an open line); returns 1.
    virtual int32_t LibSetDataRate(uint32_t rate);
    virtual uint32_t LibGetTxTimeoutConstant();
    virtual uint32_t LibGetTxTimeoutMult();
    // Base: stores both, returns 1.
    virtual int32_t LibSetTxTimeout(uint32_t mult, uint32_t constant);

    // Abandons the pending transfer; safe from any thread. Base: 1.
    virtual int32_t CancelIo();

    // --- Counters and naming.
    uint32_t LibGetRxCount() const noexcept { return m_rxActual.load(std::memory_order_relaxed); }
    uint32_t LibGetTxCount() const noexcept { return m_txActual.load(std::memory_order_relaxed); }
    int32_t SetName(const std::string& name);
    std::string GetName() const;
    // The channel's name (a serial channel's device) for ErrorText.
    std::string ErrorSubject() const override;

    // --- Conversions.

    // Upper-case hexadecimal text of `b`: "0x0A", or "0A" with noPrefix.
    static std::string ToHex(uint8_t b, bool noPrefix = false);
    // '0'..'9' -> 0..9, 'A'..'F' -> 10..15, every other byte -> 0.
    static uint8_t FromAsciiHex(uint8_t c) noexcept;
    // Copies from[0..start-1] unchanged, then writes each byte from[start] to
    // from[length-1] as two upper-case hex characters (high nibble first).
    // `length` is the end index. Returns start + 2 * (length - start); the
    // target must hold that many bytes. With start < 0 or length < start
    // nothing is written and 0 is returned.
    static int32_t ToAsciiHex(uint8_t* to, const uint8_t* from, int32_t start, int32_t length);
    // The same on arrays. Writes exactly the bytes it produces; when `from`
    // has fewer than `length` bytes, or `to` has no room for the result,
    // nothing is written and 0 is returned.
    static int32_t ToAsciiHex(std::span<uint8_t> to, std::span<const uint8_t> from,
                              int32_t start, int32_t length);
    static int32_t ToAsciiHexBlock(std::span<uint8_t> to, std::span<const uint8_t> from,
                                   int32_t start, int32_t length);

    // A rate of 0 counts as 9600; 10000 / rate, or 1 when that is 0.
    static uint32_t LibRateToMult(uint32_t rate) noexcept;

    // Hexadecimal dumps of the traffic log: on the console (and, when the
    // log is on, one log line per byte), or as text.
    static void DumpBuf(const uint8_t* data, uint32_t len);
    static void DumpBuf(std::span<const uint8_t> data);
    static std::string DumpBufPtrToString(const uint8_t* data, int32_t length);
    static std::string DumpBufToString(std::span<const uint8_t> data, int32_t length);

    // Upper-case hex digits "0123456789ABCDEF".
    static constexpr char hexTable[17] = "0123456789ABCDEF";

    // Traffic-log masking. The dump of the next write hides the payload
    // bytes that `mask` marks (the engine marks frames that carry personal
    // or secret data); the dumps of received bytes are masked whole while
    // `sensitivity` asks for it (CKyrTrafficLog::MasksPayload).
    void LibSetTxDumpMask(const CKyrDumpMask& mask);
    // The dump of every later write that starts at `frame` (each attempt of
    // a transaction sends the same frame buffer) hides the bytes `mask`
    // marks, until another frame mask is set. Writes from elsewhere are not
    // affected; a mask set with LibSetTxDumpMask takes precedence.
    void LibSetFrameDumpMask(const uint8_t* frame, const CKyrDumpMask& mask);
    void LibSetRxDumpSensitivity(KYR_PAYLOAD_SENSITIVITY sensitivity);

    // Frame capture: while a capture is set, every write and every read of
    // this channel goes into it (masked as the traffic log masks). Null
    // stops capturing. Several channels may share one capture.
    void SetCapture(std::shared_ptr<CKyrCapture> capture);
    std::shared_ptr<CKyrCapture> GetCapture() const;

    void Dispose() override;

protected:
    // Hook for derived channels; the base does nothing.
    virtual void ImplementRxTimeout(uint32_t ms);

    // Takes the write mask set for this write of `data` (the frame mask when
    // `data` is that frame, an unmasked one when none applies); every write
    // takes it, whether or not it dumps.
    CKyrDumpMask TakeTxMask(const uint8_t* data);
    // Dumps of written and received bytes with the masks above.
    static void DumpTx(const uint8_t* data, uint32_t len, const CKyrDumpMask& mask);
    void DumpRx(const uint8_t* data, uint32_t len);
    // Hands written and received bytes to the capture, when one is set; a
    // read that received nothing (len 0) ends the capture's reply record.
    bool Capturing() const noexcept { return m_capturing.load(std::memory_order_acquire); }
    void CaptureTx(const uint8_t* data, uint32_t len, const CKyrDumpMask& mask);
    void CaptureRx(const uint8_t* data, uint32_t len);

    std::string m_sName{"NoName"};
    std::atomic<uint32_t> m_rxTimeout{1000};
    std::atomic<uint32_t> m_txMult{2};
    std::atomic<uint32_t> m_txConstant{100};
    std::atomic<uint32_t> m_dataRate{9600};
    std::atomic<uint32_t> m_txActual{0};
    std::atomic<uint32_t> m_rxActual{0};

private:
    std::mutex m_maskMutex;
    std::atomic<bool> m_txMaskSet{false};
    CKyrDumpMask m_txMask{};
    std::atomic<const uint8_t*> m_frameMaskStart{nullptr};  // guarded for writes by m_maskMutex
    CKyrDumpMask m_frameMask{};
    std::atomic<KYR_PAYLOAD_SENSITIVITY> m_rxSensitivity{KYR_PAYLOAD_PUBLIC};
    mutable std::mutex m_captureMutex;
    std::shared_ptr<CKyrCapture> m_capture;
    std::atomic<bool> m_capturing{false};
};

}  // namespace Tarnwick::RdrAccess
