#include "rdraccess/finger_reader.h"

#include <cstring>

#include "core/thread.h"
#include "protocol/scan_support.h"
#include "rdraccess/channel.h"
#include "rdraccess/globals.h"
#include "rdraccess/handle_channel.h"
#include "rdraccess/network.h"

namespace Tarnwick::RdrAccess {

namespace {

constexpr uint8_t kNak = KYR_ML_RESP_NAK;
constexpr uint8_t kDigitZero = 0x30;
constexpr uint32_t kLengthBytes = 2;

uint32_t CheckLength(KYR_FCS_TYPE check) noexcept { return check == KYR_CHECKSUM ? 1u : 2u; }

// Appends the frame check of `fcs` at `p`; returns the new end.
uint8_t* PutCheck(uint8_t* p, const CKyrFCS& fcs, KYR_FCS_TYPE check) noexcept {
    if (check == KYR_CHECKSUM) {
        *p++ = fcs.NegChecksum();
    } else {
        *p++ = fcs.HiByte();
        *p++ = fcs.LoByte();
    }
    return p;
}

// A reply from its 0D through its check: three sync bytes, the host
// address, two digits, the length, the code, the largest payload and a CRC.
constexpr uint32_t kMaxReplyFrame = 3 + 1 + 2 + kLengthBytes + 1 + CKyrFingerReader::kMaxPayload + 2;
// Noise stored before a reply's first sync byte gives way to the reply, so
// that a whole reply always fits in the input buffer after it.
constexpr uint32_t kNoiseKept = CKyrReader::kInBufSize - kMaxReplyFrame;

// Drops the oldest stored bytes so that at most `keep` remain.
void DropOldest(uint8_t* buf, uint32_t& inlen, uint32_t keep) noexcept {
    if (inlen <= keep) return;
    std::memmove(buf, buf + (inlen - keep), keep);
    inlen = keep;
}

}  // namespace

CKyrFingerReader::CKyrFingerReader() : CKyrFingerCommands() { Init(); }

CKyrFingerReader::CKyrFingerReader(CKyrNetwork* network, uint8_t addr) : CKyrFingerCommands(network, addr) {
    Init();
}

CKyrFingerReader::CKyrFingerReader(std::unique_ptr<CKyrComHandle> com, uint8_t addr)
    : CKyrFingerCommands(std::move(com), addr) {
    Init();
}

CKyrFingerReader::~CKyrFingerReader() { CKyrFingerReader::Dispose(); }

void CKyrFingerReader::Init() {
    SetFamily(KYR_FAMILY_MERLIN);
    mTotalRxFragments.store(255);
    mRxFragmentNum.store(255);
    info.store(nullptr);
}

void CKyrFingerReader::Dispose() { CKyrReader::Dispose(); }

void CKyrFingerReader::LibStartTransaction(CKyrNetwork& network, int32_t code, CKyrCmdData* cmd,
                                           CKyrRspData* rsp) {
    network.LibStartCommand(static_cast<KYR_ML_COMMAND_TYPE>(code), cmd, rsp);
}

// ---------------------------------------------------------------------------
// Reader information

std::string CKyrFingerReader::ErrorDetail() const {
    if (GetError() != KYR_ERROR_ML_NAK) return {};
    const int32_t reason = GetNAKReason();
    const int32_t command = GetNAKedCommand();
    return std::string("NAK ") + KyrMLNakReasonName(reason) + " (" + std::to_string(reason) + ") to " +
           KyrMLCommandName(command) + " (" + std::to_string(command) + ")";
}

int32_t CKyrFingerReader::GetFlashVersion() {
    if (const KYR_ML_READER_INFO* cached = GetMLInfo()) return cached->GetFlashVersion();
    // One thread fetches; another that waited for it finds the result.
    KyrTimedLock lock(*m_mutex, GetMutexTimeout());
    if (!lock) return kUnknownFlashVersion;
    if (const KYR_ML_READER_INFO* cached = GetMLInfo()) return cached->GetFlashVersion();

    KYR_ML_READER_INFO fetched;
    int32_t ok = 0;
    try {
        ok = CmdGetReaderInfo(fetched);
    } catch (const CKyrErrorException&) {
        ok = 0;  // the reader's error says why; the version stays unknown
    }
    if (ok != 1) return kUnknownFlashVersion;
    // Only a fetched record is cached: a failed fetch is tried again next
    // time instead of fixing the larger fragment size for good. The record
    // is made once, so a pointer the host took from GetInfo() stays valid.
    if (!m_ownInfo) m_ownInfo = std::make_unique<KYR_ML_READER_INFO>();
    *m_ownInfo = fetched;
    SetMLInfo(m_ownInfo.get());
    return fetched.GetFlashVersion();
}

// ---------------------------------------------------------------------------
// Frame builder

uint32_t CKyrFingerReader::BuildFrame(std::span<uint8_t> out, std::span<uint8_t> build, uint8_t addr,
                                      KYR_FCS_TYPE check, int32_t code, CKyrCmdData* cmd,
                                      uint32_t* buildLen, bool* codecFailed) {
    if (codecFailed) *codecFailed = false;
    if (buildLen) *buildLen = 0;

    const uint32_t len = cmd ? cmd->GetLen() : 0u;
    const bool firstFragment = cmd == nullptr || cmd->mFragmentNum == 1;
    const uint32_t codeLen = firstFragment ? 1u : 0u;
    const uint32_t imageLen = kBinaryHeader + kLengthBytes + codeLen + len + CheckLength(check);
    const uint32_t frameLen = kBinaryHeader + 2u * (imageLen - kBinaryHeader) + 1u;
    if (imageLen > build.size() || frameLen > out.size()) return 0;

    uint8_t* const image = build.data();
    uint8_t* p = image;
    CKyrFCS fcs;
    auto add = [&](uint8_t b) {
        *p++ = b;
        fcs.Update(b);
    };
    *p++ = kLeadByte;
    add(0x0C);
    add(kSync2);
    add(kSync3);
    add(addr);
    add(cmd ? cmd->GetAsciiTotalFragments() : static_cast<uint8_t>(kDigitZero + 1));
    add(cmd ? cmd->GetAsciiFragmentNum() : static_cast<uint8_t>(kDigitZero + 1));
    const uint32_t n = len + codeLen;  // fits 16 bits: the image fits the build buffer
    add(static_cast<uint8_t>(n >> 8));
    add(static_cast<uint8_t>(n & 0xFF));
    if (firstFragment) add(static_cast<uint8_t>(code & 0xFF));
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
    p = PutCheck(p, fcs, check);

    const auto image32 = static_cast<int32_t>(p - image);
    CKyrComBase::ToAsciiHex(out.data(), image, static_cast<int32_t>(kBinaryHeader), image32);
    out[frameLen - 1] = kLeadByte;
    if (buildLen) *buildLen = static_cast<uint32_t>(image32);
    return frameLen;
}

int32_t CKyrFingerReader::LibBuildFrame(int32_t code, CKyrCmdData* cmd, KYR_FRAME_BUFFERS& fb) {
    bool codecFailed = false;
    fb.outLen = BuildFrame(fb.out, fb.build, GetAddress(), LibGetFCS(), code, cmd, &fb.buildLen, &codecFailed);
    if (fb.outLen != 0) {
        // Every dump of this frame (each attempt sends it again) hides the
        // hex characters of what the payload's codec marks as not for the
        // log; the header, the length, the code and the check stay visible.
        CKyrNetwork* network = GetNetwork();
        if (CKyrComHandle* com = network ? network->GetCom() : nullptr) {
            const uint32_t len = cmd ? cmd->GetLen() : 0u;
            const uint32_t codeLen = (cmd == nullptr || cmd->mFragmentNum == 1) ? 1u : 0u;
            com->LibSetFrameDumpMask(
                fb.out.data(), CKyrDumpMask{kBinaryHeader + 2u * (kLengthBytes + codeLen), 2u * len,
                                            cmd ? cmd->GetSensitivity() : KYR_PAYLOAD_PUBLIC});
        }
        return 1;
    }
    // Nothing is sent: a frame that does not fit, or a payload the codec
    // refused to encode (its error, when it recorded one).
    if (codecFailed && cmd->GetError() != KYR_ERROR_NONE) return CopyErrorInfo(*cmd);
    return _SetError(kModule, __LINE__, KYR_ERROR_INVALID_PARAMETER);
}

uint32_t CKyrFingerReader::BuildReply(std::span<uint8_t> out, uint8_t totalFragments, uint8_t fragmentNum,
                                      int32_t code, std::span<const uint8_t> payload, KYR_FCS_TYPE check) {
    const bool withCode = code >= 0 && code <= 0xFF;
    if (payload.size() > kMaxPayload) return 0;
    const uint32_t codeLen = withCode ? 1u : 0u;
    const uint32_t hexBytes = kLengthBytes + codeLen + static_cast<uint32_t>(payload.size()) + CheckLength(check);
    const uint32_t frameLen = 6u + 2u * hexBytes;
    if (frameLen > out.size()) return 0;

    uint8_t* p = out.data();
    CKyrFCS fcs;
    auto put = [&](uint8_t b) {
        *p++ = b;
        fcs.Update(b);
    };
    auto putHex = [&](uint8_t b) {
        fcs.Update(b);
        *p++ = static_cast<uint8_t>(CKyrComBase::hexTable[b >> 4]);
        *p++ = static_cast<uint8_t>(CKyrComBase::hexTable[b & 0x0F]);
    };
    put(kSync1);
    put(kSync2);
    put(kSync3);
    put(KYR_SYSTEM_HOST_ADDRESS);
    put(static_cast<uint8_t>(kDigitZero + totalFragments));
    put(static_cast<uint8_t>(kDigitZero + fragmentNum));
    const uint32_t n = static_cast<uint32_t>(payload.size()) + codeLen;
    putHex(static_cast<uint8_t>(n >> 8));
    putHex(static_cast<uint8_t>(n & 0xFF));
    if (withCode) putHex(static_cast<uint8_t>(code));
    for (uint8_t b : payload) putHex(b);
    uint8_t checkBytes[2];
    const uint8_t* end = PutCheck(checkBytes, fcs, check);
    for (const uint8_t* c = checkBytes; c != end; ++c) {
        *p++ = static_cast<uint8_t>(CKyrComBase::hexTable[*c >> 4]);
        *p++ = static_cast<uint8_t>(CKyrComBase::hexTable[*c & 0x0F]);
    }
    return static_cast<uint32_t>(p - out.data());
}

// ---------------------------------------------------------------------------
// Reply scanner

int32_t CKyrFingerReader::LibScanResponse(CKyrComHandle* com, CKyrRspData* rsp) {
    if (!com) return _SetError(kModule, __LINE__, KYR_ERROR_NOT_CONFIGURED);
    KyrRxDumpGate dumpGate(*com, rsp);

    CKyrFCS fcs;
    ML_SCAN_STATE state = ML_ESYNC2;
    const bool checksum = LibGetFCS() == KYR_CHECKSUM;
    uint8_t* buf = nullptr;  // the input buffer, taken when the first byte is stored
    uint32_t inlen = 0;
    bool nak = false;
    bool hexMode = false;
    uint8_t type = 0;
    uint32_t length = 0;
    uint32_t count = 0;
    uint8_t fcsHigh = 0;
    uint8_t* data = nullptr;
    KyrNoiseBound noise;
    // Characters on the wire: 0D 0A 3E, the address, two fragment digits,
    // then in hex the length, the code (fragment 1), the payload and the check.
    const uint32_t checkChars = checksum ? 2u : 4u;
    KyrReplyBound whole(*com, 6u + 4u + 2u + checkChars);
    KyrScanClock clock;
    int32_t result = 0;
    mNAKedCommand.store(0, std::memory_order_relaxed);
    mNAKReason.store(0, std::memory_order_relaxed);

    for (;;) {
        // A NAK carries neither a secret nor personal data: its reason stays
        // visible whatever the reply expected would have carried.
        dumpGate.Next(!nak && (state == ML_DATA2 || (state == ML_DATA1 && length != 0)));
        uint8_t b = 0;
        clock.BeforeRead(*com);
        if (!hexMode) {
            if (!com->RxByte(b)) {
                CopyErrorInfo(*com);
                break;
            }
            if (com->LibGetRxCount() == 0) {
                _SetError(kModule, __LINE__, KYR_ERROR_RXTIMEOUT);
                break;
            }
        } else if (!com->RxAsciiHexByte(b)) {
            // A character that did not arrive, or one that is no hexadecimal
            // digit: the channel says which.
            CopyErrorInfo(*com);
            break;
        }
        clock.AfterRead();
        rxBytes.fetch_add(1, std::memory_order_relaxed);
        if (buf == nullptr) buf = LibInBuf();
        if (whole.Passed(clock.Now())) {
            _SetError(kModule, __LINE__, KYR_ERROR_RXTIMEOUT);
            break;
        }

        bool rejected = false;
        bool again;
        do {
            again = false;
            switch (state) {
                case ML_ESYNC2:
                case ML_ESYNC3:
                case ML_ESYNC4: {
                    const uint8_t want = state == ML_ESYNC2 ? kSync1 : state == ML_ESYNC3 ? kSync2 : kSync3;
                    if (b == want) {
                        if (state == ML_ESYNC2) {
                            times.rxBeginTick = clock.Now();
                            // The rest of the sync, the address, the fragment
                            // digits, the length and the check at least.
                            whole.Start(clock.Now(), 5u + 4u + checkChars);
                            fcs.Clear();
                        }
                        fcs.Update(b);
                        state = static_cast<ML_SCAN_STATE>(state + 1);
                        break;
                    }
                    // A whole frame at least: sync, address, fragment digits,
                    // length and check.
                    whole.Lead(6u + 4u + checkChars);
                    if (!noise.Skip(clock.Now())) {
                        _SetError(kModule, __LINE__, KYR_ERROR_RXTIMEOUT);
                        rejected = true;
                    }
                    break;
                }
                case ML_ADDR:
                    if (b != KYR_SYSTEM_HOST_ADDRESS) {
                        _SetError(kModule, __LINE__, KYR_ERROR_RESPONSE);
                        rejected = true;
                        break;
                    }
                    fcs.Update(b);
                    state = ML_TOTAL_FRAGS;
                    break;
                case ML_TOTAL_FRAGS:
                    mTotalRxFragments.store(static_cast<uint8_t>(b - kDigitZero), std::memory_order_relaxed);
                    fcs.Update(b);
                    state = ML_FRAG_NUM;
                    break;
                case ML_FRAG_NUM:
                    mRxFragmentNum.store(static_cast<uint8_t>(b - kDigitZero), std::memory_order_relaxed);
                    fcs.Update(b);
                    state = ML_LENH;
                    hexMode = true;
                    break;
                case ML_LENH:
                    length = 256u * b;
                    fcs.Update(b);
                    state = ML_LENL;
                    break;
                case ML_LENL:
                    fcs.Update(b);
                    // In fragment 1 the length counts the response code; a
                    // length of 0 there wraps and is refused below.
                    if (LibGetRxFragmentNum() == 1) {
                        length = length + b - 1u;
                        state = ML_TYPE;
                    } else {
                        length += b;
                        state = ML_DATA1;
                    }
                    if (length > kMaxPayload) {
                        // Refused before any payload byte is read or stored.
                        _SetError(kModule, __LINE__, KYR_ERROR_RESPONSE);
                        rejected = true;
                        break;
                    }
                    {
                        const uint32_t code = LibGetRxFragmentNum() == 1 ? 2u : 0u;
                        whole.Declare(6u + 4u + code + 2u * length + checkChars, code + 2u * length + checkChars);
                    }
                    break;
                case ML_TYPE:
                    type = b;
                    nak = b == kNak;
                    fcs.Update(b);
                    state = ML_DATA1;
                    break;
                case ML_DATA1:
                    // The first byte after the header: payload, or the check
                    // when the payload is empty.
                    if (length == 0) {
                        data = nullptr;
                        state = ML_FCSH;
                    } else {
                        data = buf + inlen;
                        count = 0;
                        state = ML_DATA2;
                    }
                    mpData = data;
                    again = true;
                    break;
                case ML_DATA2:
                    fcs.Update(b);
                    if (++count >= length) state = ML_FCSH;
                    break;
                case ML_FCSH:
                case ML_FCSL: {
                    // The check: one negated-sum byte, or the CRC high byte
                    // first.
                    if (state == ML_FCSH && !checksum) {
                        fcsHigh = b;
                        state = ML_FCSL;
                        break;
                    }
                    const bool match = state == ML_FCSH ? b == fcs.NegChecksum()
                                                        : static_cast<uint16_t>(256u * fcsHigh + b) == fcs.CRC();
                    if (!match) {
                        _SetError(kModule, __LINE__, KYR_ERROR_RESPONSE);
                        rejected = true;
                        break;
                    }
                    times.rxEndTick = clock.Now();
                    state = ML_DONE;
                    break;
                }
                case ML_DONE:
                    break;
            }
        } while (again);
        if (rejected) break;

        // Stored noise gives way so that the frame fits from its first sync
        // byte on (the check is made before each byte of the sync stage is
        // stored, in halves so the move is rare).
        if (state <= ML_ADDR && inlen >= kNoiseKept) DropOldest(buf, inlen, kNoiseKept / 2);
        if (inlen >= kInBufSize) {
            // Not reached for frames within the payload limit; a guard all the same.
            _SetError(kModule, __LINE__, KYR_ERROR_RESPONSE);
            break;
        }
        buf[inlen++] = b;
        if (state == ML_DONE) {
            result = 1;
            break;
        }
    }

    m_inlen.store(inlen, std::memory_order_relaxed);
    mScanState.store(state, std::memory_order_relaxed);
    dumpGate.End(result == 1);
    if (result != 1) return 0;

    if (nak) {
        // The refused command and the reason, as far as the payload holds
        // them; what it lacks reads as 0.
        mNAKedCommand.store(length >= 1 ? data[0] : 0, std::memory_order_relaxed);
        mNAKReason.store(length >= 2 ? data[1] : 0, std::memory_order_relaxed);
        return _SetError(kModule, __LINE__, KYR_ERROR_ML_NAK);
    }
    if (rsp) {
        rsp->rspType = type;
        rsp->rspLen = static_cast<uint16_t>(length);
        if (rsp->FromBinary(data) == 0) {
            // A record that refused the reply without saying why still fails
            // the attempt: the reply was not what the command needs.
            if (rsp->GetError() == KYR_ERROR_NONE) return _SetError(kModule, __LINE__, KYR_ERROR_RESPONSE);
            CopyErrorInfo(*rsp);
            return 0;
        }
    }
    currentResponseType.store(type, std::memory_order_relaxed);
    return 1;
}

}  // namespace Tarnwick::RdrAccess
