// rdrctl: card formats, smart-card keys, the auto-update setting and the
// MIFARE application directory of finger readers (--family merlin).
//
// Keys never come from the command line, where other users of the machine
// can read them in the process list: they are read from a file or standard
// input, held in fixed buffers that are wiped after use, and no output,
// error text or JSON carries them.
//
// Values are checked with the codecs' Verify() before anything is sent: the
// library's encoders send what they are given, so the tool is where an
// out-of-range designator or count is refused, with the option named.
#include <CLI/CLI.hpp>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

#include "rdraccess/digits.h"
#include "tools/rdrctl/host.h"
#include "rdraccess/text_field.h"
#include "json_cards.h"
#include "rdraccess/finger_card_format.h"
#include "rdraccess/finger_keys.h"
#include "rdraccess/finger_reader.h"
#include "rdraccess/raw_data.h"
#include "rdraccess/validators.h"
#include "tools/rdrctl/commands/groups.h"
#include "tools/rdrctl/commands/reader_support.h"
#include "tools/rdrctl/registry.h"
#include "tools/rdrctl/commands/inputs.h"

namespace Tarnwick::RdrAccess::Tool {
namespace {

// Carries out the card-format, key, auto-update and MIFARE directory commands for finger readers.
// The Register functions at the end bind command-line options to a CardArgs and attach an action
// to each command. An action first converts and checks its input, then opens the reader through
// WithFingerReader, sends the command and prints the result as text or JSON. That order must stay:
// the refusals say that nothing was sent, which holds only while the checks come before the reader
// is opened. Keys and directory sectors both come in through HexFile.
enum class KeyKind { IClass, DESFire, Mifare };

// Option values of the four groups.
struct CardArgs {
    std::string file;
    // The numbers are held as 32 bits and cast down to the reader's 8-bit or 16-bit fields in the
    // actions. The casts lose nothing because the CLI::Range checks at registration already bound
    // the values, for example 0 to 65535 here.
    uint32_t number = 0;
    KeyKind kind = KeyKind::IClass;
    std::string keyFile;
    // These defaults are repeated in the help texts of the Register functions, so change both
    // together.
    uint32_t designator = 1;
    uint32_t level = 1;
    KYR_ML_MIFARE_KEY_TYPE keyType = MIFARE_READ_KEY_A;
    uint32_t enable = 1;
    uint32_t cards = 0;
    uint32_t days = 0;
    uint32_t timeout = 0;
};

// Gives the same words that `keys put` accepts as KIND, so messages and JSON name a key as the
// user typed it.
const char* KindName(KeyKind k) {
    switch (k) {
        case KeyKind::IClass: return "iclass";
        case KeyKind::DESFire: return "desfire";
        case KeyKind::Mifare: return "mifare";
    }
    return "?";
}

// The option a refused value came from, with the value given and the
// values allowed ("--designator 3 (1 or 2)").
std::string OptionOf(KYR_DATA_ERROR e, const CardArgs& o) {
    const auto given = [&](const char* option, uint32_t value) {
        return std::string(option) + " " + std::to_string(value) + " (" + AllowedValues(e) + ")";
    };
    switch (e) {
        // The three codes share one option because KIND, not the option, decides which codec does
        // the check.
        case KYR_DATA_ERROR_ML_ICLASS_KEY_DESIGNATOR:
        case KYR_DATA_ERROR_ML_DESFIRE_KEY_DESIGNATOR:
        case KYR_DATA_ERROR_ML_MIFARE_KEY_DESIGNATOR: return given("--designator", o.designator);
        case KYR_DATA_ERROR_ML_SMARTCARD_AUTO_UPDATE_ENABLE: return given("--enable", o.enable);
        case KYR_DATA_ERROR_ML_SMARTCARD_CARD_COUNT: return given("--cards", o.cards);
        case KYR_DATA_ERROR_ML_SMARTCARD_DAY_COUNT: return given("--days", o.days);
        // A check with no case above, such as one on a field that no option sets, gets this
        // general wording; the caller adds the check's name and number, which tell it apart.
        default: return "a field";
    }
}

// Runs a codec's checks; a refusal becomes a usage error naming the option,
// before the line is opened.
template <class Codec>
void VerifyBeforeSending(const std::string& what, const CardArgs& o, const Codec& codec) {
    try {
        // Verify reports a refusal by throwing, so a normal return means that the values passed.
        codec.Verify();
    } catch (const CKyrDataErrorException& e) {
        throw UsageError(what + ": " + OptionOf(e.GetDataError(), o) + " refused by the field check " +
                         KyrDataErrorName(e.GetDataError()) + " (" + std::to_string(e.GetDataError()) +
                         "); nothing was sent");
    }
}

// Bytes of a key or sector read from a file (or standard input for "-") as
// hexadecimal text, two digits per byte, blanks and line ends between them
// allowed. The text and the bytes live in fixed buffers wiped when it ends;
// errors never quote the content.
class HexFile {
public:
    // 128 bytes take 256 digits, which leaves 768 characters for blanks and line ends.
    static constexpr size_t kMaxText = 1024;
    static constexpr size_t kMaxBytes = 128;

    HexFile(const std::string& what, const std::string& path) {
        FILE* f = OpenInputFile(path, what);
        // Only a warning: the file is still read. Standard input has no file permissions worth
        // checking here, so it is left out.
        if (f != stdin && Host::ReadableByOthers(f)) {
            std::fprintf(stderr, "rdrctl: warning: %s can be read by other users of this machine\n",
                         path.c_str());
        }
        const size_t n = std::fread(m_text.data(), 1, m_text.size(), f);
        // A full buffer alone does not prove that the file is too long. One more character is
        // tried, so a file of exactly 1024 characters is accepted and one of 1025 is refused.
        const bool more = n == m_text.size() && std::fgetc(f) != EOF;
        // Asked after both reads, so that an error in either is seen, and before fclose, after
        // which the stream may no longer be used.
        const bool failed = std::ferror(f) != 0;
        if (f != stdin) std::fclose(f);
        // The read error is tested before the length, since a failed read says nothing about how
        // long the file is.
        if (failed) throw UsageError(what + ": cannot read " + path);
        if (more) throw UsageError(what + ": " + path + " holds more than hexadecimal text of " +
                                   std::to_string(kMaxBytes) + " bytes");
        // Holds the first digit of a byte until the second arrives; -1 means that the next digit
        // starts a new byte.
        int hi = -1;
        for (size_t i = 0; i < n; ++i) {
            const char c = static_cast<char>(m_text[i]);
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                // A blank between the two digits of a byte ends the loop with hi still set, and
                // the test after the loop refuses the file: "4 1" is an error, while "41 42" gives
                // two bytes.
                if (hi >= 0) break;
                continue;
            }
            const int v = KyrNibbleOf(c);
            // The room is tested at the first digit of a byte, so a 129th byte is refused before
            // anything is stored past the end of m_bytes.
            if (v < 0 || (hi < 0 && m_size == m_bytes.size())) {
                throw UsageError(what + ": " + path + " must hold hexadecimal digits, two per byte");
            }
            if (hi < 0) {
                hi = v;
            } else {
                // The first digit is the high half: "4f" gives 4 << 4 | 15 = 79.
                m_bytes[m_size++] = static_cast<uint8_t>(hi << 4 | v);
                hi = -1;
            }
        }
        // Also catches text that ends in the middle of a byte, such as "41 4".
        if (hi >= 0) throw UsageError(what + ": " + path + " must hold hexadecimal digits, two per byte");
    }
    ~HexFile() {
        // Both buffers are wiped because the digits reveal a key just as its decoded bytes do.
        KyrWipe(m_text);
        KyrWipe(m_bytes);
    }
    // Not copyable, since a copy would be a second place holding the digits and the bytes.
    HexFile(const HexFile&) = delete;
    HexFile& operator=(const HexFile&) = delete;

    // The span points into this object and must not be used after it is gone. A file with no
    // digits gives an empty span, which is left to the caller to refuse.
    std::span<const uint8_t> Bytes() const noexcept { return {m_bytes.data(), m_size}; }

private:
    std::array<uint8_t, kMaxText> m_text{};
    std::array<uint8_t, kMaxBytes> m_bytes{};
    size_t m_size = 0;
};

// ---- card formats

int CardsPut(Context& ctx, const CardArgs& o) {
    // The whole file is converted before the reader is opened, so an error in the last record
    // keeps the first from being stored.
    const Json j = LoadJsonFile(o.file);
    std::vector<KYR_ML_WIEGAND_FORMAT> formats;
    ConvertFile(o.file, j, [&](const Json& all) {
        const bool many = all.is_array();
        // A lone object is treated as a list of one. An empty list is no error here: nothing is
        // sent, and the output reports an empty list of stored formats.
        const size_t count = many ? all.size() : 1;
        formats.resize(count);
        for (size_t i = 0; i < count; ++i) {
            try {
                CardFormatFromJson(many ? all[i] : all, formats[i]);
            } catch (const JsonFieldError& e) {
                if (!many) throw;
                // Puts the zero-based position before the field, so an error in the third record's
                // field NAME is reported at [2].NAME. A lone object has no position, so its error
                // is passed on unchanged.
                throw JsonFieldError("[" + std::to_string(i) + "]." + e.Field(), e.Reason());
            }
        }
    });
    // Installed before the reader is opened, so that a signal during the sending can be handled by
    // the steps below.
    InstallInterruptHandlers();
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        Json done = Json::array();
        std::string text;
        for (KYR_ML_WIEGAND_FORMAT& f : formats) {
            KYR_ML_STATUS s;
            // One step per format, so that an interrupt can be reported with the exact count of
            // formats stored so far.
            InterruptibleStep(
                "cards put",
                [&] {
                    // `done` does not yet hold the current format, so with three formats and an
                    // interrupt at the second this reads "1 of 3", and f is the first one not
                    // stored.
                    return std::to_string(done.size()) + " of " + std::to_string(formats.size()) +
                           " card format(s) stored; from format " + std::to_string(f.formatNum) + " on not stored";
                },
                [&] { ExpectFinger("cards put " + std::to_string(f.formatNum), r, r.CmdPutCardFormat(f, &s)); });
            // Added only after the step has returned; the progress text above relies on this.
            done.push_back(f.formatNum);
            text += FingerWho(r) + ": card format " + std::to_string(f.formatNum) + " (" + f.pFormatName.Get() +
                    ") stored\n";
        }
        // Printed once after the loop, so the JSON form is a single object however many formats
        // were stored.
        Print(ctx, Json{{"address", r.GetAddress()}, {"stored", done}}, text);
    });
}

// The cast is exact because the NUM option accepts only 0 to 65535.
int CardsDelete(Context& ctx, const CardArgs& o) {
    const uint16_t n = static_cast<uint16_t>(o.number);
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        KYR_ML_STATUS s;
        ExpectFinger("cards delete", r, r.CmdDeleteCardFormat(n, &s));
        Print(ctx, Json{{"address", r.GetAddress()}, {"deleted", n}},
              FingerWho(r) + ": card format " + std::to_string(n) + " deleted\n");
    });
}

// The unused argument gives this action the same signature as the others, which FingerOnly is
// handed in the same way.
int CardsClear(Context& ctx, const CardArgs&) {
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        KYR_ML_STATUS s;
        ExpectFinger("cards clear", r, r.CmdClearCardFormatDB(&s));
        Print(ctx, Json{{"address", r.GetAddress()}, {"cleared", true}}, FingerWho(r) + ": card formats cleared\n");
    });
}

// ---- keys

// Fills the key value from the key file; exactly the key's size is taken.
template <class Value>
void LoadKey(const std::string& what, const CardArgs& o, Value& value) {
    // Lives only for this call, so the file's text and bytes are wiped before the key is checked
    // or the reader opened.
    const HexFile file(what, o.keyFile);
    // SetValue refuses a wrong length; nothing is padded or cut. A 7-byte file for an iclass key
    // of 8 bytes ends here, and the message gives the two sizes but not the content.
    if (!value.SetValue(file.Bytes())) {
        throw UsageError(what + ": the key file holds " + std::to_string(file.Bytes().size()) +
                         " bytes; the " + KindName(o.kind) + " key takes exactly " + std::to_string(Value::kSize) +
                         " (nothing was sent)");
    }
}

// Loads the key, checks it and sends it.
template <class Key, class Codec>
int PutKey(Context& ctx, const CardArgs& o, Key& key, int32_t (CKyrFingerCommands::*command)(Key&, KYR_ML_STATUS*)) {
    // Shared by the three kinds of key. Codec appears in no parameter, so it cannot be deduced and
    // KeysPut has to name the template arguments.
    const std::string what = std::string("keys put ") + KindName(o.kind);
    LoadKey(what, o, key.pKeyValue);
    // The designator is checked here, after the key has been loaded, so a bad key file is reported
    // before a bad designator.
    VerifyBeforeSending(what, o, Codec(&key));
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        KYR_ML_STATUS s;
        // Calls the command chosen by KeysPut through a member pointer; the output below shows the
        // kind and the designator, not the key value.
        ExpectFinger(what, r, (r.*command)(key, &s));
        Print(ctx,
              Json{{"address", r.GetAddress()}, {"key", KindName(o.kind)}, {"designator", key.keyDesignator},
                   {"loaded", true}},
              FingerWho(r) + ": " + KindName(o.kind) + " key " + std::to_string(key.keyDesignator) + " loaded\n");
    });
}

int KeysPut(Context& ctx, const CardArgs& o) {
    const CardArgs& a = o;
    // The parser has limited the value to 0 to 255, so the cast keeps it. A 3 gets this far and is
    // left to the codec's check in PutKey.
    const auto designator = static_cast<uint8_t>(a.designator);
    switch (a.kind) {
        case KeyKind::IClass: {
            KYR_ML_ICLASS_KEY k;
            k.keyDesignator = designator;
            return PutKey<KYR_ML_ICLASS_KEY, CKyrMLiClassKey>(ctx, o, k, &CKyrFingerCommands::CmdPutIClassKey);
        }
        case KeyKind::DESFire: {
            KYR_ML_DESFIRE_KEY k;
            k.keyDesignator = designator;
            // Only a DESFire key has a level; with the other kinds --level is accepted but has no
            // effect.
            k.keyLevel = static_cast<uint8_t>(a.level);
            return PutKey<KYR_ML_DESFIRE_KEY, CKyrMLDESFireKey>(ctx, o, k, &CKyrFingerCommands::CmdPutDESFireKey);
        }
        case KeyKind::Mifare: {
            KYR_ML_MIFARE_KEY k;
            k.keyDesignator = designator;
            // Only a MIFARE key has a type; with the other kinds --type is accepted but has no
            // effect.
            k.keyType = a.keyType;
            return PutKey<KYR_ML_MIFARE_KEY, CKyrMLMifareKey>(ctx, o, k, &CKyrFingerCommands::CmdPutMifareKey);
        }
    }
    // Not reached for the three kinds that the KIND option can give.
    return kExitUsage;
}

// ---- auto updates and the MIFARE directory

int AutoUpdates(Context& ctx, const CardArgs& o) {
    const CardArgs& a = o;
    KYR_ML_SMARTCARD_AUTO_UPDATES au;
    // With no options given, this sends enable 1 with both counts 0, so a plain `auto-updates`
    // asks for the setting to be on.
    au.enable = static_cast<uint8_t>(a.enable);
    au.cardCount = static_cast<uint16_t>(a.cards);
    au.dayCount = static_cast<uint16_t>(a.days);
    // Checked after the casts, on the very values that are sent. A card count of 501 passes the
    // parser and is refused here with --cards named.
    VerifyBeforeSending("smartcard auto-updates", o, CKyrMLSmartCardAutoUpdates(&au));
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        KYR_ML_STATUS s;
        ExpectFinger("smartcard auto-updates", r, r.CmdSetSmartCardAutoUpdates(au, &s));
        Print(ctx,
              Json{{"address", r.GetAddress()}, {"enable", au.enable}, {"cards", au.cardCount}, {"days", au.dayCount}},
              FingerWho(r) + ": smart-card auto updates " + (au.enable ? "on" : "off") + ", " +
                  std::to_string(au.cardCount) + " cards, " + std::to_string(au.dayCount) + " days\n");
    });
}

int MadScan(Context& ctx, const CardArgs& o) {
    // Passed on as given, without conversion: the unit is the reader's own.
    const auto timeout = static_cast<uint16_t>(o.timeout);
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        KYR_ML_STATUS s;
        ExpectFinger("mad scan", r, r.CmdMifareStdScanMad(timeout, &s));
        Print(ctx, Json{{"address", r.GetAddress()}, {"scanned", true}, {"timeout", timeout}},
              FingerWho(r) + ": MIFARE directory scanned\n");
    });
}

int MadGet(Context& ctx, const CardArgs&) {
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        CKyrRawData mad(CKyrRawData::KYR_ML_LEN_MIFARE_MAD_SECTOR, 0);
        ExpectFinger("mad get", r, r.CmdMifareStdGetMad(mad));
        // The size shown is taken from the bytes that came back, not from the sector constant.
        const std::vector<uint8_t> bytes = mad.GetRespDataAsByteArray();
        const std::string hex = ToHex(bytes.data(), bytes.size());
        Print(ctx, Json{{"address", r.GetAddress()}, {"mad", hex}},
              FingerWho(r) + ": MIFARE directory (" + std::to_string(bytes.size()) + " bytes): " + hex + "\n");
    });
}

int MadPut(Context& ctx, const CardArgs& o) {
    CKyrRawData mad(CKyrRawData::KYR_ML_LEN_MIFARE_MAD_SECTOR, CKyrRawData::KYR_ML_LEN_MIFARE_MAD_SECTOR);
    {
        // The inner block ends the life of the file's buffers before the reader is opened. A
        // sector of 97 bytes needs 194 digits and so fits HexFile's limits.
        const HexFile file("mad put", o.file);
        // The length is the only thing checked here; the content of the sector goes to the reader
        // as the file gives it.
        if (!mad.SetMadData(file.Bytes())) {
            throw UsageError("mad put: " + o.file + " holds " + std::to_string(file.Bytes().size()) +
                             " bytes; a directory sector is exactly " +
                             std::to_string(CKyrRawData::KYR_ML_LEN_MIFARE_MAD_SECTOR) + " bytes (nothing was sent)");
        }
    }
    return WithFingerReader(ctx, [&](CKyrFingerReader& r) {
        ExpectFinger("mad put", r, r.CmdMifareStdPutMad(mad));
        Print(ctx, Json{{"address", r.GetAddress()}, {"written", true}},
              FingerWho(r) + ": MIFARE directory written\n");
    });
}

}  // namespace

void RegisterCards(Registry& reg) {
    // The options belong to the registry, because the actions hold this reference and run only
    // after parsing, when this function has long returned. In a batch, each line has a registry of
    // its own and so its own values.
    CardArgs& a = reg.Options<CardArgs>();
    CLI::App* cards = reg.Group(reg.Root(), "cards", "Card formats of a finger reader (--family merlin)");
    reg.Command(*cards, "put", "Store the card format(s) of a JSON file (one object or a list)", FingerOnly(a, CardsPut))
        ->add_option("FILE", a.file, "JSON file, or - for standard input")
        ->required();
    // The range is exactly that of the 16-bit number CardsDelete sends; a wider one would let its
    // cast turn 65536 into 0.
    reg.Command(*cards, "delete", "Delete a card format", FingerOnly(a, CardsDelete))
        ->add_option("NUM", a.number, "Card-format number (0 to 65535)")
        ->required()
        ->check(CLI::Range(0, 65535));
    reg.Command(*cards, "clear", "Delete every card format", FingerOnly(a, CardsClear));
}

void RegisterKeys(Registry& reg) {
    CardArgs& a = reg.Options<CardArgs>();
    CLI::App* keys = reg.Group(reg.Root(), "keys", "Smart-card keys of a finger reader (--family merlin)");
    CLI::App* put = reg.Command(*keys, "put", "Load a key, read as hexadecimal text from --key-file", FingerOnly(a, KeysPut));
    // The transformer turns the word into a KeyKind while parsing, so a new kind needs an entry
    // here as well as cases in KindName and KeysPut.
    put->add_option("KIND", a.kind, "iclass (8 bytes), desfire (16 bytes) or mifare (6 bytes)")
        ->required()
        ->transform(CLI::CheckedTransformer(std::map<std::string, KeyKind>{
            {"iclass", KeyKind::IClass}, {"desfire", KeyKind::DESFire}, {"mifare", KeyKind::Mifare}}));
    put->add_option("--key-file", a.keyFile,
                    "File holding the key as hexadecimal text, or - for standard input (keys are never "
                    "taken from the command line)")
        ->required();
    // The designator and the counts take any byte or word here; the field
    // checks decide, so that the refusal names the check.
    put->add_option("--designator", a.designator, "Key designator, 1 or 2 (default 1)")->check(CLI::Range(0, 255));
    // OptionOf has no case for the level, so a refusal by a field check would not name this
    // option.
    put->add_option("--level", a.level, "DESFire key level (default 1)")->check(CLI::Range(0, 255));
    // The default comes from CardArgs, not from this map, so read-a applies when the option is
    // left out.
    put->add_option("--type", a.keyType, "MIFARE key type: read-a, write-b, mad-write or issuer (default read-a)")
        ->transform(CLI::CheckedTransformer(std::map<std::string, KYR_ML_MIFARE_KEY_TYPE>{
            {"read-a", MIFARE_READ_KEY_A},
            {"write-b", MIFARE_WRITE_KEY_B},
            {"mad-write", MIFARE_MAD_WRITE_KEY},
            {"issuer", MIFARE_CARD_ISSUER_KEY_AB}}));
}

void RegisterSmartcard(Registry& reg) {
    CardArgs& a = reg.Options<CardArgs>();
    CLI::App* smartcard = reg.Group(reg.Root(), "smartcard", "Smart-card settings of a finger reader (--family merlin)");
    CLI::App* au = reg.Command(*smartcard, "auto-updates", "Set the smart-card auto updates", FingerOnly(a, AutoUpdates));
    au->add_option("--enable", a.enable, "1 on, 0 off (default 1)")->check(CLI::Range(0, 255));
    // The range is that of the 16-bit field, not the 0 to 500 of the help text: 70000 is stopped
    // by the parser, 501 by the field check, which can name the rule it breaks.
    au->add_option("--cards", a.cards, "Card count, 0 to 500 (default 0)")->check(CLI::Range(0, 65535));
    au->add_option("--days", a.days, "Day count, 0 to 60 (default 0)")->check(CLI::Range(0, 65535));
}

void RegisterMad(Registry& reg) {
    CardArgs& a = reg.Options<CardArgs>();
    CLI::App* mad = reg.Group(reg.Root(), "mad", "MIFARE application directory of a finger reader (--family merlin)");
    reg.Command(*mad, "scan", "Scan a card's directory", FingerOnly(a, MadScan))
        ->add_option("--timeout", a.timeout, "Time-out in the reader's units (default 0)")
        ->check(CLI::Range(0, 65535));
    reg.Command(*mad, "get", "Read the directory sector", FingerOnly(a, MadGet));
    // Uses the same `file` field as `cards put`, but the content is hexadecimal text read by
    // HexFile, not JSON.
    reg.Command(*mad, "put", "Write the directory sector from a file of hexadecimal text (97 bytes)", FingerOnly(a, MadPut))
        ->add_option("FILE", a.file, "File, or - for standard input")
        ->required();
}

}  // namespace Tarnwick::RdrAccess::Tool
