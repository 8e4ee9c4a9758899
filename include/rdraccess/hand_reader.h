// Hand-geometry reader: its binary frame, the byte-by-byte reply scanner and
// the cached reader information.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "rdraccess/hand_commands.h"
#include "rdraccess/reader.h"

namespace Tarnwick::RdrAccess {

// A hand reader at an address on a network.
//
// Command frame:  FF 0A addr code lenL [lenH] payload check FF
// Reply frame:    [skipped bytes] 0A FF code lenL [lenH] payload check
// Bit 7 of the code marks a two-byte length (a payload of 256 bytes or more).
// The check covers addr/host address through the payload: CRC-16/XMODEM low
// byte first, or one byte, the negated 8-bit sum.
//
// For hosts: construction and the Cmd... methods (hand_commands.h). The
// scanner, frame builder, scan state and listener mode are internal.
class CKyrHandReader : public CKyrCommands {
public:
    // States of the reply scanner; the state where the last scan ended stays
    // readable through GetScanState().
    enum SCAN_STATE : int32_t {
        SS_SYNC = 0,
        ADDR = 1,
        TYPE = 2,
        LENL = 3,
        LENH = 4,
        DATA1 = 5,
        DATA2 = 6,
        FCSL = 7,
        FCSH = 8,
        DONE = 9,
        PADD = 10,
    };

    static constexpr const char* kModule = "KyrHandReader";
    static constexpr uint32_t kMaxPayload = 4096;
    // Start byte, address, code, two length bytes, payload, two check bytes.
    static constexpr uint32_t kMaxReplyFrame = 1 + 1 + 1 + 2 + kMaxPayload + 2;
    static constexpr uint8_t kLeadByte = 0xFF;
    static constexpr uint8_t kStartByte = 0x0A;
    static constexpr uint8_t kLongLength = 0x80;

    // Unattached, at address 255.
    CKyrHandReader();
    // Attached to `network` at `addr`.
    CKyrHandReader(CKyrNetwork* network, uint8_t addr);
    // On a channel, with a network of its own.
    CKyrHandReader(std::unique_ptr<CKyrComHandle> com, uint8_t addr);
    ~CKyrHandReader() override;

    void Dispose() override;

    int32_t LibScanResponse(CKyrComHandle* com, CKyrRspData* rsp) override;
    int32_t LibBuildFrame(int32_t code, CKyrCmdData* cmd, KYR_FRAME_BUFFERS& fb) override;

    // Builds a hand-reader command frame into `out` for a reader at `addr`
    // with check type `check`. Returns the frame length, or 0 when the frame
    // does not fit in `out` or the payload encoder returned 0 (then
    // *codecFailed is set). The payload area is zeroed before the codec
    // writes into it. A validator's data error passes out as an exception.
    static uint32_t BuildFrame(std::span<uint8_t> out, uint8_t addr, KYR_FCS_TYPE check,
                               int32_t code, CKyrCmdData* cmd, bool* codecFailed = nullptr);

    // The cached reader information (not owned; may be empty).
    void SetInfo(KYR_READER_INFO* info);
    KYR_READER_INFO* GetInfo() const noexcept { return info; }
    KYR_READER_INFO* GetKSInfo() override { return info; }
    void SetKSInfo(KYR_READER_INFO* i) override { SetInfo(i); }
    uint32_t GetPromVersion() const noexcept { return promVersion; }
    SCAN_STATE GetScanState() const noexcept { return m_scanState.load(std::memory_order_relaxed); }

    // The firmware version in a configuration text: the decimal number after
    // its first '.', looked for up to a zero byte or the end of the text; 0
    // without a '.' or without digits after it.
    static uint32_t PromVersionOf(std::span<const uint8_t> config) noexcept;

    // Runs one command: the reader lock, the network, the transaction and
    // the outcome (1 when the reader ends without error).
    [[nodiscard]] int32_t DoCommand(KYR_COMMAND_TYPE type, CKyrCmdData* cmd, CKyrRspData* rsp) override {
        return LibDispatch(type, cmd, rsp);
    }

    // Writes the setup and, when the reader accepted it (status reply 48 or
    // 52), takes the setup's address as the reader object's own.
    [[nodiscard]] int32_t CmdPutSetup(KYR_SETUP_DATA& setup, KYR_STATUS* status = nullptr);

protected:
    void LibStartTransaction(CKyrNetwork& network, int32_t code, CKyrCmdData* cmd,
                             CKyrRspData* rsp) override;
    void LibSetListenerMode() noexcept { bListenerMode = 1; }

    KYR_READER_INFO* info = nullptr;
    uint32_t promVersion = 0;
    std::atomic<SCAN_STATE> m_scanState{SS_SYNC};
    int32_t bListenerMode = 0;

private:
    void Init();
    // When the noise before a start byte leaves too little room for a whole
    // frame, drops the oldest stored noise.
    void MakeRoomForFrame(uint8_t* buf, uint32_t& inlen) noexcept;
    // The input buffer for a scan; a released one is made again, and with
    // the log on that is reported in the second diagnostic file.
    uint8_t* ScanBuffer(bool log);
};

}  // namespace Tarnwick::RdrAccess
