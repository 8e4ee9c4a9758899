// One addressed reader on a line: the abstract base of both reader kinds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "rdraccess/errors.h"
#include "rdraccess/fcs.h"
#include "rdraccess/payload.h"
#include "rdraccess/protocol_codes.h"

namespace Tarnwick::RdrAccess {

class CKyrNetwork;
class CKyrComHandle;
class KYR_READER_INFO;
class KYR_ML_READER_INFO;

// The library's re-entrant mutex with a wait time-out (defined in the
// library's thread layer; readers and networks hold one each).
template <bool Recursive>
class KyrBasicTimedMutex;
using KyrRecursiveTimedMutex = KyrBasicTimedMutex<true>;

// Timing of the last exchange, in milliseconds of the system tick counter.
struct KYR_COM_TIMES {
    uint32_t txBeginTick = 0;  // just before the frame went to the channel
    uint32_t txEndTick = 0;    // after the channel accepted it
    uint32_t rxBeginTick = 0;  // the reply's start byte was seen
    uint32_t rxEndTick = 0;    // the reply's frame check matched
};

// Where a frame builder writes: the network's output buffer (what the channel
// is handed) and its scratch buffer (the binary image of a frame that travels
// in another encoding). The builder sets the lengths.
struct KYR_FRAME_BUFFERS {
    std::span<uint8_t> out;
    std::span<uint8_t> build;
    uint32_t outLen = 0;
    uint32_t buildLen = 0;
};

// One reader at an address on a network.
//
// The network reads address, retries, data rate and frame-check type at the
// start of each transaction, and the scan fills the scan fields (input
// buffer, counts, times, response code) on the commanding thread, which
// reads them once the transaction has ended. Settings are atomics so a host
// thread may change them at any time.
//
// A reader is attached to at most one network. Disposing the reader detaches
// it; a reader built on a channel owns the network it created and disposes it.
//
// For hosts: the settings (SetAddress, SetRetries, SetFamily,
// SetFcsType, SetExceptions, SetName, SetEnabled, SetMutexTimeout), the
// error accessors, GetDataError, GetCurrentResponseType and the BCD
// helpers. The rest (LibScanResponse, LibBuildFrame, LibCompletionAllowance,
// LibSetNetwork, LibAcquire/LibRelease, the scan results and buffers) is
// internal: the network and the reader kinds use it during a transaction.
class CKyrReader : public CKyrErrorBase {
public:
    static constexpr uint32_t kInBufSize = 4200;
    static constexpr uint32_t kDefaultDataRate = 9600;
    static constexpr uint32_t kDefaultMutexTimeout = 1000;
    static constexpr const char* kModule = "KyrReader";

    // Unattached, at address 255.
    CKyrReader();
    // Attached to `network` (which it does not own), at `addr`.
    CKyrReader(CKyrNetwork* network, uint8_t addr);
    // On a channel: creates a network of its own on `com` and attaches to it.
    CKyrReader(std::unique_ptr<CKyrComHandle> com, uint8_t addr);
    ~CKyrReader() override;

    CKyrReader(const CKyrReader&) = delete;
    CKyrReader& operator=(const CKyrReader&) = delete;

    // Detaches from the network, disposes the network the reader created and
    // releases the input buffer (a later scan allocates a new one). Idempotent.
    virtual void Dispose();

    // Base: none.
    virtual const std::string* GetStatusString() { return nullptr; }

    // Reads one reply frame from `com` on the thread that runs the network's
    // transaction and hands its payload to `rsp` (which may be null:
    // verified, not decoded).
    // Returns 1, or 0 with the reader's error set.
    virtual int32_t LibScanResponse(CKyrComHandle* com, CKyrRspData* rsp) = 0;

    // Builds the command frame for `code` and `cmd` (may be null) in the
    // buffers. Returns 1, or 0 with the reader's error set when nothing may
    // be sent. A validator's data error passes out as an exception.
    virtual int32_t LibBuildFrame(int32_t code, CKyrCmdData* cmd, KYR_FRAME_BUFFERS& fb) = 0;

    // Milliseconds the network adds to the channel's receive time-out when it
    // waits for a transaction of this reader kind.
    virtual uint32_t LibCompletionAllowance() const noexcept { return 0; }
    // Whether the last LibScanResponse took a whole reply frame from the
    // line (whether or not its codec accepted it). The engine then knows
    // the line is in step; the default (false) makes it drain the line
    // before the next frame.
    virtual bool LibLastScanTookFrame() const noexcept { return false; }
    // Whether the refusal that ended the last scan (the reader's error
    // KYR_ERROR_ML_NAK) says only that the reader is busy, so that the frame
    // may be sent again. Any other refusal ends the transaction at once.
    virtual bool LibRefusalIsBusy() const noexcept { return false; }

    // Information caches; the base keeps none.
    virtual KYR_ML_READER_INFO* GetMLInfo() { return nullptr; }
    virtual void SetMLInfo(KYR_ML_READER_INFO*) {}
    virtual KYR_READER_INFO* GetKSInfo() { return nullptr; }
    virtual void SetKSInfo(KYR_READER_INFO*) {}
    virtual int32_t TimeSlice() { return 0; }
    virtual int32_t GetCommandQueueCount() { return 0; }

    // Finger readers: the flash version of their information record; every
    // other family: 0 without traffic.
    virtual int32_t GetFlashVersion();

    // Addressing and links.
    uint8_t SetAddress(uint8_t addr) noexcept { return address.exchange(addr); }
    uint8_t GetAddress() const noexcept { return address.load(std::memory_order_relaxed); }
    CKyrNetwork* GetNetwork() const noexcept { return net.load(std::memory_order_acquire); }
    // Stores the link and returns the one it replaces; called by the network
    // when it attaches (itself) or detaches (null) the reader.
    CKyrNetwork* LibSetNetwork(CKyrNetwork* network) noexcept { return net.exchange(network); }
    int32_t IsConnected();

    // Per-reader settings; the Lib setters return the value they replace.
    uint32_t LibSetDataRate(uint32_t rate) noexcept { return dataRate.exchange(rate); }
    uint32_t LibGetDataRate() const noexcept { return dataRate.load(std::memory_order_relaxed); }
    // Attempts per command (1 or more); returns the value replaced.
    // LibSetRetries and LibGetRetries are the same settings under their
    // older names.
    uint32_t SetRetries(uint32_t n) noexcept { return retries.exchange(n); }
    uint32_t GetRetries() const noexcept { return retries.load(std::memory_order_relaxed); }
    uint32_t LibSetRetries(uint32_t n) noexcept { return SetRetries(n); }
    uint32_t LibGetRetries() const noexcept { return GetRetries(); }
    int32_t SetExceptions(int32_t on) noexcept { return exceptions.exchange(on); }
    int32_t GetExceptions() const noexcept { return exceptions.load(std::memory_order_relaxed); }
    // Writes "CKyrReader::SetEnabled(): Reader <name> is ENABLED|DISABLED"
    // on the console when the value changes.
    void SetEnabled(bool on);
    bool IsEnabled() const noexcept { return mIsEnabled.load(std::memory_order_relaxed); }
    void SetName(const std::string& name);
    std::string GetName() const;
    // "reader 9" and, while it is on a network, " on " and the line's device
    // or address, for ErrorText.
    std::string ErrorSubject() const override;
    bool IsIdentical(const CKyrReader& other) const;
    void SetIsAcquired(bool on) noexcept { mIsAcquired.store(on, std::memory_order_relaxed); }
    bool IsAcquired() const noexcept { return mIsAcquired.load(std::memory_order_relaxed); }
    KYR_FAMILY GetFamily() const noexcept { return family.load(std::memory_order_relaxed); }
    void SetFamily(KYR_FAMILY f) noexcept { family.store(f, std::memory_order_relaxed); }
    KYR_FCS_TYPE LibGetFCS() const noexcept { return fcs.load(std::memory_order_relaxed); }
    // The frame check of this reader's frames: KYR_CRC (the default) or
    // KYR_CHECKSUM for readers set to the 8-bit checksum. Both directions use
    // it; the network reads it at the start of each transaction.
    void SetFcsType(KYR_FCS_TYPE t) noexcept { fcs.store(t, std::memory_order_relaxed); }
    int32_t GetDataError() const noexcept { return dataError.load(std::memory_order_relaxed); }
    uint32_t GetMutexTimeout() const noexcept { return m_mutexTimeout.load(std::memory_order_relaxed); }
    void SetMutexTimeout(uint32_t ms) noexcept { m_mutexTimeout.store(ms, std::memory_order_relaxed); }

    // The per-reader lock, re-entrant for the thread that holds it: 1 when it
    // was obtained within the lock time-out (1000 ms), else 0 with
    // KYR_ERROR_NETWORK_BUSY on the reader (for the calling thread). Waiting
    // threads are served in order of arrival. LibRelease returns 0 for a
    // thread that does not hold it.
    int32_t LibAcquire();
    int32_t LibRelease();

    // Results of the last scan.
    uint16_t GetInLen() const noexcept { return static_cast<uint16_t>(m_inlen.load(std::memory_order_relaxed)); }
    const uint8_t* GetInBuf() const noexcept { return m_inbuf.get(); }
    const uint8_t* GetDataBuf() const noexcept { return mpData; }
    int32_t GetRxByteCount() const noexcept { return rxBytes.load(std::memory_order_relaxed); }
    uint8_t GetCurrentResponseType() const noexcept {
        return currentResponseType.load(std::memory_order_relaxed);
    }

    // Packed decimal helpers: "0123" from 01 23 (nibbles 10..15 as a..f).
    static std::string BCDtoString(const uint8_t* data, int32_t n);
    static std::vector<char> BCDtoCharArray(std::span<const uint8_t> data);
    // Packs the hexadecimal digits of `text` two to a byte, right-aligned, into
    // n bytes. None when n <= 0, the text is longer than 2n, or it holds a
    // character that is not a hexadecimal digit.
    static std::unique_ptr<uint8_t[]> StringToBCD(const std::string& text, int32_t n);
    static std::vector<uint8_t> StringToBCD(const std::string& text);

    // The exception switch, copied from CKyrGlobals::exceptions.
    std::atomic<int32_t> exceptions;
    // Written by the network and the scanner during a transaction.
    KYR_COM_TIMES times;

protected:
    // Runs one command the way every command method does: the reader lock,
    // the configuration checks, the network, the transaction (through
    // LibStartTransaction), the outcome and the exception switch. Returns 1
    // when the reader ends without error.
    int32_t LibDispatch(int32_t code, CKyrCmdData* cmd, CKyrRspData* rsp);
    // Runs the transaction on the acquired network with the start form of
    // this reader kind.
    virtual void LibStartTransaction(CKyrNetwork& network, int32_t code, CKyrCmdData* cmd,
                                     CKyrRspData* rsp) = 0;

    // Beacon bookkeeping for derived classes.
    void SetBeaconRate(int32_t rate) noexcept {
        mBeaconRate = rate;
        mBeaconPulseCount = 0;
    }
    int32_t GetBeaconRate() const noexcept { return mBeaconRate; }
    int32_t GetBeaconPulseCount() const noexcept { return mBeaconPulseCount; }
    void ResetBeaconPulseCount() noexcept { mBeaconPulseCount = 0; }

    // Records that the reader lock was not obtained within its time-out
    // (KYR_ERROR_NETWORK_BUSY); returns 0.
    int32_t LibReaderBusy(int32_t line) noexcept;

    // The input buffer for a scan: allocated again if Dispose released it.
    uint8_t* LibInBuf();

    // Records an error on the reader (the scanner and builder of derived
    // kinds use it; also reachable by the network).
    int32_t LibSetError(const char* file, int32_t line, KYR_ERROR err, int32_t code = 0) noexcept {
        return _SetError(file, line, err, code);
    }

    friend class CKyrNetwork;

    std::atomic<KYR_FAMILY> family{KYR_FAMILY_UNKNOWN};
    std::atomic<uint8_t> address{KYR_SYSTEM_HOST_ADDRESS};
    std::atomic<uint32_t> dataRate{kDefaultDataRate};
    std::atomic<bool> mIsEnabled{true};
    std::atomic<bool> mIsAcquired{false};
    mutable std::mutex m_nameMutex;
    std::string mpReaderName;
    std::unique_ptr<KyrRecursiveTimedMutex> m_mutex;
    std::atomic<KYR_FCS_TYPE> fcs{KYR_CRC};
    std::atomic<CKyrNetwork*> net{nullptr};
    std::unique_ptr<CKyrNetwork> m_myNet;
    std::atomic<int32_t> dataError{0};
    std::atomic<uint32_t> m_mutexTimeout{kDefaultMutexTimeout};
    std::atomic<uint32_t> retries{1};
    std::atomic<uint32_t> m_inlen{0};
    std::atomic<int32_t> rxBytes{0};
    std::unique_ptr<uint8_t[]> m_inbuf;
    uint8_t* mpData = nullptr;
    std::atomic<uint8_t> currentResponseType{0};
    int32_t mBeaconRate = 0;
    int32_t mBeaconPulseCount = 0;

private:
    void InitDefaults();
};

}  // namespace Tarnwick::RdrAccess
