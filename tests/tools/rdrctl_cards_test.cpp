// rdrctl's card-format, key, auto-update and MIFARE directory commands end
// to end: the built tool against a finger reader on a simulated line served
// over a real pty and loopback TCP. Keys come from a file or standard input
// and never show in the output; values the field checks refuse are refused
// by the tool with the option named, and nothing reaches the reader.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rdraccess/finger_codes.h"
#include "rdraccess/sim.h"
#include "subprocess.h"
#include "support/log_capture.h"
#include "tool_line.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;
using ToolTest::Result;
using Json = nlohmann::json;

namespace {

const std::string kTool = RDRCTL_PATH;

// Each test gets its own line with one finger reader and runs once per transport. The tool is a
// separate process, so a test checks two ends: what the child printed and returned, and what the
// simulated reader holds or counted afterwards.
class RdrctlCardsTest : public ::testing::TestWithParam<ToolTest::Transport> {
protected:
    // The reader joins the line before ServeLine starts serving it. A failed ASSERT here keeps
    // googletest from running the test body, but TearDown still runs.
    void SetUp() override {
        ASSERT_TRUE(m_dir.ok());
        SimFingerReaderConfig finger;
        finger.address = 3;
        finger.cardFormatCapacity = 4;
        m_finger = &m_line.AddFingerReader(finger);
        std::string error;
        m_lineArgs = ToolTest::ServeLine(m_line, GetParam(), m_server, error);
        ASSERT_TRUE(m_server) << error;
    }
    void TearDown() override {
        // The server pointer is null when SetUp stopped early, for example because the pty or the
        // socket could not be opened.
        if (m_server) m_server->Stop();
    }

    // The order is line options, then family and address, then the test's own words. Options a
    // test passes first, such as --json, therefore still stand before the command name.
    std::vector<std::string> Args(const std::vector<std::string>& extra) const {
        std::vector<std::string> all = m_lineArgs;
        all.insert(all.end(), {"--family", "merlin", "--addr", "3"});
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
    Result Tool(const std::vector<std::string>& extra) { return ToolTest::Run(kTool, Args(extra)); }
    // A file of the scratch directory, readable by its owner only.
    std::string File(const std::string& name, const std::string& content) {
        const std::string path = (m_dir / name).string();
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its mode is changed and the tool reads it. Opening it truncates, so a
        // name used twice holds just the latest content.
        std::ofstream(path, std::ios::binary) << content;
        ::chmod(path.c_str(), 0600);
        return path;
    }

    rdrtest::ScratchDir m_dir{"rdrcards"};
    SimLine m_line;
    // Borrowed from m_line, which owns the reader; valid as long as the fixture's line lives.
    SimFingerReader* m_finger = nullptr;
    // Declared after m_line so that it is destroyed first: the server refers to the line it
    // serves.
    std::unique_ptr<SimServer> m_server;
    std::vector<std::string> m_lineArgs;
};

// The suffix googletest appends to each test's name; it must be unique per transport and made of
// characters allowed in test names.
std::string Name(const ::testing::TestParamInfo<ToolTest::Transport>& info) {
    return ToolTest::TransportName(info.param);
}

TEST_P(RdrctlCardsTest, CardFormatsFromAFileDeletedAndCleared) {
    const std::string one = File("one.json", R"({"number": 300, "name": "ABC", "flags": 0, "bits": 26})");
    // The helper runs the command once for text and once with --json. Storing the same format
    // twice is harmless, since the second put replaces number 300: the number list further down
    // holds it once.
    const Json j = ToolTest::ExpectTextAndJson([&](auto a) { return Tool(a); }, {"cards", "put", one},
                                               "card format 300 (ABC) stored", "stored");
    EXPECT_EQ(j["stored"], Json::array({300}));
    // The reader holds the 194 bytes of the format: 'W', 01 2C, the name,
    // flags 18, bits 1A, zero grid and mapping.
    std::vector<uint8_t> want{0x57, 0x01, 0x2C, 'A', 'B', 'C'};
    // One code byte, two number bytes (300 is 0x012C) and the name field padded with zeros fill
    // offsets 0 to 23. The flags byte then lands at 24 and the bit count at 25, where 0x1A is 26.
    want.resize(24, 0);
    want.push_back(0x18);
    want.push_back(0x1A);
    want.resize(194, 0);
    EXPECT_EQ(m_finger->GetCardFormat(300), want);

    const std::string list = File("list.json", R"([{"number": 1, "bits": 34, "grid": "ff 01"},
                                                   {"number": 2, "bits": 37, "mapping": "0A0B"}])");
    ASSERT_EQ(Tool({"cards", "put", list}).exitCode, 0);
    EXPECT_EQ(m_finger->GetCardFormatNumbers(), (std::vector<uint16_t>{1, 2, 300}));
    // The grid starts at offset 26, so its first byte 0xFF is there. The mapping starts at 110,
    // after 84 grid bytes, which puts the second byte of "0A0B" at 111. Another 84 bytes end the
    // record at 194.
    EXPECT_EQ(m_finger->GetCardFormat(1)->at(26), 0xFF);
    EXPECT_EQ(m_finger->GetCardFormat(2)->at(111), 0x0B);

    // A delete cannot run twice: the text form deletes 300, the JSON form 2.
    const Result text = Tool({"cards", "delete", "300"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    EXPECT_NE(text.out.find("card format 300 deleted"), std::string::npos) << text.out;
    const Result json = Tool({"--json", "cards", "delete", "2"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    EXPECT_EQ(Json::parse(json.out)["deleted"], 2);
    EXPECT_EQ(m_finger->GetCardFormatNumbers(), (std::vector<uint16_t>{1}));
    // Deleting it again is the reader's refusal, named.
    const Result again = Tool({"cards", "delete", "300"});
    // Status 1 means the command reached the reader and failed there; the tool's own refusals in
    // the next test end with 2.
    EXPECT_EQ(again.exitCode, 1);
    EXPECT_NE(again.err.find("ML_NAK_CardFormatDeleteFailed"), std::string::npos) << again.err;

    ToolTest::ExpectTextAndJson([&](auto a) { return Tool(a); }, {"cards", "clear"}, "card formats cleared",
                                "cleared");
    EXPECT_TRUE(m_finger->GetCardFormatNumbers().empty());
}

TEST_P(RdrctlCardsTest, RefusedFormatFilesSendNothing) {
    struct Case {
        std::string json;
        const char* field;
    };
    // Each entry breaks one rule: number missing, 70000 beyond 16 bits, name too long, "g" not a
    // hex digit, 170 digits making 85 bytes for an 84-byte mapping, an unknown field, and 300
    // beyond a byte. In a list the field is named with its zero-based index, so the second entry
    // reports [1].bits.
    const Case cases[] = {
        {R"({"name": "no number"})", "number"},
        {R"({"number": 70000})", "number"},
        {R"({"number": 1, "name": "a name of more than twenty"})", "name"},
        {R"({"number": 1, "grid": "0g"})", "grid"},
        {R"({"number": 1, "mapping": ")" + std::string(170, '0') + R"("})", "mapping"},
        {R"({"number": 1, "colour": "red"})", "colour"},
        {R"([{"number": 1}, {"number": 2, "bits": 300}])", "[1].bits"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const Result r = Tool({"cards", "put", File("bad.json", c.json)});
        EXPECT_EQ(r.exitCode, 2);
        // The quotes are part of the search, so a message that merely contains the word "number"
        // or "name" does not pass.
        EXPECT_NE(r.err.find(std::string("\"") + c.field + "\""), std::string::npos) << r.err;
    }
    // Checked once after all cases. In the list case the first entry is valid, so a zero count
    // also proves that the whole file is checked before its first format is sent.
    EXPECT_EQ(m_finger->GetCommandCount(KYR_ML_CMD_PUT_CARD_FMT), 0u);
}

TEST_P(RdrctlCardsTest, KeysFromAFileOrStandardInputNeverShown) {
    const std::string icHex = "5AC396E17B2D48F0";
    const Json j = ToolTest::ExpectTextAndJson(
        [&](auto a) { return Tool(a); },
        {"keys", "put", "iclass", "--designator", "2", "--key-file", File("ic.key", icHex + "\n")},
        "iclass key 2 loaded", "loaded");
    // What the reader stored is the designator 2 followed by the eight key bytes. The newline at
    // the end of the key file must not count as part of the key.
    EXPECT_TRUE(m_finger->HasKey(SimKeyKind::IClass, std::vector<uint8_t>{2, 0x5A, 0xC3, 0x96, 0xE1, 0x7B,
                                                                          0x2D, 0x48, 0xF0}));
    EXPECT_EQ(j.dump().find("5A"), std::string::npos) << j.dump();

    // From standard input, with blanks between the bytes.
    const std::string dfText = "c7 da fd e0 83 9e b9 a4 4b 56 71 6c 0f 12 35 28";
    // The "-" makes the tool read the key from standard input, which RunWithInput takes from the
    // named file.
    const Result df = ToolTest::RunWithInput(
        kTool, Args({"keys", "put", "desfire", "--level", "2", "--key-file", "-"}), File("df.key", dfText));
    ASSERT_EQ(df.exitCode, 0) << df.err;
    std::vector<uint8_t> dfSent{1, 2, 0xC7, 0xDA, 0xFD, 0xE0, 0x83, 0x9E, 0xB9, 0xA4,
                                0x4B, 0x56, 0x71, 0x6C, 0x0F, 0x12, 0x35, 0x28};
    EXPECT_TRUE(m_finger->HasKey(SimKeyKind::DESFire, dfSent));

    const Result mf = Tool({"--json", "keys", "put", "mifare", "--type", "issuer", "--key-file",
                            File("mf.key", "9E6BD437A25F")});
    ASSERT_EQ(mf.exitCode, 0) << mf.err;
    EXPECT_TRUE(m_finger->HasKey(SimKeyKind::Mifare, std::vector<uint8_t>{1, 4, 0x9E, 0x6B, 0xD4, 0x37, 0xA2, 0x5F}));
    // Both output streams of both runs are searched, in the spelling of the key file and, for the
    // MIFARE key, in lower case too, as a tool that reprints the bytes may change the case.
    for (const Result* r : {&df, &mf}) {
        for (const std::string& s : {r->out, r->err}) {
            EXPECT_EQ(s.find("c7 da"), std::string::npos) << s;
            EXPECT_EQ(s.find("9E6B"), std::string::npos) << s;
            EXPECT_EQ(s.find("9e6b"), std::string::npos) << s;
        }
    }
}

TEST_P(RdrctlCardsTest, RefusedKeysAndCountsNameTheOptionAndSendNothing) {
    // A well-formed eight-byte key. The designator case below can therefore fail for its
    // designator alone, while the same file is too short for a DESFire key of sixteen bytes.
    const std::string ic = File("ic.key", "0011223344556677");
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // The numeric cases sit next to the accepted limits: 501 cards and 61 days are refused here,
    // 500 and 60 are accepted in the next test. The long key has 18 digits, nine bytes, one more
    // than an iCLASS key takes.
    const Case cases[] = {
        // The field checks, run before anything is sent.
        {{"keys", "put", "iclass", "--designator", "3", "--key-file", ic}, "--designator"},
        {{"keys", "put", "mifare", "--designator", "0", "--key-file", File("mf.key", "001122334455")},
         "--designator"},
        {{"smartcard", "auto-updates", "--enable", "2"}, "--enable"},
        {{"smartcard", "auto-updates", "--cards", "501"}, "--cards"},
        {{"smartcard", "auto-updates", "--days", "61"}, "--days"},
        // A key of another size is never padded or cut.
        {{"keys", "put", "desfire", "--key-file", ic}, "exactly 16"},
        {{"keys", "put", "iclass", "--key-file", File("long.key", "001122334455667788")}, "exactly 8"},
        {{"keys", "put", "iclass", "--key-file", File("bad.key", "00112233445566zz")}, "hexadecimal"},
        {{"keys", "put", "iclass", "--key-file", (m_dir / "missing.key").string()}, "cannot read"},
        // No key on the command line: the option must name a file.
        {{"keys", "put", "iclass"}, "--key-file"},
        {{"mad", "put", File("short.mad", "00 01 02")}, "exactly 97"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        const Result r = Tool(c.args);
        EXPECT_EQ(r.exitCode, 2) << r.out;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The key files of these cases all begin with 0011, so this catches an error message that
        // quotes the key it refuses.
        EXPECT_EQ(r.err.find("0011"), std::string::npos) << r.err;
    }
    // The total covers every kind of command, so not even a status request may go out before the
    // arguments have been checked.
    EXPECT_EQ(m_finger->GetTotalCommandCount(), 0u);
}

TEST_P(RdrctlCardsTest, AutoUpdatesAndTheDirectory) {
    ToolTest::ExpectTextAndJson([&](auto a) { return Tool(a); },
                                {"smartcard", "auto-updates", "--cards", "500", "--days", "60"},
                                "smart-card auto updates on, 500 cards, 60 days", "cards");
    // The first byte is the enable flag, on by default as the command does not give it. The counts
    // follow high byte first: 500 is 0x01F4 and 60 is 0x003C.
    EXPECT_EQ(m_finger->GetAutoUpdates(), (std::array<uint8_t, 5>{0x01, 0x01, 0xF4, 0x00, 0x3C}));

    ToolTest::ExpectTextAndJson([&](auto a) { return Tool(a); }, {"mad", "scan", "--timeout", "300"},
                                "MIFARE directory scanned", "scanned");
    EXPECT_EQ(m_finger->GetLastMadScanTimeout(), 300);

    std::string sector;
    // Byte i is written as the hex digit of i % 16 followed by 7: "07 17 27" up to "f7", then "07"
    // again. Neighbouring bytes differ, so a shifted or swapped byte would show.
    for (int i = 0; i < 97; ++i) sector += (i ? " " : "") + std::string(1, "0123456789abcdef"[i % 16]) + "7";
    ToolTest::ExpectTextAndJson([&](auto a) { return Tool(a); }, {"mad", "put", File("sector.mad", sector)},
                                "MIFARE directory written", "written");
    std::vector<uint8_t> bytes;
    // The same pattern as numbers: the shift binds tighter than the OR, so i = 10 gives 0xA0 | 7 =
    // 0xA7.
    for (int i = 0; i < 97; ++i) bytes.push_back(static_cast<uint8_t>((i % 16) << 4 | 7));
    EXPECT_EQ(m_finger->GetMad(), bytes);
    const Json got = ToolTest::ExpectTextAndJson([&](auto a) { return Tool(a); }, {"mad", "get"},
                                                 "MIFARE directory (97 bytes)", "mad");
    std::string compact;
    // The tool accepts blanks between bytes on input but prints the directory as one run of
    // lower-case digits, so the blanks are dropped before comparing.
    for (char ch : sector) if (ch != ' ') compact += ch;
    EXPECT_EQ(got["mad"], compact);
}

TEST_P(RdrctlCardsTest, HandReadersAreRefused) {
    // Without --family merlin these commands are a usage error.
    std::vector<std::string> args = m_lineArgs;
    // Built from m_lineArgs and not with Args(), which would add the family this test needs to
    // leave out.
    args.insert(args.end(), {"cards", "clear"});
    const Result r = ToolTest::Run(kTool, args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.err.find("finger readers only"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(Transports, RdrctlCardsTest,
                         ::testing::Values(ToolTest::Transport::Pty, ToolTest::Transport::Tcp), Name);

}  // namespace
