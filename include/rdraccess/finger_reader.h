// Finger reader: its ASCII-hexadecimal frame, the reply scanner, NAKs and
// the cached reader information.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "rdraccess/finger_commands.h"
#include "rdraccess/reader.h"

namespace Tarnwick::RdrAccess {

// A finger reader at an address on a network, on the same line and engine
// as the hand readers.
//
// Command frame: FF 0C 0A 3E addr T F, then as hexadecimal text (two
// upper-case characters per byte): the length N (high byte first), the
// command code (fragment 1 only), the payload and the check (CRC high byte
// first, or the negated 8-bit sum); then FF. T and F are the digits of the
// total fragment count and the fragment number. N counts the code.
// Reply frame:   [skipped bytes] 0D 0A 3E FF T F, then as hexadecimal text
// the length, the response code (fragment 1 only), the payload and the
// check. The check covers everything from the first byte after the lead FF
// (command) or from 0D (reply) to the end of the payload, as binary values.
class CKyrFingerReader : public CKyrFingerCommands {
public:
    // States of the reply scanner; the state where the last scan ended stays
    // readable through GetScanState().
    enum ML_SCAN_STATE : int32_t {
        ML_ESYNC2 = 0,
        ML_ESYNC3 = 1,
        ML_ESYNC4 = 2,
        ML_ADDR = 3,
        ML_TOTAL_FRAGS = 4,
        ML_FRAG_NUM = 5,
        ML_TYPE = 6,
        ML_LENL = 7,
        ML_LENH = 8,
        ML_DATA1 = 9,
        ML_DATA2 = 10,
        ML_FCSL = 11,
        ML_FCSH = 12,
        ML_DONE = 13,
    };

    static constexpr const char* kModule = "KyrFingerReader";
    static constexpr uint32_t kMaxPayload = 4096;
    static constexpr uint8_t kLeadByte = 0xFF;
    static constexpr uint8_t kSync1 = 0x0D;
    static constexpr uint8_t kSync2 = 0x0A;
    static constexpr uint8_t kSync3 = 0x3E;
    // Bytes of the command frame sent as they are (lead byte to fragment
    // number); everything after them but the trailer travels as hex text.
    static constexpr uint32_t kBinaryHeader = 7;
    // Milliseconds a finger transaction may take beyond the receive time-out.
    static constexpr uint32_t kCompletionAllowance = 500;

    // Unattached, at address 255.
    CKyrFingerReader();
    // Attached to `network` at `addr`.
    CKyrFingerReader(CKyrNetwork* network, uint8_t addr);
    // On a channel, with a network of its own.
    CKyrFingerReader(std::unique_ptr<CKyrComHandle> com, uint8_t addr);
    ~CKyrFingerReader() override;

    void Dispose() override;

    int32_t LibScanResponse(CKyrComHandle* com, CKyrRspData* rsp) override;
    int32_t LibBuildFrame(int32_t code, CKyrCmdData* cmd, KYR_FRAME_BUFFERS& fb) override;
    uint32_t LibCompletionAllowance() const noexcept override { return kCompletionAllowance; }

    // Builds a finger-reader command frame for a reader at `addr`: its
    // binary image into `build` (*buildLen bytes) and the frame as sent into
    // `out`. Returns the length of the frame as sent, or 0 when the image
    // does not fit in `build` or the frame in `out`, or the payload's
    // encoder returned 0 (then *codecFailed is set); nothing is then to be
    // sent. The payload area is zeroed before the codec writes into it. A
    // validator's data error passes out as an exception.
    static uint32_t BuildFrame(std::span<uint8_t> out, std::span<uint8_t> build, uint8_t addr,
                               KYR_FCS_TYPE check, int32_t code, CKyrCmdData* cmd,
                               uint32_t* buildLen = nullptr, bool* codecFailed = nullptr);
    // Builds a reply frame as a finger reader sends it (for simulated readers
    // and tests): totals and fragment number as digits, the response code
    // when `code` is 0 to 255 (fragment 1; -1 for later fragments), the
    // payload and the check. Returns its length, or 0 when it does not fit
    // in `out` or the payload is longer than 4096 bytes.
    static uint32_t BuildReply(std::span<uint8_t> out, uint8_t totalFragments, uint8_t fragmentNum,
                               int32_t code, std::span<const uint8_t> payload, KYR_FCS_TYPE check);

    // Runs one command: the reader lock, the network, the transaction and the
    // outcome (1 when the reader ends without error).
    int32_t DoCommand(KYR_ML_COMMAND_TYPE cmdType, CKyrCmdData* cmdData, CKyrRspData* rspData) override {
        return LibDispatch(cmdType, cmdData, rspData);
    }

    // The cached reader information (not owned when the host set it; may be
    // empty). A null argument clears it.
    KYR_ML_READER_INFO* GetInfo() const noexcept { return info.load(std::memory_order_acquire); }
    void SetInfo(KYR_ML_READER_INFO* sInfo) noexcept { info.store(sInfo, std::memory_order_release); }
    KYR_ML_READER_INFO* GetMLInfo() override { return GetInfo(); }
    void SetMLInfo(KYR_ML_READER_INFO* sInfo) override { SetInfo(sInfo); }

    // The flash version of the cached information. Without one, the
    // information is fetched with CmdGetReaderInfo and cached only when that
    // succeeded; while it cannot be fetched the version is
    // kUnknownFlashVersion and the smaller fragment size applies.
    int32_t GetFlashVersion() override;

    ML_SCAN_STATE GetScanState() const noexcept { return mScanState.load(std::memory_order_relaxed); }
    bool LibLastScanTookFrame() const noexcept override { return GetScanState() == ML_DONE; }
    bool LibRefusalIsBusy() const noexcept override { return GetNAKReason() == ML_NAK_FPTIsBusy; }
    uint8_t LibLastNAKReason() const noexcept override { return mNAKReason.load(std::memory_order_relaxed); }
    // Code and reason of the last NAK; 0 when the last reply was none.
    KYR_ML_COMMAND_TYPE GetNAKedCommand() const noexcept {
        return static_cast<KYR_ML_COMMAND_TYPE>(mNAKedCommand.load(std::memory_order_relaxed));
    }
    // After KYR_ERROR_ML_NAK: "NAK ML_NAK_EndOfUserRecords (4) to
    // KYR_ML_CMD_GET_NEXT_USER (51)", for ErrorText.
    std::string ErrorDetail() const override;
    KYR_ML_NAK_REASON GetNAKReason() const noexcept {
        return static_cast<KYR_ML_NAK_REASON>(mNAKReason.load(std::memory_order_relaxed));
    }

protected:
    void LibStartTransaction(CKyrNetwork& network, int32_t code, CKyrCmdData* cmd,
                             CKyrRspData* rsp) override;

    std::atomic<ML_SCAN_STATE> mScanState{ML_ESYNC2};
    std::atomic<uint8_t> mNAKedCommand{0};
    std::atomic<uint8_t> mNAKReason{0};
    std::atomic<KYR_ML_READER_INFO*> info{nullptr};

private:
    void Init();

    // The information this reader fetched itself (GetFlashVersion).
    std::unique_ptr<KYR_ML_READER_INFO> m_ownInfo;
};

}  // namespace Tarnwick::RdrAccess
