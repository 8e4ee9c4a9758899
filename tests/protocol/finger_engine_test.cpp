// Finger readers through the one engine: every command of the status,
// clock, information, control, test-message, card-format, key and MIFARE
// directory set end to end over a real
// pseudo-terminal and loopback TCP against a scripted responder, NAKs, the
// cached flash version, and the multi-fragment steps with their lock.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <string>
#include <thread>

#include "protocol/responder.h"
#include "rdraccess/finger_card_format.h"
#include "rdraccess/finger_keys.h"
#include "rdraccess/finger_reader.h"
#include "rdraccess/raw_data.h"
#include "rdraccess/hand_reader.h"
#include "rdraccess/handle_channel.h"
#include "rdraccess/network.h"
#include "rdraccess/serial.h"
#include "rdraccess/validators.h"

using namespace Tarnwick::RdrAccess;
using rdrtest::Action;
using rdrtest::Bytes;

namespace {

// Copies the characters alone, with no terminating zero: Text("PING") is 4 bytes, which is what an
// echoed test message is compared with.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The hex text of a command frame between its 7 binary header bytes and its
// check: length, code (fragment 1) and payload.
std::string Body(const Bytes& frame, KYR_FCS_TYPE check = KYR_CRC) {
    // A CRC check takes 4 hex characters and any other check type 2. One more byte, the closing
    // one, follows the check, which is why checkChars + 1 bytes are cut off the end below.
    const size_t checkChars = check == KYR_CRC ? 4 : 2;
    // The smallest accepted frame has a 4-character length and nothing else: 7 + 4 + 4 + 1 = 16
    // bytes with a CRC. Anything shorter gives a marker text, so a comparison fails readably and
    // the iterators below never cross.
    if (frame.size() < 7 + 4 + checkChars + 1) return "<short>";
    return std::string(frame.begin() + 7, frame.end() - static_cast<std::ptrdiff_t>(checkChars + 1));
}

// Exposes the multi-fragment steps.
class TestFingerReader : public CKyrFingerReader {
public:
    using CKyrFingerReader::CKyrFingerReader;
    using CKyrFingerCommands::LibCollectFragments;
    using CKyrFingerCommands::LibSendFragments;
};

// A finger reader at 1 and a hand reader at 2 on one network, the responder
// at the far end of a pty or a loopback TCP connection.
class FingerLine {
public:
    explicit FingerLine(bool tcp, uint32_t rxTimeoutMs = 150)
        : pair(tcp ? rdrtest::MakeTcp() : rdrtest::MakePty()) {
        // The receive time-out is set while the channel is still held here, since the network
        // takes ownership on the next lines. The readers get only a raw pointer to the network, so
        // the network has to exist first and go last.
        auto channel = std::make_unique<CKyrComHandle>(tcp ? TCP : SERIAL, pair.host);
        channel->SetRxTimeout(rxTimeoutMs);
        net = std::make_unique<CKyrNetwork>(std::move(channel));
        finger = std::make_unique<TestFingerReader>(net.get(), 1);
        hand = std::make_unique<CKyrHandReader>(net.get(), 2);
        responder = std::make_unique<rdrtest::Responder>(pair.device);
    }
    ~FingerLine() {
        // Teardown runs against the direction of use: the responder stops working on the device
        // end first, then the readers go, and only then the network they point to. The line pair
        // is a member and outlives this body.
        responder->Stop();
        finger.reset();
        hand.reset();
        net.reset();
    }
    // Declared first, so it is ready when the constructor body takes its host and device ends, and
    // it is destroyed after all the other members.
    rdrtest::LinePair pair;
    std::unique_ptr<CKyrNetwork> net;
    std::unique_ptr<TestFingerReader> finger;
    std::unique_ptr<CKyrHandReader> hand;
    std::unique_ptr<rdrtest::Responder> responder;
};

// A reader-information payload whose firmware text starts with `prom`.
Bytes InfoPayload(const char* prom, uint32_t serial = 123456) {
    // Starting from zeros leaves the text at offset 4 terminated although only its characters are
    // copied. It must stay under 42 characters to keep a zero before the serial number at offset
    // 46, which is written after it, high byte first: 123456 becomes 00 01 E2 40.
    Bytes p(256, 0);
    std::memcpy(&p[4], prom, std::strlen(prom));
    p[46] = static_cast<uint8_t>(serial >> 24);
    p[47] = static_cast<uint8_t>(serial >> 16);
    p[48] = static_cast<uint8_t>(serial >> 8);
    p[49] = static_cast<uint8_t>(serial);
    return p;
}

// A message of `total` fragments with the given slice lengths; each encode
// writes the next slice (bytes counting up from the slice's first offset).
class SlicedMessage : public CKyrCmdData {
public:
    explicit SlicedMessage(std::vector<uint16_t> slices) : m_slices(std::move(slices)) {
        // The count has to fit one byte, so a message can have at most 255 slices.
        mTotalFragments = static_cast<uint8_t>(m_slices.size());
    }
    // Fragment numbers count from 1, hence the minus one. The length follows mFragmentNum, so it
    // is right only while the sender has that number set to the fragment being built.
    uint16_t GetLen() override { return m_slices[mFragmentNum - 1u]; }
    int32_t ToBinary(uint8_t* buf) override {
        // The value is the low byte of the offset in the whole message, so a slice that is
        // skipped, repeated or out of order shows in its first byte. After a slice of 721 bytes
        // the next one starts with 721 - 512 = 209, or D1.
        for (uint16_t i = 0; i < GetLen(); ++i) buf[i] = static_cast<uint8_t>(m_sent + i);
        // Moves on at each call, so encoding one fragment twice would shift all later contents;
        // the encodes counter lets a test rule that out.
        m_sent += GetLen();
        ++encodes;
        return 1;
    }
    std::vector<uint16_t> m_slices;
    uint32_t m_sent = 0;
    int encodes = 0;
};

// A request for a reply of several fragments: fragment 1 carries two
// bytes, later requests only name the fragment.
class FragmentRequest : public CKyrCmdData {
public:
    explicit FragmentRequest(uint8_t total) : CKyrCmdData(2) { mTotalFragments = total; }
    // The two payload bytes belong to the first request alone. Later ones have length 0, which
    // leaves just the header, the text 0000 and the check.
    uint16_t GetLen() override { return mFragmentNum == 1 ? 2 : 0; }
    // The header's total is that of the request, not of the reply: the first request is a single
    // fragment, '1', and the later ones send '0'. The reply's total is kept in mTotalFragments.
    uint8_t GetAsciiTotalFragments() override { return mFragmentNum == 1 ? '1' : '0'; }
    int32_t ToBinary(uint8_t* buf) override {
        if (mFragmentNum == 1) {
            buf[0] = 0xAA;
            buf[1] = 0x55;
        }
        return 1;
    }
};

// Collects reply fragments until `want` bytes are there.
class Collector : public CKyrRspData {
public:
    explicit Collector(size_t want) : CKyrRspData(0), m_want(want) {}
    int32_t FromBinary(const uint8_t* buf) override {
        // rspLen is the length of the fragment at hand, so each call appends one slice, and a
        // fragment of length 0 adds nothing. That is how a reply can go on without ever
        // completing.
        if (buf) collected.insert(collected.end(), buf, buf + rspLen);
        return 1;
    }
    // At least, not exactly: surplus bytes still count as complete, and a test that cares about
    // them compares the collected bytes as well.
    bool Complete() const { return collected.size() >= m_want; }
    size_t m_want;
    Bytes collected;
};

}  // namespace

// Each table entry is one exchange: queue the reply, run the command, compare the one frame sent,
// then check what was decoded. Both transports share the table, so the expected bytes cannot
// depend on the line used.
TEST(FingerEngine, EveryCommandSendsItsFrameAndTakesItsReplyOverPtyAndTcp) {
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "tcp" : "pty");
        FingerLine line(tcp);
        ASSERT_TRUE(line.pair.ok());
        CKyrFingerReader& r = *line.finger;

        KYR_ML_STATUS st;
        KYR_ML_READER_INFO info;
        KYR_TIME_DATE clock;
        KYR_TIME_DATE newTime;
        // Every field has its own value, so swapped fields would show. In sending order, second
        // first, they give 05 1E 10 18 0C 1A.
        newTime.second = 5;
        newTime.minute = 30;
        newTime.hour = 16;
        newTime.day = 24;
        newTime.month = 12;
        newTime.year = 26;
        KYR_ML_BEEPER_CTRL beep{3, 12};
        KYR_ML_LED_CTRL led{KYR_ML_LED_RED_FLASH, 5, 10};
        CKyrMLTestMsg ping(4);
        std::memcpy(ping.GetData().data(), "PING", 4);
        CKyrMLTestMsg echo(4);
        // Card formats, keys, auto updates and the MIFARE directory.
        KYR_ML_WIEGAND_FORMAT format;
        // 300 needs two bytes, 012C in the expected text, so the byte order is tested too. The
        // payload adds up as 1 + 2 + 21 for the padded name + 2 + 168 = 194 bytes, and the length
        // field says C3, or 195, because it counts the command code.
        format.formatNum = 300;
        format.pFormatName.Set("ABC");
        format.bitCount = 26;
        const std::string formatBody =
            "00C342" "57012C" "414243" + std::string(36, '0') + "181A" + std::string(336, '0');
        KYR_ML_ICLASS_KEY iclass;
        iclass.keyDesignator = 2;
        const Bytes iclassKey{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
        iclass.pKeyValue.SetValue(iclassKey);
        KYR_ML_DESFIRE_KEY desfire;
        desfire.keyLevel = 3;
        // Counts up from F0 to FF, so each of the 16 key bytes has a fixed place in the expected
        // text. The length there is 13 hex, or 19: the code, two bytes before the key and the key
        // itself.
        Bytes desfireKey(16);
        for (size_t i = 0; i < desfireKey.size(); ++i) desfireKey[i] = static_cast<uint8_t>(0xF0 + i);
        desfire.pKeyValue.SetValue(desfireKey);
        KYR_ML_MIFARE_KEY mifare;
        mifare.keyDesignator = 2;
        mifare.keyType = MIFARE_CARD_ISSUER_KEY_AB;
        mifare.pKeyValue.SetValue(Bytes{0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5});
        KYR_ML_SMARTCARD_AUTO_UPDATES updates;
        // 500 and 60 travel high byte first, as 01F4 and 003C, unlike the time-out of the MAD scan
        // below.
        updates.cardCount = 500;
        updates.dayCount = 60;
        CKyrRawData madIn(CKyrRawData::KYR_ML_LEN_MIFARE_MAD_SECTOR, 0);
        CKyrRawData madOut(CKyrRawData::KYR_ML_LEN_MIFARE_MAD_SECTOR, CKyrRawData::KYR_ML_LEN_MIFARE_MAD_SECTOR);
        // Bytes counting up from 0 make a shifted or cut sector visible in both directions: the
        // same data is sent by the put and returned to the get.
        Bytes sector(CKyrRawData::KYR_ML_LEN_MIFARE_MAD_SECTOR);
        for (size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<uint8_t>(i);
        madOut.SetMadData(sector);
        std::string sectorHex;
        for (uint8_t b : sector) sectorHex += CKyrComBase::ToHex(b, true);

        // The lambdas capture the records above by reference, so the table has to stay in their
        // scope. The cases share one status record and run in order: "status" leaves tamper set
        // with flags 25 hex, and "status clear" must bring it back to false with 21 hex.
        struct Case {
            const char* what;
            std::function<int32_t()> run;
            // The length in the first 4 characters counts the code and the payload. The beeper's
            // 0003 40 03 0C is one code byte plus two parameters.
            std::string body;  // length, code, payload as sent
            Bytes reply;
            std::function<void()> check;
        };
        const Case cases[] = {
            {"status", [&] { return r.CmdGetStatus(&st); }, "000130", rdrtest::FingerStatus(0x30, 0x25, 0x01, 0),
             [&] {
                 EXPECT_TRUE(st.fpt_coldBoot);
                 EXPECT_TRUE(st.tamper);
                 EXPECT_TRUE(st.cmd_bsy);
             }},
            {"status clear", [&] { return r.CmdStatusClear(KYR_ML_CLEAR_TAMPER_STATUS, &st); }, "00023102",
             rdrtest::FingerStatus(0x31, 0x21), [&] { EXPECT_FALSE(st.tamper); }},
            {"reader info", [&] { return r.CmdGetReaderInfo(info); }, "00013B",
             rdrtest::FingerReply(59, InfoPayload("00.21")), [&] {
                 EXPECT_EQ(info.serialNumber, 123456u);
                 EXPECT_EQ(info.GetFlashVersion(), 21);
             }},
            {"get time", [&] { return r.CmdGetTime(clock); }, "00013C",
             rdrtest::FingerReply(60, {59, 58, 23, 31, 12, 99}), [&] {
                 EXPECT_EQ(clock.second, 59);
                 EXPECT_EQ(clock.hour, 23);
                 EXPECT_EQ(clock.year, 99);
             }},
            {"set time", [&] { return r.CmdSetTime(newTime, &st); }, "00073D051E10180C1A",
             rdrtest::FingerStatus(61), [] {}},
            {"beeper", [&] { return r.CmdBeeperCtrl(beep, &st); }, "000340030C", rdrtest::FingerStatus(64), [] {}},
            {"LED", [&] { return r.CmdLEDCtrl(led, &st); }, "00044103050A", rdrtest::FingerStatus(65), [] {}},
            {"idle mode", [&] { return r.CmdSetIdleMode(300, &st); }, "000339012C", rdrtest::FingerStatus(57),
             [] {}},
            {"resume", [&] { return r.CmdResume(&st); }, "00013A", rdrtest::FingerStatus(58), [] {}},
            {"resume, unable to complete", [&] { return r.CmdResume(&st); }, "00013A", rdrtest::FingerStatus(88),
             [&] { EXPECT_EQ(r.GetCurrentResponseType(), 88); }},
            {"test message echoed", [&] { return r.CmdSendTestMsg(ping, echo); }, "00057E50494E47",
             rdrtest::FingerReply(126, Text("PING")),
             [&] { EXPECT_EQ(Bytes(echo.GetData().begin(), echo.GetData().end()), Text("PING")); }},
            {"test message with status", [&] { return r.CmdSendTestMsg(ping, &st); }, "00057E50494E47",
             rdrtest::FingerStatus(126), [] {}},
            // 300, "ABC", flags 0 (sent with bits 3 and 4), 26 bits: 194 bytes.
            {"put card format", [&] { return r.CmdPutCardFormat(format, &st); }, formatBody,
             rdrtest::FingerStatus(66), [] {}},
            {"delete card format", [&] { return r.CmdDeleteCardFormat(258, &st); }, "0003430102",
             rdrtest::FingerStatus(67), [] {}},
            {"clear card formats", [&] { return r.CmdClearCardFormatDB(&st); }, "000144", rdrtest::FingerStatus(68),
             [] {}},
            {"iCLASS key", [&] { return r.CmdPutIClassKey(iclass, &st); }, "000A47020123456789ABCDEF",
             rdrtest::FingerStatus(71), [] {}},
            {"auto updates", [&] { return r.CmdSetSmartCardAutoUpdates(updates, &st); }, "0006480101F4003C",
             rdrtest::FingerStatus(72), [] {}},
            {"DESFire key", [&] { return r.CmdPutDESFireKey(desfire, &st); },
             "00134901" "03" "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF", rdrtest::FingerStatus(73), [] {}},
            {"MIFARE key", [&] { return r.CmdPutMifareKey(mifare, &st); }, "00094A0204A0A1A2A3A4A5",
             rdrtest::FingerStatus(74), [] {}},
            // The scan time-out 300 travels low byte first: 2C 01.
            {"MAD scan", [&] { return r.CmdMifareStdScanMad(300, &st); }, "00034B2C01", rdrtest::FingerStatus(75),
             [] {}},
            {"MAD get", [&] { return r.CmdMifareStdGetMad(madIn); }, "00014C", rdrtest::FingerReply(76, sector),
             [&] { EXPECT_EQ(madIn.GetRespDataAsByteArray(), sector); }},
            {"MAD put", [&] { return r.CmdMifareStdPutMad(madOut); }, "00624D" + sectorHex,
             rdrtest::FingerStatus(77), [] {}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const size_t before = line.responder->FrameCount();
            // Queued before the command runs, because the command blocks until its reply is in or
            // its time-out is over.
            line.responder->Push(Action::Send(c.reply));
            EXPECT_EQ(c.run(), 1);
            EXPECT_EQ(r.GetError(), KYR_ERROR_NONE);
            const auto frames = line.responder->Frames();
            // Exactly one more frame means no retry and no extra request. The assertion also
            // guards the use of the last frame below.
            ASSERT_EQ(frames.size(), before + 1);
            const Bytes& f = frames.back();
            // The last two bytes are the total and the number of the fragment as ASCII digits;
            // commands of one fragment send '1' and '1'.
            EXPECT_EQ(Bytes(f.begin(), f.begin() + 7), (Bytes{0xFF, 0x0C, 0x0A, 0x3E, 0x01, '1', '1'}));
            EXPECT_EQ(Body(f), c.body);
            // Body leaves out the closing byte, so it is checked on its own.
            EXPECT_EQ(f.back(), 0xFF);
            c.check();
        }
    }
}

TEST(FingerEngine, FingerTransactionsMayTake500MsBeyondTheReceiveTimeout) {
    // A serial channel on the pty's path: a channel that reports itself
    // connected, which the engine needs to take the time-outs from it.
    rdrtest::LinePair pty = rdrtest::MakePty();
    ASSERT_TRUE(pty.ok());
    // The path is kept in storage that ptsname may reuse, so it is copied into a string when the
    // channel is created below.
    const char* path = ::ptsname(pty.device);
    ASSERT_NE(path, nullptr);
    auto serial = std::make_unique<CKyrComSerial>();
    ASSERT_EQ(serial->Create(std::string(path)), 1);
    serial->SetRxTimeout(150);
    CKyrNetwork net(std::move(serial));
    CKyrFingerReader finger(&net, 1);
    CKyrHandReader hand(&net, 2);
    rdrtest::Responder responder(pty.device);
    // The replies are used in the order they were queued, so the finger reader has to be asked
    // first and the hand reader second.
    responder.Push(Action::Send(rdrtest::FingerStatus()));
    responder.Push(Action::Send(rdrtest::StatusReply()));

    KYR_ML_STATUS st;
    EXPECT_EQ(finger.CmdGetStatus(&st), 1);
    // The limit is set anew for each transaction: 650 ms after the finger command and back to 150
    // ms after the hand command on the same network. The order of the two shows that the extension
    // does not stick.
    EXPECT_EQ(net.GetCompletionTimeout(), 150u + 500u);
    KYR_STATUS handStatus;
    EXPECT_EQ(hand.CmdGetStatus(&handStatus), 1);
    EXPECT_EQ(net.GetCompletionTimeout(), 150u);
    responder.Stop();
}

TEST(FingerEngine, RefusalsOfTheReaderAndOfTheLibrary) {
    FingerLine line(false);
    ASSERT_TRUE(line.pair.ok());
    CKyrFingerReader& r = *line.finger;
    KYR_ML_STATUS st;

    // A NAK ends the command with the reason kept.
    line.responder->Push(Action::Send(rdrtest::FingerReply(0x15, {0x40, ML_NAK_BeeperParamInvalid})));
    KYR_ML_BEEPER_CTRL loud{9, 99};
    EXPECT_EQ(r.CmdBeeperCtrl(loud, &st), 0);
    EXPECT_EQ(r.GetError(), KYR_ERROR_ML_NAK);
    EXPECT_EQ(r.GetNAKedCommand(), KYR_ML_CMD_BEEPER_CTRL);
    EXPECT_EQ(r.GetNAKReason(), ML_NAK_BeeperParamInvalid);
    EXPECT_EQ(line.responder->FrameCount(), 1u);

    // A status reply of another command's code.
    line.responder->Push(Action::Send(rdrtest::FingerStatus(0x30)));
    EXPECT_EQ(r.CmdResume(&st), 0);
    EXPECT_EQ(r.GetError(), KYR_ERROR_WRONGTYPE);
    // Without a status record any well-formed reply is accepted.
    line.responder->Push(Action::Send(rdrtest::FingerStatus(0x30)));
    EXPECT_EQ(r.CmdResume(), 1);

    // A clock the checks refuse and a test message too long for a frame:
    // nothing is sent.
    KYR_TIME_DATE bad;
    bad.hour = 24;
    EXPECT_EQ(r.CmdSetTime(bad, &st), 0);
    EXPECT_EQ(r.GetError(), KYR_ERROR_VERIFY);
    EXPECT_EQ(r.GetDataError(), KYR_DATA_ERROR_HOUR);
    // One byte over the limit, the smallest length that must be refused before anything reaches
    // the line.
    CKyrMLTestMsg huge(CKyrMLTestMsg::kMaxDataLength + 1);
    EXPECT_EQ(r.CmdSendTestMsg(huge, &st), 0);
    EXPECT_EQ(r.GetError(), KYR_ERROR_INVALID_PARAMETER);
    // Still the beeper command and the two resumes; neither refused call has added a frame.
    EXPECT_EQ(line.responder->FrameCount(), 3u);

    // Silence: the command ends with a time-out.
    EXPECT_EQ(r.CmdGetStatus(&st), 0);
    EXPECT_EQ(r.GetError(), KYR_ERROR_RXTIMEOUT);

    // A reader without an address refuses every command, sending nothing.
    CKyrFingerReader unaddressed(line.net.get(), KYR_SYSTEM_HOST_ADDRESS);
    EXPECT_EQ(unaddressed.CmdGetStatus(&st), 0);
    EXPECT_EQ(unaddressed.GetError(), KYR_ERROR_NOT_CONFIGURED);
    EXPECT_EQ(unaddressed.GetFamily(), KYR_FAMILY_MERLIN);
    EXPECT_EQ(line.responder->FrameCount(), 4u);
}

TEST(FingerEngine, FlashVersionIsCachedOnlyWhenTheInformationWasFetched) {
    FingerLine line(true);
    ASSERT_TRUE(line.pair.ok());
    CKyrFingerReader& r = *line.finger;
    EXPECT_EQ(r.GetInfo(), nullptr);
    // 255 stands for no fragment received so far; real fragment numbers start at 1.
    EXPECT_EQ(r.LibGetRxFragmentNum(), 255);

    // The reader does not answer: the version stays unknown and the smaller
    // fragments apply; nothing is cached.
    EXPECT_EQ(r.GetMLMsgFragMaxDataLen(), 632);
    EXPECT_EQ(r.GetInfo(), nullptr);
    EXPECT_EQ(line.responder->FrameCount(), 1u);

    // Then it does: version 20 gives the larger fragments, fetched once.
    line.responder->Push(Action::Send(rdrtest::FingerReply(59, InfoPayload("00.20"))));
    // The text 00.20 is read as version 20. The calls after this one use the cached record, so the
    // frame count stays at 2.
    EXPECT_EQ(r.GetMLMsgFragMaxDataLen(), 722);
    ASSERT_NE(r.GetInfo(), nullptr);
    EXPECT_EQ(r.GetInfo()->serialNumber, 123456u);
    EXPECT_EQ(r.GetFlashVersion(), 20);
    EXPECT_EQ(line.responder->FrameCount(), 2u);
    EXPECT_EQ(Body(line.responder->Frames().back()), "00013B");

    // The host may put its own record in place.
    KYR_ML_READER_INFO mine;
    // The digits on both sides of the point form one number: 01.05 gives 105. The fragment size
    // falls back to 632 here, so a higher number does not by itself mean larger fragments.
    mine.pPromDate.Set("01.05");
    r.SetInfo(&mine);
    EXPECT_EQ(r.GetFlashVersion(), 105);
    EXPECT_EQ(r.GetMLMsgFragMaxDataLen(), 632);

    // A hand reader has no flash version and sends nothing for it.
    EXPECT_EQ(line.hand->GetFlashVersion(), 0);
    // Covers the host's own record as well as the hand reader: neither has caused a request.
    EXPECT_EQ(line.responder->FrameCount(), 2u);
}

TEST(FingerEngine, MultiFragmentCommandIsAcknowledgedFragmentByFragment) {
    FingerLine line(false);
    ASSERT_TRUE(line.pair.ok());
    TestFingerReader& r = *line.finger;

    // Three fragments of 721, 722 and 204 bytes, answered by
    // acknowledgements naming fragments 2 and 3 and a status with code 52.
    line.responder->Push(Action::Send(rdrtest::FingerReply(-1, {}, 3, 2)));
    line.responder->Push(Action::Send(rdrtest::FingerReply(-1, {}, 3, 3)));
    line.responder->Push(Action::Send(rdrtest::FingerStatus(52, 0x20)));
    // The first slice is one byte shorter because fragment 1 also carries the command code: 1 +
    // 721 = 722, the same 02D2 length as the full second fragment.
    SlicedMessage msg({721, 722, 204});
    KYR_ML_STATUS st;
    // Takes the closing status only. It is tied to the command's code, and the flag 20 hex in that
    // reply turns up as user_rec_mod.
    CKyrMLStatus final(&st, KYR_ML_CMD_PUT_USER);
    ASSERT_EQ(r.LibSendFragments(KYR_ML_CMD_PUT_USER, msg, &final), 1);
    EXPECT_TRUE(st.user_rec_mod);
    const auto frames = line.responder->Frames();
    ASSERT_EQ(frames.size(), 3u);
    struct Want {
        char num;
        std::string head;  // length and code
        size_t payload;
    };
    // Only the first head has the code 34 hex after its length. The last length, 00CC, is the 204
    // bytes alone.
    const Want want[] = {{'1', "02D234", 721}, {'2', "02D2", 722}, {'3', "00CC", 204}};
    uint32_t offset = 0;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(frames[i][5], '3');
        EXPECT_EQ(frames[i][6], want[i].num);
        const std::string body = Body(frames[i]);
        // Two characters for each payload byte. As an assertion it also keeps the substr calls
        // below within the text.
        ASSERT_EQ(body.size(), want[i].head.size() + 2 * want[i].payload);
        EXPECT_EQ(body.substr(0, want[i].head.size()), want[i].head);
        // The slices follow each other.
        char first[3];
        // The offsets 0, 721 and 1443 give the first bytes 00, D1 and A3.
        std::snprintf(first, sizeof first, "%02X", offset & 0xFF);
        EXPECT_EQ(body.substr(want[i].head.size(), 2), first);
        offset += static_cast<uint32_t>(want[i].payload);
    }
    // One encode for each fragment, so none was built twice.
    EXPECT_EQ(msg.encodes, 3);
}

TEST(FingerEngine, MultiFragmentCommandStopsAtTheFirstBadReply) {
    struct Case {
        const char* what;
        // An empty reply stands for silence and is pushed as a quiet action. It has to take a
        // place in the queue, or the default reply below would answer instead.
        Bytes firstReply;
        KYR_ERROR error;
    };
    const Case cases[] = {
        {"acknowledges the wrong fragment", rdrtest::FingerReply(-1, {}, 3, 3), KYR_ERROR_RESPONSE},
        {"refuses with a NAK", rdrtest::FingerReply(0x15, {0x34, ML_NAK_DBaseIsFull}), KYR_ERROR_ML_NAK},
        {"stays silent", {}, KYR_ERROR_RXTIMEOUT},  // pushed as silence
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new line for each case starts the queue, the frame count and the reader's error
        // afresh.
        FingerLine line(true);
        ASSERT_TRUE(line.pair.ok());
        line.responder->Push(c.firstReply.empty() ? Action::Quiet() : Action::Send(c.firstReply));
        // Would answer any further fragment, so an engine that went on after the bad reply would
        // show up in the frame count rather than in another time-out.
        line.responder->SetDefault(Action::Send(rdrtest::FingerStatus(52)));
        SlicedMessage msg({10, 10, 10});
        KYR_ML_STATUS st;
        CKyrMLStatus final(&st, KYR_ML_CMD_PUT_USER);
        EXPECT_EQ(line.finger->LibSendFragments(KYR_ML_CMD_PUT_USER, msg, &final), 0);
        EXPECT_EQ(line.finger->GetError(), c.error);
        EXPECT_EQ(line.responder->FrameCount(), 1u);
        // The message still stands at its first fragment: the number moves on only after a good
        // acknowledgement.
        EXPECT_EQ(msg.mFragmentNum, 1);
    }
}

TEST(FingerEngine, MultiFragmentReplyIsCollectedAndBounded) {
    // Three reply fragments for a request of three.
    {
        FingerLine line(false);
        ASSERT_TRUE(line.pair.ok());
        // The first reply fragment has the command's code, 32 hex, and the later ones have none.
        // Different fill values show the order in which the fragments are joined.
        line.responder->Push(Action::Send(rdrtest::FingerReply(0x32, Bytes(5, 1), 3, 1)));
        line.responder->Push(Action::Send(rdrtest::FingerReply(-1, Bytes(5, 2), 3, 2)));
        line.responder->Push(Action::Send(rdrtest::FingerReply(-1, Bytes(5, 3), 3, 3)));
        FragmentRequest req(3);
        Collector reply(15);
        // The 3 is the number of fragments expected, which bounds the loop, while the callback
        // decides when the reply is complete. Here both agree: 3 fragments of 5 bytes make the 15
        // wanted.
        ASSERT_EQ(line.finger->LibCollectFragments(KYR_ML_CMD_GET_USER_BY_ID, req, reply, 3,
                                                   [&] { return reply.Complete(); }),
                  1);
        EXPECT_EQ(reply.collected, (Bytes{1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3}));
        const auto frames = line.responder->Frames();
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(Body(frames[0]), "000332AA55");
        for (size_t i = 1; i < 3; ++i) {
            // 16 is 7 header bytes, 4 characters of length, 4 of check and the closing byte, so a
            // later request has neither code nor payload.
            EXPECT_EQ(frames[i].size(), 16u);
            EXPECT_EQ(frames[i][5], '0');
            EXPECT_EQ(frames[i][6], static_cast<uint8_t>('1' + i));
            EXPECT_EQ(Body(frames[i]), "0000");
        }
    }
    struct Case {
        const char* what;
        std::vector<Bytes> replies;
        KYR_ERROR error;
        // The number of requests sent, counting the one that got the bad reply or none. With 3
        // fragments expected and no data arriving, the loop may ask a fourth time and must then
        // give up. A NAK is reported as such only for the first request; after data has come in it
        // means an incomplete reply.
        size_t frames;
    };
    const Case cases[] = {
        {"fragment number not the one asked for",
         {rdrtest::FingerReply(0x32, Bytes(5, 1), 3, 1), rdrtest::FingerReply(-1, Bytes(5, 2), 3, 3)},
         KYR_ERROR_RESPONSE, 2},
        {"never complete: expected fragments plus one",
         {rdrtest::FingerReply(0x32, {}, 3, 1), rdrtest::FingerReply(-1, {}, 3, 2),
          rdrtest::FingerReply(-1, {}, 3, 3), rdrtest::FingerReply(-1, {}, 3, 4)},
         KYR_ERROR_RESPONSE, 4},
        {"NAK in the middle: the reply was broken off",
         {rdrtest::FingerReply(0x32, Bytes(5, 1), 3, 1), rdrtest::FingerReply(0x15, {0x32, ML_NAK_EndOfUserRecords})},
         KYR_ERROR_INCOMPLETE, 2},
        {"NAK to the first request: the reader's answer",
         {rdrtest::FingerReply(0x15, {0x32, ML_NAK_UserIDNotFound})}, KYR_ERROR_ML_NAK, 1},
        {"silence in the middle", {rdrtest::FingerReply(0x32, Bytes(5, 1), 3, 1)}, KYR_ERROR_RXTIMEOUT, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FingerLine line(true);
        ASSERT_TRUE(line.pair.ok());
        for (const Bytes& b : c.replies) line.responder->Push(Action::Send(b));
        FragmentRequest req(3);
        Collector reply(15);
        EXPECT_EQ(line.finger->LibCollectFragments(KYR_ML_CMD_GET_USER_BY_ID, req, reply, 3,
                                                   [&] { return reply.Complete(); }),
                  0);
        EXPECT_EQ(line.finger->GetError(), c.error);
        EXPECT_EQ(line.responder->FrameCount(), c.frames);
    }
}

TEST(FingerEngine, MultiFragmentCommandKeepsOtherThreadsOutOfItsLoop) {
    FingerLine line(false);
    ASSERT_TRUE(line.pair.ok());
    // Long enough for the second thread to wait out the whole loop, about 3 times 80 ms, instead
    // of failing to get the lock. Each delay of 80 ms also stays below the line's receive time-out
    // of 150 ms.
    line.finger->SetMutexTimeout(5000);
    // Slow acknowledgements, so that the second thread's command comes while
    // the loop is between its fragments.
    line.responder->Push(Action::After(80, rdrtest::FingerReply(-1, {}, 3, 2)));
    line.responder->Push(Action::After(80, rdrtest::FingerReply(-1, {}, 3, 3)));
    line.responder->Push(Action::After(80, rdrtest::FingerStatus(52)));
    // Answers the status command, code 48 or 30 hex, once the three queued replies are used up. If
    // that command cut in between the fragments, it would take one of their replies.
    line.responder->SetDefault(Action::Send(rdrtest::FingerStatus(48)));

    // Written by the other thread and read only after the join, so it needs no lock. It stays -1
    // if the first frame never arrives, which fails the check below.
    int32_t statusResult = -1;
    std::thread other([&] {
        // The first frame on the line proves that the loop has begun, so the status command is
        // issued while fragments are still outstanding and not before the lock is taken.
        if (!line.responder->WaitFrames(1, 5000)) return;
        KYR_ML_STATUS st;
        statusResult = line.finger->CmdGetStatus(&st);
    });
    SlicedMessage msg({4, 4, 4});
    KYR_ML_STATUS st;
    CKyrMLStatus final(&st, KYR_ML_CMD_PUT_USER);
    EXPECT_EQ(line.finger->LibSendFragments(KYR_ML_CMD_PUT_USER, msg, &final), 1);
    other.join();
    EXPECT_EQ(statusResult, 1);
    const auto frames = line.responder->Frames();
    ASSERT_EQ(frames.size(), 4u);
    // The three fragments are next to each other and in order, and the other thread's command
    // comes fourth, after the loop has released the lock.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(frames[i][6], static_cast<uint8_t>('1' + i)) << i;
    EXPECT_EQ(Body(frames[3]), "000130");
}
