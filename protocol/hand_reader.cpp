#include "rdraccess/hand_reader.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/thread.h"
#include "protocol/engine_log.h"
#include "protocol/scan_support.h"
#include "rdraccess/globals.h"
#include "rdraccess/handle_channel.h"
#include "rdraccess/network.h"
#include "rdraccess/reader_info.h"
#include "rdraccess/traffic_log.h"

namespace Tarnwick::RdrAccess {

CKyrHandReader::CKyrHandReader() : CKyrCommands() { Init(); }

CKyrHandReader::CKyrHandReader(CKyrNetwork* network, uint8_t addr) : CKyrCommands(network, addr) {
    Init();
}

CKyrHandReader::CKyrHandReader(std::unique_ptr<CKyrComHandle> com, uint8_t addr)
    : CKyrCommands(std::move(com), addr) {
    Init();
}

CKyrHandReader::~CKyrHandReader() { CKyrHandReader::Dispose(); }

// Shared by the three constructors and run in their bodies, once the base class is complete.
void CKyrHandReader::Init() {
    SetFamily(KYR_FAMILY_KESTREL);
    info = nullptr;
    bListenerMode = 0;
}

void CKyrHandReader::Dispose() { CKyrReader::Dispose(); }

void CKyrHandReader::LibStartTransaction(CKyrNetwork& network, int32_t code, CKyrCmdData* cmd,
                                         CKyrRspData* rsp) {
    network.LibStartCommand(static_cast<KYR_COMMAND_TYPE>(code), cmd, rsp);
}

void CKyrHandReader::SetInfo(KYR_READER_INFO* readerInfo) {
    // The pointer is kept, not the record, so the record must outlive its use here. Null clears
    // info but leaves promVersion at its last value.
    info = readerInfo;
    if (readerInfo) promVersion = PromVersionOf(readerInfo->pConfig.str);
}

uint32_t CKyrHandReader::PromVersionOf(std::span<const uint8_t> config) noexcept {
    return KYR_READER_INFO::PromVersionOf(config);
}

// ---------------------------------------------------------------------------
// Frame builder

uint32_t CKyrHandReader::BuildFrame(std::span<uint8_t> out, uint8_t addr, KYR_FCS_TYPE check,
                                    int32_t code, CKyrCmdData* cmd, bool* codecFailed) {
    // Cleared first, so a return of 0 with this flag still false means that the frame did not fit.
    if (codecFailed) *codecFailed = false;

    const uint32_t len = cmd ? cmd->GetLen() : 0u;
    uint8_t codeByte = static_cast<uint8_t>(code & 0xFF);
    const bool longLength = len >= 256;
    if (longLength) codeByte |= kLongLength;
    const uint32_t checkLen = check == KYR_CHECKSUM ? 1u : 2u;
    // Lead and start byte, address, code, length, payload, check, closing lead byte. With the
    // two-byte check, a 2-byte payload gives 2 + 1 + 1 + 1 + 2 + 2 + 1 = 10 bytes; a 300-byte one
    // needs the long length and gives 2 + 1 + 1 + 2 + 300 + 2 + 1 = 309.
    const uint32_t frameLen = 2u + 1u + 1u + (longLength ? 2u : 1u) + len + checkLen + 1u;
    // Tested before the first write, so out is not overrun or half filled.
    if (frameLen > out.size()) return 0;

    uint8_t* p = out.data();
    CKyrFCS fcs;
    *p++ = kLeadByte;
    *p++ = kStartByte;
    *p++ = addr;
    // The check starts at the address; the lead and start bytes are outside it, as in the scanner.
    fcs.Update(addr);
    *p++ = codeByte;
    fcs.Update(codeByte);
    const uint8_t lenLo = static_cast<uint8_t>(len & 0xFF);
    *p++ = lenLo;
    fcs.Update(lenLo);
    if (longLength) {
        const uint8_t lenHi = static_cast<uint8_t>(len >> 8);
        *p++ = lenHi;
        fcs.Update(lenHi);
    }
    if (cmd) {
        // A codec that writes less than its length sends zeros, never the
        // bytes of an earlier frame.
        std::memset(p, 0, len);
        if (cmd->ToBinary(p) == 0) {
            if (codecFailed) *codecFailed = true;
            return 0;
        }
        fcs.Update(p, len);
        p += len;
    }
    if (check == KYR_CHECKSUM) {
        *p++ = fcs.NegChecksum();
    } else {
        *p++ = fcs.LoByte();
        *p++ = fcs.HiByte();
    }
    *p++ = kLeadByte;
    return static_cast<uint32_t>(p - out.data());
}

int32_t CKyrHandReader::LibBuildFrame(int32_t code, CKyrCmdData* cmd, KYR_FRAME_BUFFERS& fb) {
    bool codecFailed = false;
    fb.outLen = BuildFrame(fb.out, GetAddress(), LibGetFCS(), code, cmd, &codecFailed);
    if (fb.outLen != 0) {
        // Every dump of this frame (each attempt sends it again) hides what
        // the payload's codec marks as not for the log; the header, the
        // length and the check stay visible.
        CKyrNetwork* network = GetNetwork();
        // The payload starts after lead, start, address, code and one length byte, so at offset 5,
        // or 6 with a second length byte.
        if (CKyrComHandle* com = network ? network->GetCom() : nullptr) {
            const uint32_t len = cmd ? cmd->GetLen() : 0u;
            com->LibSetFrameDumpMask(
                fb.out.data(), CKyrDumpMask{len >= 256 ? 6u : 5u, len,
                                            cmd ? cmd->GetSensitivity() : KYR_PAYLOAD_PUBLIC});
        }
        return 1;
    }
    // Nothing is sent: a frame that does not fit, or a payload the codec
    // refused to encode (its error, when it recorded one).
    if (codecFailed && cmd->GetError() != KYR_ERROR_NONE) return CopyErrorInfo(*cmd);
    return _SetError(kModule, __LINE__, KYR_ERROR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Reply scanner

void CKyrHandReader::MakeRoomForFrame(uint8_t* buf, uint32_t& inlen) noexcept {
    constexpr uint32_t keep = kInBufSize - kMaxReplyFrame;
    if (inlen <= keep) return;
    // Keeps the newest bytes and drops the oldest; the ranges may overlap, hence memmove. If keep
    // were 400 and 700 bytes were stored, bytes 300 to 699 would move to the front.
    std::memmove(buf, buf + (inlen - keep), keep);
    inlen = keep;
}

uint8_t* CKyrHandReader::ScanBuffer(bool log) {
    if (GetInBuf() != nullptr || !log) return LibInBuf();
    // The reader was disposed and is used again: say so in the second
    // diagnostic file before a new buffer is made. The "line#526" and
    // "line#662" tags are fixed parts of these diagnostic texts, which the
    // tools that read such logs match as they stand; they name no line of
    // this file.
    static constexpr const char* kMissing =
        "           m_inbuf (line#662) is NULL Pointer and re-allocate the memory for it!\n";
    CKyrTrafficLog::WriteMinbuf(CKyrTrafficLog::DateTimeLine() + kMissing);
    CKyrTrafficLog::Console(kMissing);
    uint8_t* const buf = LibInBuf();
    char line[96];
    const unsigned addr = static_cast<unsigned>(reinterpret_cast<uintptr_t>(buf));
    std::snprintf(line, sizeof line, "           m_inbuf (line#662) = 0x%x\n", addr);
    CKyrTrafficLog::WriteMinbuf(line);
    std::snprintf(line, sizeof line, "           m_inbuf (line#662) = 0x%x     m_inlen = %d\n", addr, 0);
    CKyrTrafficLog::Console(line);
    return buf;
}

int32_t CKyrHandReader::LibScanResponse(CKyrComHandle* com, CKyrRspData* rsp) {
    if (!com) return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONFIGURED);
    const bool log = EngineLogOn();
    if (log) EngineLogConsole("CKyrHandReader::LibScanResponse()\n");

    KyrRxDumpGate dumpGate(*com, rsp);

    CKyrFCS fcs;
    SCAN_STATE state = com->GetConnectionType() == MODEM ? PADD : SS_SYNC;
    uint8_t* buf = nullptr;  // the input buffer, taken when the first byte is stored
    const bool checksum = LibGetFCS() == KYR_CHECKSUM;
    uint32_t inlen = 0;
    uint8_t type = 0;
    uint32_t length = 0;
    uint32_t count = 0;
    uint8_t fcsLow = 0;
    uint8_t* data = nullptr;
    KyrNoiseBound noise;
    int32_t result = 0;
    const uint32_t checkBytes = checksum ? 1u : 2u;
    KyrReplyBound whole(*com, 2u + 1u + 1u + 2u + checkBytes + 1u);
    KyrScanClock clock;

    for (;;) {
        dumpGate.Next(state == DATA2 || (state == DATA1 && length != 0));
        uint8_t b = 0;
        clock.BeforeRead(*com);
        if (!com->RxByte(b)) {
            CopyErrorInfo(*com);
            break;
        }
        if (com->LibGetRxCount() == 0) {
            _SetError(kModule, __LINE__, KYR_ERROR_RXTIMEOUT);
            break;
        }
        clock.AfterRead();
        rxBytes.fetch_add(1, std::memory_order_relaxed);  // once per byte read
        if (buf == nullptr) buf = ScanBuffer(log);
        if (whole.Passed(clock.Now())) {
            _SetError(kModule, __LINE__, KYR_ERROR_RXTIMEOUT);
            break;
        }

        bool rejected = false;
        bool again;
        do {
            again = false;
            switch (state) {
                case PADD:
                case SS_SYNC:
                    if (state == SS_SYNC && b == kStartByte) {
                        times.rxBeginTick = clock.Now();
                        // Address, code, length and check at least.
                        whole.Start(clock.Now(), 3u + checkBytes);
                        // Stored noise gives way so that the frame fits from its
                        // start byte on.
                        MakeRoomForFrame(buf, inlen);
                        state = ADDR;
                        break;
                    }
                    if (state == PADD && b == kLeadByte) state = SS_SYNC;
                    // The start byte, address, code, length and check at least.
                    whole.Lead(4u + checkBytes);
                    // Checked at every skipped byte: a slow trickle of noise is
                    // bounded as well as a fast stream.
                    if (!noise.Skip(clock.Now())) {
                        _SetError(kModule, __LINE__, KYR_ERROR_RXTIMEOUT);
                        rejected = true;
                        break;
                    }
                    if (inlen >= kInBufSize) MakeRoomForFrame(buf, inlen);
                    break;
                case ADDR:
                    if (b != KYR_SYSTEM_HOST_ADDRESS) {
                        _SetError(kModule, __LINE__, KYR_ERROR_RESPONSE);
                        rejected = true;
                        break;
                    }
                    fcs.Clear();
                    fcs.Update(b);
                    state = TYPE;
                    break;
                case TYPE:
                    type = b;
                    fcs.Update(b);
                    state = LENL;
                    break;
                case LENL:
                    length = b;
                    fcs.Update(b);
                    state = (type & kLongLength) ? LENH : DATA1;
                    break;
                case LENH:
                    length += 256u * b;
                    fcs.Update(b);
                    state = DATA1;
                    break;
                case DATA1:
                    // This byte is the first of the payload and the check.
                    whole.Declare(2u + 1u + 1u + ((type & kLongLength) ? 2u : 1u) + length + checkBytes + 1u,
                                  std::min<uint32_t>(length, kMaxPayload) + checkBytes - 1u);
                    // The first byte after the length: payload, or the check
                    // when the payload is empty. Either way the record is handed
                    // this position.
                    data = buf + inlen;
                    mpData = data;
                    count = 0;
                    if (log && length != 0)
                        EngineLog("           m_inbuf (line#526) = 0x%x\n",
                                  static_cast<unsigned>(reinterpret_cast<uintptr_t>(buf)));
                    state = length == 0 ? FCSL : DATA2;
                    again = true;
                    break;
                case DATA2:
                    fcs.Update(b);
                    if (++count >= length) state = FCSL;
                    break;
                case FCSL:
                    fcsLow = b;
                    if (!checksum) {
                        state = FCSH;
                        break;
                    }
                    if (b != fcs.NegChecksum()) {
                        _SetError(kModule, __LINE__, KYR_ERROR_RESPONSE);
                        rejected = true;
                        break;
                    }
                    times.rxEndTick = clock.Now();
                    state = DONE;
                    break;
                case FCSH:
                    if (static_cast<uint16_t>(256u * b + fcsLow) != fcs.CRC()) {
                        _SetError(kModule, __LINE__, KYR_ERROR_RESPONSE);
                        rejected = true;
                        break;
                    }
                    times.rxEndTick = clock.Now();
                    state = DONE;
                    break;
                case DONE:
                    break;
            }
        } while (again);
        if (rejected) break;

        if (inlen >= kInBufSize) {
            // Not reached for frames within the payload limit; a guard all the same.
            _SetError(kModule, __LINE__, KYR_ERROR_RESPONSE);
            break;
        }
        if (log)
            EngineLog("           m_inbuf (line#662) = 0x%x     m_inlen = %d\n",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(buf)),
                      static_cast<int>(inlen));
        buf[inlen++] = b;
        if (state == DATA1 && length > kMaxPayload) {
            // Refused before any payload byte is read or stored.
            _SetError(kModule, __LINE__, KYR_ERROR_RESPONSE);
            break;
        }
        if (state == DONE) {
            result = 1;
            break;
        }
    }

    m_inlen.store(inlen, std::memory_order_relaxed);
    m_scanState.store(state, std::memory_order_relaxed);
    dumpGate.End(result == 1);
    if (result != 1) return 0;

    // The code of the frame taken, also when its codec refuses it: a caller
    // tells "unable to complete" from a reply of the wrong kind by it.
    currentResponseType.store(type, std::memory_order_relaxed);
    if (rsp) {
        rsp->rspType = type;
        rsp->rspLen = static_cast<uint16_t>(length);
        if (rsp->FromBinary(data) == 0) {
            CopyErrorInfo(*rsp);
            return 0;
        }
    }
    if (log) EngineLogConsole("CKyrHandReader::LibScanResponse() exited without error\n");
    return 1;
}

}  // namespace Tarnwick::RdrAccess

namespace Tarnwick::RdrAccess::detail {
uint64_t KyrScanClockReads() noexcept { return g_scanClockReads.load(std::memory_order_relaxed); }
}  // namespace Tarnwick::RdrAccess::detail
