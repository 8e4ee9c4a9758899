// Frame capture: what a channel writes into the pcap file for real
// transactions over a pty and loopback TCP, how payloads are masked, and how
// received bytes are cut into records.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>

#include "commands/sim_host.h"
#include "rdraccess/capture.h"
#include "rdraccess/fcs.h"
#include "rdraccess/finger_reader.h"
#include "rdraccess/finger_setup.h"
#include "rdraccess/finger_user.h"
#include "support/log_capture.h"

namespace {

using namespace CmdTest;

// One record of the file, decoded. `maskOffset` counts from the start of `bytes`, which begins
// behind the capture's own header, so it can be used directly as an index into `bytes`.
struct Record {
    uint8_t direction = 0;
    uint8_t flags = 0;
    uint16_t maskOffset = 0;
    uint16_t maskLength = 0;
    std::vector<uint8_t> bytes;
    uint64_t stampUs = 0;
};

// Reads in the byte order of this machine. The copy avoids an unaligned access, and nothing checks
// the range here: the caller makes sure that `at` + 4 lies inside `s`.
uint32_t Get32(const std::string& s, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

// The records of a capture file; fails the test on a bad file.
std::vector<Record> ReadCapture(const std::filesystem::path& path) {
    const std::string s = rdrtest::ReadFile(path);
    std::vector<Record> out;
    EXPECT_GE(s.size(), 24u);
    // An EXPECT lets the function go on, so a short file has to return here before the header
    // fields are read past its end.
    if (s.size() < 24) return out;
    // The pcap magic in this machine's byte order; it also says that the second half of each time
    // stamp counts microseconds.
    EXPECT_EQ(Get32(s, 0), 0xA1B2C3D4u);
    EXPECT_EQ(Get32(s, 20), CKyrCapture::kLinkType);
    size_t pos = 24;
    // Each record has a 16-byte pcap header: seconds, microseconds, length stored, length on the
    // line. The loop needs a whole one before it reads any of them.
    while (pos + 16 <= s.size()) {
        const uint32_t len = Get32(s, pos + 8);
        // Equal lengths mean that the record was not shortened when it was stored.
        EXPECT_EQ(len, Get32(s, pos + 12));
        EXPECT_LE(pos + 16 + len, s.size());
        EXPECT_GE(len, CKyrCapture::kHeaderSize);
        // The two checks above only report. Without this break a bad length would read past the
        // string, or make the end of the range below lie before its start.
        if (pos + 16 + len > s.size() || len < CKyrCapture::kHeaderSize) break;
        const auto* h = reinterpret_cast<const uint8_t*>(s.data() + pos + 16);
        Record r;
        // Widened before the multiplication, since seconds times 1000000 does not fit in 32 bits.
        r.stampUs = uint64_t{Get32(s, pos)} * 1000000 + Get32(s, pos + 4);
        EXPECT_EQ(h[0], CKyrCapture::kHeaderVersion);
        r.direction = h[1];
        r.flags = h[2];
        // The capture's own header has its high byte first, unlike the pcap fields around it: 0x00
        // 0x05 is offset 5.
        r.maskOffset = static_cast<uint16_t>(h[4] << 8 | h[5]);
        r.maskLength = static_cast<uint16_t>(h[6] << 8 | h[7]);
        r.bytes.assign(h + CKyrCapture::kHeaderSize, h + len);
        out.push_back(r);
        pos += 16 + len;
    }
    // Fails for bytes left over behind the last whole record, and also when the loop stopped at a
    // bad length.
    EXPECT_EQ(pos, s.size());
    return out;
}

// Where the reply frame starts in received bytes (its 0x0A).
size_t ReplyStart(const Record& r) {
    // Looks for the pair 0x0A 0xFF, so other bytes in front of the frame do no harm. Without a
    // match the result is the size of the record, which makes the callers' length checks fail
    // before they index. Writing `i + 1 <` keeps an empty record from wrapping around.
    for (size_t i = 0; i + 1 < r.bytes.size(); ++i) {
        if (r.bytes[i] == 0x0A && r.bytes[i + 1] == 0xFF) return i;
    }
    return r.bytes.size();
}

class CaptureOnLine : public ::testing::TestWithParam<Transport> {};

TEST_P(CaptureOnLine, RecordsEveryFrameBothWaysWithSecretsMasked) {
    rdrtest::ScratchDir dir("rdrcap");
    ASSERT_TRUE(dir.ok());
    // The masking switch is shared by the whole process. A destructor puts it back even when an
    // ASSERT leaves the test early.
    struct KeepMaskSetting {
        bool saved = CKyrTrafficLog::GetMaskPersonalData();
        ~KeepMaskSetting() { CKyrTrafficLog::SetMaskPersonalData(saved); }
    } keep;
    SimHost host(GetParam());
    ASSERT_TRUE(host.ok()) << host.error;
    std::string error;
    auto capture = CKyrCapture::Open((dir / "line.pcap").string(), &error);
    ASSERT_NE(capture, nullptr) << error;
    host.net->GetCom()->SetCapture(capture);

    CKyrHandReader& r = host.reader();
    KYR_STATUS st;
    ASSERT_EQ(r.CmdGetStatus(&st), 1) << r.ErrorText();
    KYR_SETUP_DATA setup;
    ASSERT_EQ(r.CmdGetSetup(setup), 1) << r.ErrorText();
    KYR_USER_RECORD user;
    ASSERT_TRUE(user.pID.SetID("4711"));
    const std::array<uint8_t, 9> tmpl{1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_TRUE(user.pTemplateVector.Set(tmpl));
    // The same user record goes out twice, first with personal data masked and then without, so
    // the two captured commands can be compared byte for byte.
    CKyrTrafficLog::SetMaskPersonalData(true);
    ASSERT_EQ(r.CmdPutUserRecord(user), 1) << r.ErrorText();
    CKyrTrafficLog::SetMaskPersonalData(false);
    ASSERT_EQ(r.CmdPutUserRecord(user), 1) << r.ErrorText();
    // Detached from the channel before the file is closed, so nothing on the line is still offered
    // to it.
    host.net->GetCom()->SetCapture(nullptr);
    capture->Close();

    const auto records = ReadCapture(dir / "line.pcap");
    // Four commands with one reply each: 0 and 1 are the status, 2 and 3 the setup, 4 and 5 the
    // masked user record, 6 and 7 the clear one. Commands have even indexes, replies odd ones.
    ASSERT_EQ(records.size(), 8u);
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].direction, i % 2 == 0 ? CKyrCapture::KYR_CAPTURE_TO_READERS
                                                   : CKyrCapture::KYR_CAPTURE_FROM_READERS) << i;
        if (i > 0) {
            EXPECT_GE(records[i].stampUs, records[i - 1].stampUs) << i;
        }
    }
    // The status request and its reply, as on the wire.
    EXPECT_EQ(records[0].bytes, (std::vector<uint8_t>{0xFF, 0x0A, 0x01, 0x44, 0x00, 0x38, 0xF6, 0xFF}));
    EXPECT_EQ(records[0].flags, 0);
    const Record& status = records[1];
    const size_t s = ReplyStart(status);
    ASSERT_LE(s + 9, status.bytes.size());
    EXPECT_EQ(std::vector<uint8_t>(status.bytes.begin() + s, status.bytes.begin() + s + 9),
              (std::vector<uint8_t>{0x0A, 0xFF, 0x30, 0x03, 0x00, 0x00, 0x00, 0x8D, 0xC3}));

    // The setup reply: its 128 payload bytes masked, the frame's header and
    // check kept as sent (the check of the real payload).
    const Record& reply = records[3];
    const size_t f = ReplyStart(reply);
    // The setup was read before this test touched the personal-data switch, so its mask is
    // expected whatever that switch was at the start.
    EXPECT_EQ(reply.flags, CKyrCapture::kFlagMasked);
    // Four bytes come before the payload: 0x0A, 0xFF, 0x39 and the length 0x80, which is 128.
    EXPECT_EQ(reply.maskOffset, f + 4);
    EXPECT_EQ(reply.maskLength, 128);
    ASSERT_LE(f + 4 + 128 + 2, reply.bytes.size());
    for (size_t i = 0; i < 128; ++i) ASSERT_EQ(reply.bytes[f + 4 + i], CKyrCapture::kMaskByte) << i;
    // The check is worked out again from the simulator's real setup bytes, starting at the 0xFF
    // and leaving out the 0x0A. A check made over the masked bytes would not match. The low byte
    // comes first on the line.
    CKyrFCS fcs;
    const uint8_t head[3] = {0xFF, 0x39, 0x80};
    fcs.Update(head, 3);
    const auto real = host.sim(1).GetSetupBytes();
    fcs.Update(real.data(), static_cast<uint32_t>(real.size()));
    EXPECT_EQ(reply.bytes[f + 4 + 128], fcs.LoByte());
    EXPECT_EQ(reply.bytes[f + 4 + 128 + 1], fcs.HiByte());

    // A user record is personal: masked only while personal data is.
    const Record& maskedUser = records[4];
    const Record& clearUser = records[6];
    ASSERT_EQ(maskedUser.bytes.size(), clearUser.bytes.size());
    // The mask starts behind the five leading bytes of the command and covers bytes 5 to 20. The
    // template is at bytes 10 to 18, inside that range, which is why the clear record is compared
    // there.
    EXPECT_EQ(maskedUser.maskOffset, 5);
    EXPECT_EQ(maskedUser.maskLength, 16);
    EXPECT_EQ(clearUser.flags, 0);
    EXPECT_EQ(std::vector<uint8_t>(clearUser.bytes.begin() + 10, clearUser.bytes.begin() + 19),
              std::vector<uint8_t>(tmpl.begin(), tmpl.end()));
    EXPECT_EQ(std::vector<uint8_t>(maskedUser.bytes.begin() + 5, maskedUser.bytes.begin() + 21),
              std::vector<uint8_t>(16, CKyrCapture::kMaskByte));
}

INSTANTIATE_TEST_SUITE_P(Transports, CaptureOnLine, ::testing::Values(Transport::Pty, Transport::Tcp),
                         [](const auto& p) { return TransportName(p.param); });

// Received bytes gather into one record until something ends it.
TEST(CaptureRecords, ReceivedBytesAreCutWhereTheReplyEnds) {
    rdrtest::ScratchDir dir("rdrcap");
    ASSERT_TRUE(dir.ok());
    const std::vector<uint8_t> a{0x0A, 0xFF}, b{0x11, 0x22}, c{0x33}, d{0x44, 0x55};
    struct Case {
        const char* name;
        std::function<void(CKyrCapture&)> feed;
        std::vector<std::vector<uint8_t>> records;
        std::vector<std::pair<uint16_t, uint16_t>> masks;
    };
    // Each case lists the calls, the records expected and one offset and length per record, {0, 0}
    // for no mask. In the masked-range case `b` and `c` touch and merge into offset 2, length 3;
    // the clear `a` still fits behind them, but `d` would need a second range and so opens a new
    // record with {0, 2}. In the last case a mask of 5 bytes from offset 1 is cut to the single
    // byte that the two-byte write has there.
    const std::vector<Case> cases = {
        {"a write ends the reply",
         [&](CKyrCapture& cap) { cap.Received(a); cap.Received(b); cap.Sent(c); },
         {{0x0A, 0xFF, 0x11, 0x22}, {0x33}}, {{0, 0}, {0, 0}}},
        {"a read that brings nothing ends the reply",
         [&](CKyrCapture& cap) { cap.Received(a); cap.Received({}); cap.Received(b); cap.Flush(); },
         {{0x0A, 0xFF}, {0x11, 0x22}}, {{0, 0}, {0, 0}}},
        {"one masked range per record",
         [&](CKyrCapture& cap) {
             cap.Received(a);
             cap.Received(b, KYR_PAYLOAD_SECRET);
             cap.Received(c, KYR_PAYLOAD_SECRET);
             cap.Received(a);
             cap.Received(d, KYR_PAYLOAD_SECRET);
             cap.Close();
         },
         {{0x0A, 0xFF, 0x2A, 0x2A, 0x2A, 0x0A, 0xFF}, {0x2A, 0x2A}}, {{2, 3}, {0, 2}}},
        {"a write's mask covers the bytes it names",
         [&](CKyrCapture& cap) { cap.Sent(d, CKyrDumpMask{1, 5, KYR_PAYLOAD_SECRET}); cap.Close(); },
         {{0x44, 0x2A}}, {{1, 1}}},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        // All cases use the same path, so opening has to start the file afresh: records kept from
        // the case before would spoil the count.
        const auto path = dir / "cut.pcap";
        auto cap = CKyrCapture::Open(path.string());
        ASSERT_NE(cap, nullptr);
        cs.feed(*cap);
        // Writes out what is still gathered, as after the first case. Some cases have closed the
        // capture already, so a second close must change nothing.
        cap->Close();
        const auto records = ReadCapture(path);
        ASSERT_EQ(records.size(), cs.records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(records[i].bytes, cs.records[i]) << i;
            EXPECT_EQ(records[i].maskOffset, cs.masks[i].first) << i;
            EXPECT_EQ(records[i].maskLength, cs.masks[i].second) << i;
            EXPECT_EQ(records[i].flags, cs.masks[i].second ? CKyrCapture::kFlagMasked : 0) << i;
        }
        EXPECT_EQ(cap->GetRecordCount(), cs.records.size());
    }
}

TEST(CaptureRecords, FileIsPrivateAndNeverOpenedThroughALink) {
    rdrtest::ScratchDir dir("rdrcap");
    ASSERT_TRUE(dir.ok());
    const auto target = dir / "target";
    { std::ofstream(target) << "keep"; }
    const auto link = dir / "link.pcap";
    std::filesystem::create_symlink(target, link);
    std::string error;
    // Opening has to fail on the link itself, with the link's name in the error, and the file
    // behind it must keep its content.
    EXPECT_EQ(CKyrCapture::Open(link.string(), &error), nullptr);
    EXPECT_NE(error.find("link.pcap"), std::string::npos) << error;
    EXPECT_EQ(rdrtest::ReadFile(target), "keep");
    EXPECT_EQ(CKyrCapture::Open((dir / "missing" / "x.pcap").string(), &error), nullptr);

    auto cap = CKyrCapture::Open((dir / "own.pcap").string());
    ASSERT_NE(cap, nullptr);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "own.pcap").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    cap->Close();
    cap->Sent(std::vector<uint8_t>{1});  // after Close: nothing, no failure
    EXPECT_EQ(cap->GetRecordCount(), 0u);
    EXPECT_FALSE(cap->HasFailed());
}

}  // namespace

namespace {

// The finger setup (passwords) is masked both ways, in the hexadecimal text
// the frames carry.
TEST(CaptureFinger, SetupIsMaskedBothWaysOverAPty) {
    rdrtest::ScratchDir dir("rdrcap");
    ASSERT_TRUE(dir.ok());
    SimLine line;
    SimFingerReaderConfig cfg;
    cfg.address = 3;
    line.AddFingerReader(cfg);
    std::string error;
    auto server = SimServer::OpenPty(line, &error);
    ASSERT_NE(server, nullptr) << error;
    auto serial = std::make_unique<CKyrComSerial>();
    ASSERT_EQ(serial->Create(server->SlavePath()), 1) << serial->ErrorText();
    serial->SetRxTimeout(500);
    auto capture = CKyrCapture::Open((dir / "finger.pcap").string(), &error);
    ASSERT_NE(capture, nullptr) << error;
    // Has to come before the move below, after which `serial` is empty and the network owns the
    // channel.
    serial->SetCapture(capture);
    {
        // Declared before the reader, which holds a pointer to it, so it is destroyed after the
        // reader. Both are gone before the server stops and the capture closes.
        CKyrNetwork net(std::move(serial));
        CKyrFingerReader reader(&net, 3);
        KYR_ML_SETUP setup;
        ASSERT_EQ(reader.CmdGetSetup(setup), 1) << reader.ErrorText();
        ASSERT_EQ(reader.CmdPutSetup(setup), 1) << reader.ErrorText();
    }
    server->Stop();
    capture->Close();

    const auto records = ReadCapture(dir / "finger.pcap");
    // A minimum is enough, because only the first four records are looked at: get, its reply, put,
    // its reply.
    ASSERT_GE(records.size(), 4u);
    // Reply to the get and the put's command: 256 payload bytes, 512 characters.
    for (size_t i : {size_t{1}, size_t{2}}) {
        SCOPED_TRACE(i);
        const Record& r = records[i];
        EXPECT_EQ(r.flags, CKyrCapture::kFlagMasked);
        EXPECT_EQ(r.maskLength, 512);
        // Checked before the iterators below are formed, as they would otherwise run past the end
        // of a short record.
        ASSERT_LE(size_t{r.maskOffset} + r.maskLength, r.bytes.size());
        EXPECT_EQ(std::vector<uint8_t>(r.bytes.begin() + r.maskOffset, r.bytes.begin() + r.maskOffset + r.maskLength),
                  std::vector<uint8_t>(512, CKyrCapture::kMaskByte));
    }
    // The get command and the reply to the put carry no setup, so they stay clear.
    EXPECT_EQ(records[0].flags, 0);
    EXPECT_EQ(records[3].flags, 0);
}

// A NAK carries neither a secret nor personal data: its reason stays visible
// in the capture and the traffic log even while personal data is masked and
// the reply expected was a user record.
TEST(CaptureFinger, NakReplyIsNeverMasked) {
    rdrtest::LogCapture log("rdrcapnak");
    ASSERT_TRUE(log.ok());
    SimLine line;
    SimFingerReaderConfig cfg;
    cfg.address = 3;
    line.AddFingerReader(cfg);
    std::string error;
    auto server = SimServer::OpenPty(line, &error);
    ASSERT_NE(server, nullptr) << error;
    auto serial = std::make_unique<CKyrComSerial>();
    ASSERT_EQ(serial->Create(server->SlavePath()), 1) << serial->ErrorText();
    serial->SetRxTimeout(500);
    auto capture = CKyrCapture::Open((log.dir() / "nak.pcap").string(), &error);
    ASSERT_NE(capture, nullptr) << error;
    serial->SetCapture(capture);
    // Set before the exchange, so that a user record in the reply would be masked in both the
    // capture and the log.
    CKyrTrafficLog::SetMaskPersonalData(true);
    CKyrTrafficLog::Switch = 1;
    {
        CKyrNetwork net(std::move(serial));
        CKyrFingerReader reader(&net, 3);
        KYR_ML_USER user;
        // No user was added to the simulated reader, so the first request already meets the end of
        // the records and is answered with a NAK.
        ASSERT_EQ(reader.CmdGetNextUser(user), 0);
        ASSERT_EQ(reader.GetError(), KYR_ERROR_ML_NAK) << reader.ErrorText();
        ASSERT_EQ(reader.GetNAKReason(), ML_NAK_EndOfUserRecords);
    }
    CKyrTrafficLog::Switch = 0;
    server->Stop();
    capture->Close();

    const auto records = ReadCapture(log.dir() / "nak.pcap");
    ASSERT_GE(records.size(), 2u);
    const Record& reply = records[1];
    EXPECT_EQ(reply.direction, CKyrCapture::KYR_CAPTURE_FROM_READERS);
    EXPECT_EQ(reply.flags, 0);
    EXPECT_EQ(reply.maskLength, 0);
    const std::string text(reply.bytes.begin(), reply.bytes.end());
    // The NAK in hexadecimal text: response code 15, the refused command 33
    // (KYR_ML_CMD_GET_NEXT_USER) and reason 04.
    EXPECT_NE(text.find("153304"), std::string::npos) << text;
    // Not one mask byte may appear anywhere in the record, in addition to the flag and the length
    // being zero.
    EXPECT_EQ(text.find(static_cast<char>(CKyrCapture::kMaskByte)), std::string::npos) << text;
    // The log's dump of the reply (from its sync bytes on) is whole too.
    const std::string dumped = rdrtest::DumpedBytes(log.LogText());
    // The last match is taken, and the searches below start from it, so dumps written before the
    // reply do not count.
    const size_t replyAt = dumped.rfind("0D 0A 3E FF ");
    ASSERT_NE(replyAt, std::string::npos) << dumped;
    EXPECT_EQ(dumped.find("**", replyAt), std::string::npos) << dumped;
    // The characters 153304 as the dump shows them, one hexadecimal pair each: '1' is 31, '5' is
    // 35, '3' is 33.
    EXPECT_NE(dumped.find("31 35 33 33 30 34", replyAt), std::string::npos) << dumped;
}

}  // namespace
