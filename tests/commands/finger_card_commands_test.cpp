// Card-format, smart-card key, auto-update and MIFARE directory commands of
// a finger reader, end to end against the simulator over a real
// pseudo-terminal and loopback TCP; and the traffic log with its switch on
// never showing a key byte in the clear.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "commands/sim_host.h"
#include "rdraccess/finger_card_format.h"
#include "rdraccess/finger_keys.h"
#include "rdraccess/finger_reader.h"
#include "rdraccess/raw_data.h"
#include "support/log_capture.h"

using namespace CmdTest;

namespace {

using Bytes = std::vector<uint8_t>;

// A finger reader at address 3 on a simulated line, reached over a real
// pseudo-terminal or loopback TCP.
class FingerHost {
public:
    FingerHost(Transport transport, const SimFingerReaderConfig& config) {
        sim = &line.AddFingerReader(config);
        std::unique_ptr<CKyrComHandle> com;
        if (transport == Transport::Pty) {
            server = SimServer::OpenPty(line, &error);
            if (!server) return;
            auto serial = std::make_unique<CKyrComSerial>();
            if (serial->Create(server->SlavePath()) != 1) {
                error = "serial open: " + serial->ErrorText();
                return;
            }
            com = std::move(serial);
        } else {
            server = SimServer::ListenTcp(line, 0, &error);
            if (!server) return;
            auto sock = std::make_unique<CKyrComWinsock>();
            sock->LibSetConnectTimeout(5000);
            if (sock->Connect("127.0.0.1", server->Port()) != 1) {
                error = "connect: " + sock->ErrorText();
                return;
            }
            com = std::move(sock);
        }
        com->SetRxTimeout(500);
        net = std::make_unique<CKyrNetwork>(std::move(com));
        reader = std::make_unique<CKyrFingerReader>(net.get(), config.address);
    }
    ~FingerHost() {
        reader.reset();
        net.reset();
        if (server) server->Stop();
    }

    bool ok() const { return reader != nullptr && error.empty(); }

    SimLine line;
    SimFingerReader* sim = nullptr;
    std::unique_ptr<SimServer> server;
    std::unique_ptr<CKyrNetwork> net;
    std::unique_ptr<CKyrFingerReader> reader;
    std::string error;
};

SimFingerReaderConfig Config() {
    SimFingerReaderConfig cfg;
    cfg.address = 3;
    cfg.cardFormatCapacity = 3;
    return cfg;
}

// The 194 bytes the reader must receive for a format.
Bytes FormatBytes(uint16_t number, const std::string& name, uint8_t flags, uint8_t bits, uint8_t gridSeed) {
    Bytes b{0x57, static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number)};
    Bytes n(21, 0);
    std::copy(name.begin(), name.end(), n.begin());
    b.insert(b.end(), n.begin(), n.end());
    b.push_back(static_cast<uint8_t>(flags | 0x18));
    b.push_back(bits);
    for (int i = 0; i < 84; ++i) b.push_back(static_cast<uint8_t>(gridSeed + i));
    b.resize(194, 0);
    return b;
}

KYR_ML_WIEGAND_FORMAT Format(uint16_t number, const std::string& name, uint8_t flags, uint8_t bits,
                             uint8_t gridSeed) {
    KYR_ML_WIEGAND_FORMAT f;
    f.formatNum = number;
    f.pFormatName.Set(name);
    f.flags = flags;
    f.bitCount = bits;
    Bytes grid(84);
    std::iota(grid.begin(), grid.end(), gridSeed);
    EXPECT_TRUE(f.SetGrid(grid));
    return f;
}

class FingerCardCommands : public ::testing::TestWithParam<Transport> {
protected:
    void SetUp() override { ASSERT_TRUE(host.ok()) << host.error; }
    CKyrFingerReader& R() { return *host.reader; }
    // The command failed on a NAK for `reason` naming `code`.
    void ExpectNak(int32_t result, KYR_ML_COMMAND_TYPE code, KYR_ML_NAK_REASON reason) {
        EXPECT_EQ(result, 0);
        EXPECT_EQ(R().GetError(), KYR_ERROR_ML_NAK) << R().ErrorText();
        EXPECT_EQ(R().GetNAKedCommand(), code);
        EXPECT_EQ(R().GetNAKReason(), reason);
    }

    FingerHost host{GetParam(), Config()};
};

TEST_P(FingerCardCommands, CardFormatsAreStoredDeletedAndCleared) {
    KYR_ML_WIEGAND_FORMAT f300 = Format(300, "ABC", 0, 26, 1);
    KYR_ML_STATUS status;
    ASSERT_EQ(R().CmdPutCardFormat(f300, &status), 1) << R().ErrorText();
    EXPECT_TRUE(status.dbase_empty);  // the reply was the reader's status
    EXPECT_EQ(host.sim->GetCardFormat(300), FormatBytes(300, "ABC", 0, 26, 1));

    KYR_ML_WIEGAND_FORMAT f7 = Format(7, "Corporate", 0xFF, 35, 9);
    ASSERT_EQ(R().CmdPutCardFormat(f7), 1) << R().ErrorText();
    // A number stored again replaces its format.
    KYR_ML_WIEGAND_FORMAT f300b = Format(300, "ABC 2", 0x08, 37, 50);
    ASSERT_EQ(R().CmdPutCardFormat(f300b), 1) << R().ErrorText();
    EXPECT_EQ(host.sim->GetCardFormat(300), FormatBytes(300, "ABC 2", 0x08, 37, 50));
    EXPECT_EQ(host.sim->GetCardFormat(7), FormatBytes(7, "Corporate", 0xFF, 35, 9));

    ASSERT_EQ(R().CmdDeleteCardFormat(300, &status), 1) << R().ErrorText();
    EXPECT_EQ(host.sim->GetCardFormatNumbers(), (std::vector<uint16_t>{7}));
    ExpectNak(R().CmdDeleteCardFormat(300), KYR_ML_CMD_DELETE_CARD_FMT, ML_NAK_CardFormatDeleteFailed);

    ASSERT_EQ(R().CmdClearCardFormatDB(&status), 1) << R().ErrorText();
    EXPECT_TRUE(host.sim->GetCardFormatNumbers().empty());
}

TEST_P(FingerCardCommands, ReaderRefusalsOfFormatsAreNaks) {
    // No bits to decode: the reader finds the format invalid.
    KYR_ML_WIEGAND_FORMAT bad = Format(1, "none", 0, 0, 0);
    ExpectNak(R().CmdPutCardFormat(bad), KYR_ML_CMD_PUT_CARD_FMT, ML_NAK_CardFormatInvalid);
    // Three fit; a fourth number does not, while a stored one may be replaced.
    for (uint16_t n : {10, 11, 12}) {
        KYR_ML_WIEGAND_FORMAT f = Format(n, "F", 0, 26, 0);
        ASSERT_EQ(R().CmdPutCardFormat(f), 1) << R().ErrorText();
    }
    KYR_ML_WIEGAND_FORMAT more = Format(13, "F", 0, 26, 0);
    ExpectNak(R().CmdPutCardFormat(more), KYR_ML_CMD_PUT_CARD_FMT, ML_NAK_CardFormatDBaseFull);
    KYR_ML_WIEGAND_FORMAT again = Format(12, "G", 0, 34, 0);
    EXPECT_EQ(R().CmdPutCardFormat(again), 1) << R().ErrorText();
    EXPECT_EQ(host.sim->GetCardFormatNumbers(), (std::vector<uint16_t>{10, 11, 12}));
}

TEST_P(FingerCardCommands, KeysAreLoadedAndTheReplyIsAStatus) {
    KYR_ML_STATUS status;
    KYR_ML_ICLASS_KEY ic;
    ic.keyDesignator = 2;
    ASSERT_TRUE(ic.pKeyValue.SetValue(Bytes{0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87}));
    ASSERT_EQ(R().CmdPutIClassKey(ic, &status), 1) << R().ErrorText();
    EXPECT_TRUE(host.sim->HasKey(SimKeyKind::IClass, Bytes{2, 0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87}));

    KYR_ML_DESFIRE_KEY df;
    df.keyLevel = 3;
    Bytes dfKey(16);
    std::iota(dfKey.begin(), dfKey.end(), uint8_t{0xB0});
    ASSERT_TRUE(df.pKeyValue.SetValue(dfKey));
    ASSERT_EQ(R().CmdPutDESFireKey(df, &status), 1) << R().ErrorText();
    Bytes dfSent{1, 3};
    dfSent.insert(dfSent.end(), dfKey.begin(), dfKey.end());
    EXPECT_TRUE(host.sim->HasKey(SimKeyKind::DESFire, dfSent));

    KYR_ML_MIFARE_KEY mf;
    mf.keyDesignator = 2;
    mf.keyType = MIFARE_CARD_ISSUER_KEY_AB;
    ASSERT_TRUE(mf.pKeyValue.SetValue(Bytes{0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA}));
    ASSERT_EQ(R().CmdPutMifareKey(mf), 1) << R().ErrorText();
    EXPECT_TRUE(host.sim->HasKey(SimKeyKind::Mifare, Bytes{2, 4, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA}));
    EXPECT_FALSE(host.sim->HasKey(SimKeyKind::Mifare, Bytes{2, 4, 0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAB}));
    // The key's frame does not stay in the network's buffers after the command.
    const std::string lastFrame(reinterpret_cast<const char*>(host.net->GetOutBuf()), host.net->GetOutLen());
    EXPECT_EQ(lastFrame.find("FFEEDDCCBBAA"), std::string::npos);
    EXPECT_EQ(lastFrame.find("0204FF"), std::string::npos);
}

TEST_P(FingerCardCommands, UncheckedValuesReachTheReaderWhichRefusesThem) {
    // The library sends what Verify() would refuse (its encoders do not
    // check); the reader answers with its own NAK.
    KYR_ML_ICLASS_KEY ic;
    ic.keyDesignator = 3;
    ExpectNak(R().CmdPutIClassKey(ic), KYR_ML_CMD_LOAD_ICLASS_KEY, ML_NAK_LoadIClassKeyParamInvalid);
    KYR_ML_SMARTCARD_AUTO_UPDATES au;
    au.cardCount = 501;
    ExpectNak(R().CmdSetSmartCardAutoUpdates(au), KYR_ML_CMD_SET_SMARTCARD_AUTO_UPDATES,
              ML_NAK_SetAutoUpdatesParamInvalid);
    EXPECT_FALSE(host.sim->GetAutoUpdates());
}

TEST_P(FingerCardCommands, AutoUpdatesAndTheDirectoryCommands) {
    KYR_ML_SMARTCARD_AUTO_UPDATES au;
    au.enable = 1;
    au.cardCount = 500;
    au.dayCount = 60;
    KYR_ML_STATUS status;
    ASSERT_EQ(R().CmdSetSmartCardAutoUpdates(au, &status), 1) << R().ErrorText();
    EXPECT_EQ(host.sim->GetAutoUpdates(), (std::array<uint8_t, 5>{0x01, 0x01, 0xF4, 0x00, 0x3C}));

    // The reader reads the scan time-out low byte first: 300 arrives as 2C 01.
    ASSERT_EQ(R().CmdMifareStdScanMad(300, &status), 1) << R().ErrorText();
    EXPECT_EQ(host.sim->GetLastMadScanTimeout(), 300);
    ASSERT_EQ(R().CmdMifareStdScanMad(0x0102), 1) << R().ErrorText();
    EXPECT_EQ(host.sim->GetLastMadScanTimeout(), 0x0102);

    CKyrRawData mad(CKyrRawData::KYR_ML_LEN_MIFARE_MAD_SECTOR, 0);
    ASSERT_EQ(R().CmdMifareStdGetMad(mad), 1) << R().ErrorText();
    EXPECT_EQ(mad.GetRespDataAsByteArray(), host.sim->GetMad());

    Bytes sector(97);
    std::iota(sector.begin(), sector.end(), uint8_t{3});
    CKyrRawData put(CKyrRawData::KYR_ML_LEN_MIFARE_MAD_SECTOR, CKyrRawData::KYR_ML_LEN_MIFARE_MAD_SECTOR);
    ASSERT_TRUE(put.SetMadData(sector));
    ASSERT_EQ(R().CmdMifareStdPutMad(put), 1) << R().ErrorText();
    EXPECT_EQ(host.sim->GetMad(), sector);
    ASSERT_EQ(R().CmdMifareStdGetMad(mad), 1) << R().ErrorText();
    EXPECT_EQ(mad.GetRespDataAsByteArray(), sector);

    // A sector of another size is the reader's to refuse.
    CKyrRawData wrong(20, 20);
    ExpectNak(R().CmdMifareStdPutMad(wrong), KYR_ML_CMD_MIFARE_PUT_MAD, ML_NAK_WhatFieldInvalid);
    EXPECT_EQ(host.sim->GetMad(), sector);
}

INSTANTIATE_TEST_SUITE_P(Transports, FingerCardCommands, ::testing::Values(Transport::Pty, Transport::Tcp),
                         [](const auto& p) { return std::string(TransportName(p.param)); });

// ---- the traffic log never shows a key ---------------------------------------

// The key's bytes as the frame would carry them: upper-case hex text.
std::string HexText(const Bytes& b) {
    std::string s;
    char two[3];
    for (uint8_t x : b) {
        std::snprintf(two, sizeof two, "%02X", x);
        s += two;
    }
    return s;
}

// The characters the log dumps, in order: each dump line ends with the byte
// as "0xNN" (or "0x**" masked); printable ones are put back as characters.
std::string DumpedText(const std::string& log) {
    std::string text;
    size_t at = 0;
    while ((at = log.find("0x", at)) != std::string::npos) {
        const std::string two = log.substr(at + 2, 2);
        at += 2;
        if (two == "**") {
            text += '*';
            continue;
        }
        if (two.size() == 2 && std::isxdigit(static_cast<unsigned char>(two[0])) &&
            std::isxdigit(static_cast<unsigned char>(two[1]))) {
            const int v = std::stoi(two, nullptr, 16);
            text += (v >= 0x20 && v < 0x7F) ? static_cast<char>(v) : '.';
        }
    }
    return text;
}

TEST(FingerKeysInTheTrafficLog, NoKeyByteInTheClearSentOrRetried) {
    rdrtest::LogCapture capture{"rdrkeys"};
    ASSERT_TRUE(capture.ok());
    FingerHost host(Transport::Pty, Config());
    ASSERT_TRUE(host.ok()) << host.error;
    host.reader->LibSetRetries(2);
    CKyrTrafficLog::Switch = 1;

    const Bytes icKey{0x5A, 0xC3, 0x96, 0xE1, 0x7B, 0x2D, 0x48, 0xF0};
    Bytes dfKey(16);
    for (size_t i = 0; i < dfKey.size(); ++i) dfKey[i] = static_cast<uint8_t>(0xC7 ^ (i * 29));
    const Bytes mfKey{0x9E, 0x6B, 0xD4, 0x37, 0xA2, 0x5F};
    KYR_ML_ICLASS_KEY ic;
    ASSERT_TRUE(ic.pKeyValue.SetValue(icKey));
    KYR_ML_DESFIRE_KEY df;
    ASSERT_TRUE(df.pKeyValue.SetValue(dfKey));
    KYR_ML_MIFARE_KEY mf;
    ASSERT_TRUE(mf.pKeyValue.SetValue(mfKey));

    // The first reply to each key command is spoilt, so every frame is sent twice.
    const SimFault spoil{SimFaultKind::BadCheck, 1, 0, 3};
    host.line.InjectFault(spoil);
    ASSERT_EQ(host.reader->CmdPutIClassKey(ic), 1) << host.reader->ErrorText();
    host.line.InjectFault(spoil);
    ASSERT_EQ(host.reader->CmdPutDESFireKey(df), 1) << host.reader->ErrorText();
    host.line.InjectFault(spoil);
    ASSERT_EQ(host.reader->CmdPutMifareKey(mf), 1) << host.reader->ErrorText();
    EXPECT_EQ(host.sim->GetCommandCount(KYR_ML_CMD_LOAD_ICLASS_KEY), 2u);
    EXPECT_EQ(host.sim->GetCommandCount(KYR_ML_CMD_LOAD_DESFIRE_KEY), 2u);
    EXPECT_EQ(host.sim->GetCommandCount(KYR_ML_CMD_LOAD_MIFARE_KEY), 2u);
    CKyrTrafficLog::Switch = 0;

    const std::string log = capture.LogText();
    ASSERT_FALSE(log.empty());
    const std::string text = DumpedText(log);
    for (const Bytes& key : {icKey, dfKey, mfKey}) {
        const std::string hex = HexText(key);
        SCOPED_TRACE(hex);
        // Neither as the frame's hex text, nor in pieces of three bytes.
        EXPECT_EQ(text.find(hex), std::string::npos) << text;
        EXPECT_EQ(log.find(hex), std::string::npos);
        for (size_t i = 0; i + 6 <= hex.size(); i += 2) {
            EXPECT_EQ(text.find(hex.substr(i, 6)), std::string::npos) << hex.substr(i, 6);
        }
    }
    // The frames around the keys stay visible: header, length and code of
    // each key command (0A 3E 03 31 31, length 000A, code 47), sent twice.
    size_t frames = 0;
    for (size_t at = 0; (at = text.find(">.11000A47", at)) != std::string::npos; ++at) ++frames;
    EXPECT_EQ(frames, 2u) << text;
    // The payload was masked, not left out: its 18 characters (designator
    // and key) follow the code of the iCLASS key.
    EXPECT_NE(text.find(">.11000A47" + std::string(18, '*')), std::string::npos) << text;
}

}  // namespace

namespace {

TEST(FingerCardPayloadsInTheTrafficLog, PublicPayloadsStayVisibleInTheirByteOrder) {
    rdrtest::LogCapture capture{"rdrcards"};
    ASSERT_TRUE(capture.ok());
    FingerHost host(Transport::Pty, Config());
    ASSERT_TRUE(host.ok()) << host.error;
    CKyrTrafficLog::Switch = 1;
    // The scan time-out 300 goes out low byte first (2C 01), the auto-update
    // counts high byte first (01 F4, 00 3C).
    ASSERT_EQ(host.reader->CmdMifareStdScanMad(300), 1) << host.reader->ErrorText();
    KYR_ML_SMARTCARD_AUTO_UPDATES au;
    au.cardCount = 500;
    au.dayCount = 60;
    ASSERT_EQ(host.reader->CmdSetSmartCardAutoUpdates(au), 1) << host.reader->ErrorText();
    CKyrTrafficLog::Switch = 0;
    const std::string text = DumpedText(capture.LogText());
    EXPECT_NE(text.find(">.1100034B2C01"), std::string::npos) << text;
    EXPECT_NE(text.find(">.110006480101F4003C"), std::string::npos) << text;
    EXPECT_EQ(text.find('*'), std::string::npos) << text;
}

}  // namespace
