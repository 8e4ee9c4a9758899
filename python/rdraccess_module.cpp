// The Python module rdraccess._rdraccess: lines, hand readers, the records
// they exchange and the in-process simulator. The package rdraccess (the
// Python files beside this one) adds the generators on top.
//
// Every transaction runs with the interpreter lock released, so other Python
// threads go on while a command waits for its reader. The records' dict
// forms are the JSON forms of rdrctl (tools/json_records.h), so a dict
// written by one reads back in the other.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <shared_mutex>
#include <span>
#include <type_traits>
#include <string>
#include <vector>

#include "json_cards.h"
#include "json_finger.h"
#include "json_finger_users.h"
#include "json_records.h"
#include "rdraccess/capture.h"
#include "rdraccess/ext_setup.h"
#include "rdraccess/finger_card_format.h"
#include "rdraccess/finger_codes.h"
#include "rdraccess/finger_controls.h"
#include "rdraccess/finger_keys.h"
#include "rdraccess/finger_reader.h"
#include "rdraccess/finger_setup.h"
#include "rdraccess/finger_user.h"
#include "rdraccess/validators.h"
#include "rdraccess/hand_reader.h"
#include "rdraccess/line.h"
#include "rdraccess/line_scan.h"
#include "rdraccess/modem.h"
#include "rdraccess/network.h"
#include "rdraccess/sim.h"
#include "rdraccess/sim_modem.h"
#include "rdraccess/text_field.h"
#include "rdraccess/time.h"
#include "rdraccess/traffic_log.h"
#include "rdraccess/version.h"

namespace py = pybind11;
using namespace Tarnwick::RdrAccess;
using Tool::Json;

namespace {

// ---------------------------------------------------------------- console

// The library's console lines go to the logger "rdraccess" of Python's
// logging module, at level INFO. They are printed from any thread, some of
// them from a worker the interpreter's thread is waiting for: the sink
// never waits for the interpreter lock. It queues the line and asks the
// interpreter to drain the queue at its next chance (Py_AddPendingCall);
// a command drains it too when it returns.
struct ConsoleQueue {
    static constexpr size_t kMaxLines = 10000;  // beyond this, lines are counted and dropped
    std::mutex mutex;
    std::deque<std::string> lines;
    // Lines refused since the last drain because the queue was full. DrainConsole reports them as
    // one warning and starts again at 0.
    uint64_t dropped = 0;
    // True from a successful Py_AddPendingCall until the next drain; lines that arrive meanwhile
    // just join the queue. A command's own drain clears it as well, so a call registered earlier
    // may find nothing left, which DrainConsole treats as no work.
    bool pending = false;
    bool closed = false;  // the interpreter is ending: no more pending calls
};

// The queue is created on first use and not destroyed, so a thread that still prints while static
// objects are torn down finds a working mutex.
ConsoleQueue& Console() {
    static auto* queue = new ConsoleQueue;  // lives until the process ends
    return *queue;
}

// Logs what the queue holds; called with the interpreter lock held.
int DrainConsole(void*) {
    // The lines are moved out under the mutex and logged after it is released. Logging runs Python
    // code, which can let other threads in or make the library print again; with the mutex still
    // held, QueueConsole would then block, even on this very thread.
    std::deque<std::string> lines;
    uint64_t dropped = 0;
    {
        ConsoleQueue& q = Console();
        std::lock_guard lock(q.mutex);
        lines.swap(q.lines);
        dropped = q.dropped;
        q.dropped = 0;
        q.pending = false;
    }
    // Returning early spares the import and the logger lookup, as this runs after each command
    // whether or not anything was printed.
    if (lines.empty() && dropped == 0) return 0;
    try {
        py::object logger = py::module_::import("logging").attr("getLogger")("rdraccess");
        // The line is an argument of the "%s" format and not the format itself, so a line such as
        // "50% done" is logged as it stands.
        for (const std::string& line : lines) logger.attr("info")("%s", line);
        if (dropped != 0) logger.attr("warning")("%d console lines of the library were dropped", dropped);
    } catch (py::error_already_set& e) {
        // A logging handler that raises must not make a successful command fail, so its error goes
        // to the interpreter's hook for exceptions nobody can catch. The lines of this batch that
        // were not logged yet go with it.
        e.discard_as_unraisable("rdraccess console");
    }
    // A pending call that returns anything but 0 makes the interpreter raise an exception in
    // whatever code happens to be running, so this returns 0 even after a logging error.
    return 0;
}

// May run on any thread and without the interpreter lock, so it touches no Python object. Trailing
// line ends are cut because each entry becomes one log record; a text of line ends alone is not
// queued.
void QueueConsole(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    if (text.empty()) return;
    ConsoleQueue& q = Console();
    std::lock_guard lock(q.mutex);
    // Once the interpreter is ending nothing would drain the queue, so the line is left out and no
    // call is registered.
    if (q.closed) return;
    // The limit bounds the memory used while the interpreter has no chance to drain: with 10000
    // lines waiting, the next one only raises the dropped count.
    if (q.lines.size() < ConsoleQueue::kMaxLines)
        q.lines.emplace_back(text);
    else
        ++q.dropped;
    // Registration can fail when the interpreter's own list of pending calls is full. The flag
    // then stays false, the line stays queued, and the next line tries again.
    if (!q.pending && Py_AddPendingCall(&DrainConsole, nullptr) == 0) q.pending = true;
}

// At interpreter exit the console goes back to standard error.
void CloseConsole() {
    // Drains first, while the logging module can still be used. The queue is closed before the
    // sink is removed, so a thread already inside QueueConsole cannot register another call with
    // an interpreter that is shutting down.
    DrainConsole(nullptr);
    {
        ConsoleQueue& q = Console();
        std::lock_guard lock(q.mutex);
        q.closed = true;
    }
    CKyrTrafficLog::SetConsoleSink(nullptr);
}

// ---------------------------------------------------------------- errors

// Raises the package's ReaderError (or its time-out form) for an error.
// `nak` is the refused command and the reason of a finger reader's NAK.
// `text` is the failed object's ErrorText (what it concerned, the system's
// text) and `system` its SystemErrorText, "" where there is none.
[[noreturn]] void RaiseReaderError(const std::string& what, int32_t error, uint32_t code, int32_t dataError,
                                   int32_t address, const std::pair<int32_t, int32_t>* nak = nullptr,
                                   const std::string& text = "", const std::string& system = "") {
    // Callers may or may not hold the interpreter lock; acquiring it again on a thread that holds
    // it is harmless. The error number 88 gets its name here and not from KyrErrorName: Run passes
    // it for a reply that says the reader could not complete the command.
    py::gil_scoped_acquire gil;
    py::object systemText = system.empty() ? py::none() : py::object(py::str(system));
    // The exception classes are written in Python, so the choice between ReaderError and its
    // time-out form is left to make_error, and this code only hands over the facts.
    py::object make = py::module_::import("rdraccess._errors").attr("make_error");
    // The name lookups can return null for a number they do not know; that becomes None instead of
    // a string built from a null pointer.
    auto name = [](const char* n) { return n ? py::object(py::str(n)) : py::none(); };
    // The secondary code as the signed value it is (an errno, or a modem result below 0).
    py::object exc = make(what, error == 88 ? "KYR_RESP_UNABLE_TO_COMPLETE" : KyrErrorName(error), error,
                          static_cast<int32_t>(code),
                          dataError != 0 ? py::object(py::str(KyrDataErrorName(dataError))) : py::none(),
                          dataError, address, nak ? py::object(py::int_(nak->first)) : py::none(),
                          nak ? name(KyrMLCommandName(nak->first)) : py::none(),
                          nak ? py::object(py::int_(nak->second)) : py::none(),
                          nak ? name(KyrMLNakReasonName(nak->second)) : py::none(), systemText,
                          text.empty() ? py::none() : py::object(py::str(text)));
    // The object's own type is passed, so whichever class make_error chose is the one an except
    // clause matches. error_already_set then picks up this pending exception and carries it
    // through the C++ frames.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// A refused field of a dict becomes a ValueError naming the field.
template <typename F>
void FromDictChecked(F&& convert) {
    // The callers convert into a local record, so one that was half filled when a field was
    // refused disappears with the exception and does not reach Python.
    try {
        convert();
    } catch (const Tool::JsonFieldError& e) {
        throw py::value_error(e.what());
    } catch (const CKyrDataErrorException& e) {
        // The field check knows only its own number, not the name of a dict entry, so the message
        // names the check.
        throw py::value_error(std::string("refused by the field check ") + KyrDataErrorName(e.GetDataError()));
    }
}

// ---------------------------------------------------------------- JSON <-> Python

py::object ToPython(const Json& j) { return py::module_::import("json").attr("loads")(j.dump()); }

// Goes through the text of Python's json module. A value that json.dumps cannot encode, such as
// bytes, raises its TypeError here, before the record is touched.
Json FromPython(const py::handle& obj) {
    const std::string text = py::str(py::module_::import("json").attr("dumps")(obj));
    return Json::parse(text);
}

// ---------------------------------------------------------------- time

py::object ToDatetime(const KYR_TIME_DATE& t) {
    py::object datetime = py::module_::import("datetime").attr("datetime");
    try {
        // The record counts years from 2000, so 24 becomes 2024. Python's constructor does the
        // range checking: a month of 0 raises there and ends as None below. The result carries no
        // time zone.
        return datetime(2000 + t.year, t.month, t.day, t.hour, t.minute, t.second);
    } catch (py::error_already_set&) {
        return py::none();  // a clock value that is no date (an empty record)
    }
}

// Reads plain attributes, so any object with these six names will do. Microseconds and a time zone
// are ignored: 14:07:09.8 is sent as 14:07:09, in whatever zone the caller's value is meant.
KYR_TIME_DATE FromDatetime(const py::handle& dt) {
    const int year = dt.attr("year").cast<int>();
    // The range is checked before the subtraction because the field is one byte: 1999 would give
    // -1 and be stored as 255.
    if (year < 2000 || year > 2099) throw py::value_error("the reader's clock holds the years 2000 to 2099");
    KYR_TIME_DATE t;
    t.year = static_cast<uint8_t>(year - 2000);
    t.month = dt.attr("month").cast<uint8_t>();
    t.day = dt.attr("day").cast<uint8_t>();
    t.hour = dt.attr("hour").cast<uint8_t>();
    t.minute = dt.attr("minute").cast<uint8_t>();
    t.second = dt.attr("second").cast<uint8_t>();
    return t;
}

// Copies n bytes. The length is explicit, so a zero byte inside the data does not end it.
py::bytes Bytes(const uint8_t* p, size_t n) { return py::bytes(reinterpret_cast<const char*>(p), n); }

// The string serves as a byte container here; its length comes from the bytes object, so zero
// bytes are kept.
std::vector<uint8_t> FromBytes(const py::bytes& b) {
    const std::string s = b;
    return std::vector<uint8_t>(s.begin(), s.end());
}

// ---------------------------------------------------------------- records

struct Status {
    // The library's record is held by value, here and in the wrappers below, so a Python object is
    // a snapshot that a later command on the reader does not change.
    KYR_STATUS s;
};

struct ReaderInfo {
    KYR_READER_INFO i;
};

struct FingerStatus {
    KYR_ML_STATUS s;
};

struct FingerReaderInfo {
    KYR_ML_READER_INFO i;
};

// withTemplates travels with the record. NextUser, GetUser, the constructor and from_dict set it,
// and PutUser turns it into the last argument of the command, 0 with templates and 1 for a header
// only.
struct FingerUser {
    KYR_ML_USER u;
    bool withTemplates = true;  // false: a header only (put keeps the reader's templates)
};

struct FingerSetup {
    KYR_ML_SETUP s;
};

KYR_ML_ID FingerIdFromText(const std::string& text) {
    KYR_ML_ID id;
    // The length is tested before SetID is tried, so an empty text or one over the identifier's
    // maximum is refused with the same message as one that SetID rejects.
    if (text.empty() || text.size() > static_cast<size_t>(KYR_ML_ID::KYR_ML_LEN_ID_MAX) || !id.SetID(text)) {
        throw py::value_error("a finger user identifier is 1 to 25 digits and letters, not '" + text + "'");
    }
    try {
        // A text that SetID accepts can still fail the library's field check. Running that check
        // here gives a ValueError that quotes the identifier before a command is started.
        VerifyMLID(id.pStr);
    } catch (const CKyrDataErrorException& e) {
        throw py::value_error("'" + text + "' is refused as a finger user identifier (" +
                              std::string(KyrDataErrorName(e.GetDataError())) + ")");
    }
    return id;
}

struct DatalogEvent {
    KYR_DATALOG d;
};

struct Setup {
    KYR_SETUP_DATA s;
};

// Holds the extended record for both families, which contains the basic one as its base.
// `extended` says whether the additional fields count: it selects the dict form and, for a
// reader's own reads, the command used.
struct User {
    KYR_EXT_USER_RECORD u;
    bool extended = false;
};

struct ExtSetup {
    KYR_EXT_SETUP_DATA s;
};

struct TimeZones {
    KYR_TIME_ZONE_TABLE t;
};

struct BellSchedule {
    KYR_BELL_SCHEDULE_TABLE t;
};

struct CardFormat {
    KYR_ML_WIEGAND_FORMAT f;
};

// The card format's dict: the form rdrctl's `cards put` reads, the grid and
// the mapping in full (their zero padding is part of the layout).
Json CardFormatToJson(const KYR_ML_WIEGAND_FORMAT& f) {
    // Also decides equality: __eq__ compares two of these dicts, so a field added to the record
    // but not here would leave formats that differ only in it equal.
    return Json{{"number", f.formatNum},
                {"name", Tool::Utf8Text(f.pFormatName.Get())},
                {"flags", f.flags},
                {"bits", f.bitCount},
                {"grid", Tool::ToHex(f.grid.data(), f.grid.size())},
                {"mapping", Tool::ToHex(f.mapping.data(), f.mapping.size())}};
}

// A reader a scan found, and what it said about itself.
struct ScannedReader {
    // `found` comes from the poll and is filled for each reader that answered. `info` comes from a
    // second question and may hold neither a finger nor a hand record.
    FoundReader found;
    FoundReaderInfo info;

    // The form of rdrctl's `scan --json`: null where the reader did not
    // answer the question.
    Json ToJson() const {
        // The three details start as null and are replaced only below, so the dict has the same
        // keys whether or not the reader described itself.
        Json j{{"address", found.address},
               {"family", found.finger ? "finger" : "hand"},
               {"model", nullptr},
               {"serialNumber", nullptr},
               {"firmware", nullptr},
               {"check", LineScanCheckName(found.fcs)}};
        // The details come from the same dict forms as the readers' info() results, so a model
        // reads the same in both places. A finger reader's flashVersion and a hand reader's
        // firmwareVersion both land under "firmware".
        if (info.finger) {
            const Json i = Tool::MLReaderInfoToJson(*info.finger);
            j["model"] = i["model"];
            j["serialNumber"] = i["serialNumber"];
            j["firmware"] = i["flashVersion"];
        } else if (info.hand) {
            const Json i = Tool::ReaderInfoToJson(*info.hand);
            j["model"] = i["model"];
            j["serialNumber"] = i["serialNumber"];
            j["firmware"] = i["firmwareVersion"];
        }
        return j;
    }
};

// ---------------------------------------------------------------- keys

// The smart-card keys a finger reader loads, by the names rdrctl gives them.
enum class KeyKind { IClass, DESFire, Mifare };

// The names are matched exactly, in lower case; "IClass" is refused.
KeyKind ParseKeyKind(const std::string& kind) {
    if (kind == "iclass") return KeyKind::IClass;
    if (kind == "desfire") return KeyKind::DESFire;
    if (kind == "mifare") return KeyKind::Mifare;
    throw py::value_error("a key kind is iclass (8 bytes), desfire (16 bytes) or mifare (6 bytes)");
}

// A linear search over four names. The error text lists the accepted names, so an entry added to
// the table has to be added there too.
KYR_ML_MIFARE_KEY_TYPE ParseMifareKeyType(const std::string& type) {
    static const std::pair<const char*, KYR_ML_MIFARE_KEY_TYPE> kTypes[] = {
        {"read-a", MIFARE_READ_KEY_A}, {"write-b", MIFARE_WRITE_KEY_B},
        {"mad-write", MIFARE_MAD_WRITE_KEY}, {"issuer", MIFARE_CARD_ISSUER_KEY_AB}};
    for (const auto& [name, value] : kTypes) {
        if (type == name) return value;
    }
    throw py::value_error("a MIFARE key type is read-a, write-b, mad-write or issuer");
}

// Takes an int so that the range can be tested before narrowing: 256 would otherwise become 0 and
// select another key or level without notice.
uint8_t KeyByte(const char* what, int value) {
    if (value < 0 || value > 255) throw py::value_error(std::string(what) + " is 0 to 255");
    return static_cast<uint8_t>(value);
}

// Copies a key from a bytes-like object (bytes, bytearray, memoryview) into
// `value`, a fixed buffer that wipes itself when it ends; the interpreter
// lock is held, so the object cannot change under the copy, and the buffer
// is released before anything is sent, so the caller may wipe a bytearray
// at once. A str is refused: a key never lives in an immutable text the
// binding cannot wipe. No error names a byte of the key.
template <class Value>
void TakeKey(const py::handle& key, const char* kind, Value& value) {
    // A str offers no buffer and would fail below as well; testing it first lets the message say
    // that a str is the problem.
    if (PyUnicode_Check(key.ptr())) {
        throw py::type_error(std::string("a ") + kind + " key is bytes, a bytearray or a memoryview, not str");
    }
    Py_buffer view;
    // PyBUF_SIMPLE asks for one contiguous run of bytes, so a memoryview with gaps is refused
    // here. The interpreter's own error is cleared because the TypeError that follows replaces it.
    if (PyObject_GetBuffer(key.ptr(), &view, PyBUF_SIMPLE) != 0) {
        PyErr_Clear();
        throw py::type_error(std::string("a ") + kind + " key is bytes, a bytearray or a memoryview");
    }
    // The length is saved for the error message, as the view may not be used once it is released.
    const Py_ssize_t length = view.len;
    // SetValue only reports whether it took the key, and the throw waits until after the release.
    // An exception raised in between would leave the caller's bytearray locked against resizing.
    const bool taken = value.SetValue(std::span<const uint8_t>(static_cast<const uint8_t*>(view.buf),
                                                               static_cast<size_t>(view.len)));
    PyBuffer_Release(&view);
    // The message gives the expected and actual lengths, nothing taken from the contents.
    if (!taken) {
        throw py::value_error(std::string("a ") + kind + " key is exactly " + std::to_string(Value::kSize) +
                              " bytes, not " + std::to_string(length) + " (nothing was sent)");
    }
}

// Runs a codec's field checks; a refusal becomes a ValueError naming the
// check, before anything is sent.
template <class Codec>
void VerifyBeforeSending(const std::string& what, const Codec& codec) {
    // Called with the interpreter lock held and before any command, so a refused record costs no
    // traffic on the line and leaves the reader as it was.
    try {
        codec.Verify();
    } catch (const CKyrDataErrorException& e) {
        throw py::value_error(what + ": refused by the field check " + KyrDataErrorName(e.GetDataError()) + " (" +
                              std::to_string(e.GetDataError()) + "); nothing was sent");
    }
}

// One key of any kind, filled from the caller's arguments and checked.
// Every member wipes its key bytes when the record ends.
struct KeyRecord {
    // All three key members exist in each record, but only the one `kind` names is filled. Code
    // that reads a key has to switch on `kind` first.
    KeyKind kind = KeyKind::IClass;
    KYR_ML_ICLASS_KEY iclass;
    KYR_ML_DESFIRE_KEY desfire;
    KYR_ML_MIFARE_KEY mifare;

    // The kind is parsed in the initialiser list, so an unknown kind is refused before the
    // caller's key is looked at. A check that fails later ends the constructor by exception, and
    // the members built so far are destroyed, which wipes what had been copied.
    KeyRecord(const std::string& kindName, const py::handle& key, int designator, int level,
              const std::string& keyType)
        : kind(ParseKeyKind(kindName)) {
        const uint8_t d = KeyByte("designator", designator);
        const std::string what = "put " + kindName + " key";
        switch (kind) {
            // This kind has neither a level nor a key type; both arguments are ignored and not
            // checked.
            case KeyKind::IClass:
                iclass.keyDesignator = d;
                TakeKey(key, "iclass", iclass.pKeyValue);
                VerifyBeforeSending(what, CKyrMLiClassKey(&iclass));
                break;
            case KeyKind::DESFire:
                desfire.keyDesignator = d;
                // The level is read and range-checked for this kind only.
                desfire.keyLevel = KeyByte("level", level);
                TakeKey(key, "desfire", desfire.pKeyValue);
                VerifyBeforeSending(what, CKyrMLDESFireKey(&desfire));
                break;
            case KeyKind::Mifare:
                mifare.keyDesignator = d;
                // The key type is parsed for this kind only, and before the key is copied, so a
                // misspelt type is reported without the key having been taken.
                mifare.keyType = ParseMifareKeyType(keyType);
                TakeKey(key, "mifare", mifare.pKeyValue);
                VerifyBeforeSending(what, CKyrMLMifareKey(&mifare));
                break;
        }
    }
    // Without copies the key bytes stay in one record, and the end of that record is the one
    // moment they need wiping.
    KeyRecord(const KeyRecord&) = delete;
    KeyRecord& operator=(const KeyRecord&) = delete;

    uint8_t Designator() const {
        switch (kind) {
            case KeyKind::IClass: return iclass.keyDesignator;
            case KeyKind::DESFire: return desfire.keyDesignator;
            case KeyKind::Mifare: return mifare.keyDesignator;
        }
        // Reached for none of the three kinds; it gives the function a value on every path.
        return 0;
    }
};

KYR_ID IdFromText(const std::string& text) {
    KYR_ID id;
    // SetID itself refuses what is too long or not hexadecimal; only the empty text needs a test
    // of its own.
    if (text.empty() || !id.SetID(text)) {
        throw py::value_error("a user identifier is 1 to 10 hexadecimal digits, not '" + text + "'");
    }
    return id;
}

// An identifier that is not valid means that the event names nobody, which Python sees as None
// instead of an odd string.
py::object OptionalId(const KYR_ID& id) { return id.IsValid() ? py::object(py::str(id.GetID(true))) : py::none(); }

// ---------------------------------------------------------------- lines

// What a line holds: the line opened by the line library (its network and
// the readers made on it) and, for a simulated line, the simulator, which
// outlives it. Commands hold `use` shared, Close holds it exclusively, so a
// line is never closed under a running command.
struct LineState {
    // Waiting for this mutex with the interpreter lock held can deadlock: a command that holds it
    // may need the interpreter lock before it can finish. Close and BoundReader therefore release
    // the interpreter lock first.
    std::shared_mutex use;
    // Changes once, from false to true, under the exclusive hold. A command that reads it under a
    // shared hold can rely on it until that hold ends.
    bool closed = false;
    // Declared before `line` so that it is destroyed after it: an open simulated line keeps a
    // plain pointer into the simulator's state.
    std::shared_ptr<struct SimState> sim;
    std::unique_ptr<OpenedLine> line;

    // Null before the line has opened and after Close. The pointer is good only while the caller
    // holds `use`.
    CKyrNetwork* Network() { return line ? &line->Network() : nullptr; }

    // The exclusive lock is granted once the running commands have let go of theirs. A second call
    // finds `closed` set and does nothing, so an explicit close, the end of a with block and the
    // destructor can follow each other.
    void Close() {
        std::unique_lock lock(use);
        if (closed) return;
        closed = true;
        // Destroys the network and the readers made on it. Any BoundReader still held by Python
        // then has a stale m_reader, which is why each command tests `closed` first.
        line.reset();
    }
    ~LineState() { Close(); }
};

// The simulator: a line of simulated readers, served in process, on a
// pseudo-terminal or on a loopback TCP port.
struct SimState {
    // Declared first and therefore destroyed last, after the server and the modem that were given
    // access to it.
    Sim::SimLine line;
    // Guards `server` and `modem` while they are created, replaced or configured.
    std::mutex serveMutex;
    std::unique_ptr<Sim::SimServer> server;
    std::unique_ptr<Sim::SimModem> modem;  // declared last: stopped first

    // The modem is stopped explicitly before the members are destroyed, while the line its calls
    // reach is still whole.
    ~SimState() {
        if (modem) modem->Stop();
    }

    Sim::SimHandReader& Reader(int address) {
        // The range is tested before the cast to one byte: 257 would otherwise find the reader at
        // address 1.
        auto* r = address >= 0 && address <= 254 ? line.FindReader(static_cast<uint8_t>(address)) : nullptr;
        if (r == nullptr) throw py::key_error("no simulated reader at address " + std::to_string(address));
        return *r;
    }

    Sim::SimFingerReader& FingerReader(int address) {
        // Finger readers have their own lookup and their own address range, so the same number may
        // name one reader of each kind here.
        auto* r = address >= 0 && address <= 32 ? line.FindFingerReader(static_cast<uint8_t>(address)) : nullptr;
        if (r == nullptr) throw py::key_error("no simulated finger reader at address " + std::to_string(address));
        return *r;
    }
};

class Simulator {
public:
    // The finger readers are added first and the hand readers second. An error on the way ends the
    // constructor, so Python does not get a simulator with only some of its readers.
    Simulator(const std::vector<int>& addresses, const std::string& family, uint32_t lineRate,
              const std::vector<int>& fingerAddresses, const std::vector<int>& checksumAddresses)
        : m_state(std::make_shared<SimState>()) {
        // The readers at these addresses frame with the 8-bit checksum.
        const auto fcsOf = [&checksumAddresses](int a) {
            // The list applies to both kinds: an address in it makes a finger reader and a hand
            // reader at that address use the checksum. An address that has no reader is ignored.
            return std::find(checksumAddresses.begin(), checksumAddresses.end(), a) != checksumAddresses.end()
                       ? KYR_CHECKSUM
                       : KYR_CRC;
        };
        for (int a : fingerAddresses) {
            if (a < 0 || a > 32) throw py::value_error("a finger reader's address is 0 to 32");
            Sim::SimFingerReaderConfig cfg;
            cfg.address = static_cast<uint8_t>(a);
            cfg.fcs = fcsOf(a);
            // The serial number is derived from the address so that tests can tell the readers
            // apart: finger address 5 gets 200005, hand address 7 gets 100007.
            cfg.serialNumber = 200000u + static_cast<uint32_t>(a);
            try {
                m_state->line.AddFingerReader(cfg);
            } catch (const std::invalid_argument& e) {
                throw py::value_error(e.what());
            }
        }
        const KYR_FAMILY f = ParseFamily(family);
        for (int a : addresses) {
            if (a < 0 || a > 254) throw py::value_error("a reader address is 0 to 254");
            Sim::SimReaderConfig cfg;
            cfg.address = static_cast<uint8_t>(a);
            cfg.family = f;
            cfg.fcs = fcsOf(a);
            cfg.serialNumber = 100000u + static_cast<uint32_t>(a);
            try {
                m_state->line.AddReader(cfg);
            } catch (const std::invalid_argument& e) {
                throw py::value_error(e.what());
            }
        }
        m_state->line.SetLineRate(lineRate);
    }

    // Public and static because the lines use it too: a line and the simulator accept the same two
    // family names.
    static KYR_FAMILY ParseFamily(const std::string& family) {
        if (family == "kestrel") return KYR_FAMILY_KESTREL;
        if (family == "oriole") return KYR_FAMILY_ORIOLE;
        throw py::value_error("family is 'kestrel' or 'oriole'");
    }

    uint16_t ServeTcp(uint16_t port) {
        std::lock_guard lock(m_state->serveMutex);
        // Ends whatever was served before, the modem included, so one simulator has at most one
        // server at a time.
        Stop();
        std::string error;
        m_state->server = Sim::SimServer::ListenTcp(m_state->line, port, &error);
        if (!m_state->server) throw std::runtime_error("simulator: " + error);
        // The port is read back from the server because a request for port 0 lets the system
        // choose one.
        return m_state->server->Port();
    }

    std::string ServePty() {
        std::lock_guard lock(m_state->serveMutex);
        // As with TCP, the former server and modem end first, so paths handed out earlier stop
        // working.
        Stop();
        std::string error;
        m_state->server = Sim::SimServer::OpenPty(m_state->line, &error);
        if (!m_state->server) throw std::runtime_error("simulator: " + error);
        return m_state->server->SlavePath();
    }

    // A simulated dial-up modem on a pseudo-terminal whose calls reach this
    // line; returns the device a ModemLine dials out through.
    std::string ServeModem(uint32_t guardMs) {
        std::lock_guard lock(m_state->serveMutex);
        // Unlike the two methods above, this one leaves a running server alone. When a modem is
        // already open its device is returned again, and guardMs is not applied: the guard time is
        // set only when the modem is opened.
        if (!m_state->modem) {
            std::string error;
            m_state->modem = Sim::SimModem::Open(Sim::SimLineFarEnd(m_state->line), &error);
            if (!m_state->modem) throw std::runtime_error("simulator: " + error);
            m_state->modem->SetGuardTimeMs(guardMs);
        }
        return m_state->modem->DevicePath();
    }

    void SetModemOutcome(const std::string& number, const std::string& result) {
        static const std::pair<const char*, Sim::SimCallResult> kResults[] = {
            {"connect", Sim::SimCallResult::Connect}, {"busy", Sim::SimCallResult::Busy},
            {"no-answer", Sim::SimCallResult::NoAnswer}, {"no-dialtone", Sim::SimCallResult::NoDialtone},
            {"error", Sim::SimCallResult::Error}};
        std::lock_guard lock(m_state->serveMutex);
        // The outcomes are kept by the modem, so there must be one before a number's result can be
        // set.
        if (!m_state->modem) throw py::value_error("serve_modem() first");
        for (const auto& [name, value] : kResults) {
            if (result == name) {
                // Only the result is replaced; the other settings of the outcome keep their
                // defaults.
                Sim::SimModemOutcome o;
                o.result = value;
                m_state->modem->SetOutcome(number, o);
                return;
            }
        }
        throw py::value_error("an outcome is connect, busy, no-answer, no-dialtone or error");
    }

    void Stop() {
        // Other Python threads can go on while the server and the modem stop. Both pointers are
        // null afterwards, so a further call has nothing to do and a later serve call starts
        // afresh.
        py::gil_scoped_release nogil;
        if (m_state->server) m_state->server->Stop();
        m_state->server.reset();
        if (m_state->modem) m_state->modem->Stop();
        m_state->modem.reset();
    }

    void LogEvent(int address, int format, const std::string& user) {
        // With no user given, the event carries the value-initialised identifier. Otherwise the
        // text passes the same check as an identifier sent to a real reader.
        Sim::SimId raw{};
        if (!user.empty()) raw = IdFromText(user).pBCD;
        m_state->Reader(address).LogEvent(static_cast<uint8_t>(format), raw, {});
    }

    size_t UserCount(int address) { return m_state->Reader(address).GetUserCount(); }
    size_t UnreadDatalogCount(int address) { return m_state->Reader(address).GetUnreadDatalogCount(); }

    void SetPrevDatalog(int address, const std::string& mode) {
        // The mode is checked before the reader is looked up, so a wrong mode is a ValueError even
        // where the address would give a KeyError.
        if (mode != "keeps" && mode != "rewinds") throw py::value_error("the mode is keeps or rewinds");
        m_state->Reader(address).SetPrevDatalogMode(mode == "rewinds" ? Sim::SimPrevDatalog::Rewinds
                                                                      : Sim::SimPrevDatalog::Keeps);
    }

    // The fault is handed to the line with the address as given, without the lookup that Reader
    // makes.
    void InjectSilence(int address, uint32_t count) {
        Sim::SimFault f;
        f.kind = Sim::SimFaultKind::Silence;
        f.count = count;
        f.address = address;
        m_state->line.InjectFault(f);
    }

    // The finger reader refuses the request after the next `after` frames
    // with a NAK of `reason` (it does not carry the command out).
    void InjectNak(int address, uint32_t reason, uint32_t after, uint32_t count) {
        Sim::SimFault f;
        f.kind = Sim::SimFaultKind::Nak;
        f.value = reason;
        f.count = count;
        f.address = address;
        // The frames let through before the refusals begin: with after 2 and count 1, two requests
        // are answered and the third is refused.
        f.after = after;
        m_state->line.InjectFault(f);
    }

    // The card formats the finger reader stores, in number order.
    std::vector<CardFormat> CardFormats(int address) {
        Sim::SimFingerReader& r = m_state->FingerReader(address);
        std::vector<CardFormat> out;
        for (const uint16_t n : r.GetCardFormatNumbers()) {
            const auto bytes = r.GetCardFormat(n);
            // A number whose record is gone or too short for a full format is skipped instead of
            // being returned half decoded.
            if (!bytes || bytes->size() < CKyrMLWiegandFormat::kLen) continue;
            CardFormat f;
            CKyrMLWiegandFormat codec(&f.f);
            // The codec is told how many bytes there are before it decodes them; it writes
            // straight into f.f, and f is added only when it reports success.
            codec.rspLen = static_cast<uint16_t>(bytes->size());
            if (codec.FromBinary(bytes->data()) == 1) out.push_back(f);
        }
        return out;
    }

    // Whether the finger reader holds this key under its designator. The
    // key is taken as the reader's put_key takes it; the payload built
    // from it is wiped when the question is answered.
    bool HasKey(int address, const std::string& kind, const py::handle& key, int designator, int level,
                const std::string& keyType) {
        // The reader is looked up first, so with an unknown address the key is not copied at all.
        Sim::SimFingerReader& r = m_state->FingerReader(address);
        KeyRecord k(kind, key, designator, level, keyType);
        // One buffer serves all three kinds, sized by the DESFire payload. It has to stay at least
        // as long as the longest of them, since ToBinary is given a bare pointer.
        std::array<uint8_t, CKyrMLDESFireKey::kLen> payload{};
        bool held = false;
        // Each case builds the payload with the codec a real command uses and passes exactly that
        // kind's length, so the unused rest of the buffer takes no part in the comparison.
        switch (k.kind) {
            case KeyKind::IClass:
                CKyrMLiClassKey(&k.iclass).ToBinary(payload.data());
                held = r.HasKey(Sim::SimKeyKind::IClass, std::span(payload.data(), CKyrMLiClassKey::kLen));
                break;
            case KeyKind::DESFire:
                CKyrMLDESFireKey(&k.desfire).ToBinary(payload.data());
                held = r.HasKey(Sim::SimKeyKind::DESFire, std::span(payload.data(), CKyrMLDESFireKey::kLen));
                break;
            case KeyKind::Mifare:
                CKyrMLMifareKey(&k.mifare).ToBinary(payload.data());
                held = r.HasKey(Sim::SimKeyKind::Mifare, std::span(payload.data(), CKyrMLMifareKey::kLen));
                break;
        }
        KyrWipe(payload);
        return held;
    }

    // The bell schedule the hand reader holds (readers cannot report it; the
    // simulator can): per bell a word, low byte first, of the minute (bits
    // 0-5), hour (6-10) and duration (11-15), then the day mask.
    BellSchedule Bells(int address) {
        const std::vector<uint8_t> bytes = m_state->Reader(address).GetBellScheduleBytes();
        BellSchedule b;
        // Stops at the table's size or at the last whole entry of three bytes: 7 bytes give 2
        // bells and the odd byte is ignored. Entries that were not sent keep their defaults.
        for (size_t i = 0; i < b.t.bell.size() && 3 * i + 2 < bytes.size(); ++i) {
            // For example, the bytes 1E 2A make the word 0x2A1E, or 10782. Its low six bits are
            // minute 30, the next five are hour 8, and the top five are duration 5.
            const uint16_t word = static_cast<uint16_t>(bytes[3 * i] | bytes[3 * i + 1] << 8);
            auto& e = b.t.bell[i];
            e.min = static_cast<uint8_t>(word & 63u);
            e.hour = static_cast<uint8_t>(word >> 6 & 31u);
            e.dur = static_cast<uint8_t>(word >> 11);
            e.dowMask = bytes[3 * i + 2];
        }
        return b;
    }

    std::shared_ptr<SimState> State() const { return m_state; }

private:
    std::shared_ptr<SimState> m_state;
};

class HandReader;

// The kinds of line, each opened through the line library.
enum class LineKind { Tcp, Serial, Modem, Sim };

// What a failure to open a line is called: "connecting to HOST:PORT",
// "opening PORT", "opening the modem on DEVICE", "dialling NUMBER".
std::string OpeningWhat(LineKind kind, const LineDescription& d, const LineFailure& f) {
    // Chooses the words for the step that failed. For a modem the dialled number is tested first,
    // because a failed call can also carry LineError::Modem and would then be blamed on the
    // device.
    switch (kind) {
        case LineKind::Tcp: return "connecting to " + d.tcpHost + ":" + std::to_string(d.tcpPort);
        case LineKind::Serial: return "opening " + d.serial;
        case LineKind::Modem:
            if (f.field == "dial") return "dialling " + d.dial;
            if (f.error == LineError::Modem) return "opening the modem on " + d.modem;
            return "no modem answers on " + d.modem;
        case LineKind::Sim: break;
    }
    return "simulator";
}

// Raises the module's exception for a line that did not open: ReaderError
// with the channel's error, code and texts for a port, a connection or a
// modem (an empty device or host text gives the error its channel gave it),
// RuntimeError for a simulator that cannot be served, ValueError for a
// number that cannot be dialled.
[[noreturn]] void RaiseLineFailure(LineKind kind, const LineDescription& d, const LineFailure& f) {
    // The address passed below is -1 throughout, as no reader is involved yet. RaiseReaderError
    // does not return, so the cases that end with it need no break.
    const std::string what = OpeningWhat(kind, d, f);
    switch (f.error) {
        case LineError::Simulator: throw std::runtime_error("simulator: " + f.reason);
        case LineError::BadNumber: throw py::value_error("'" + d.dial + "' is not a number to dial");
        case LineError::BadHost: RaiseReaderError(what, KYR_ERROR_BAD_IP_ADDR, 0, 0, -1, nullptr, f.reason);
        case LineError::NoModem: RaiseReaderError(what, KYR_ERROR_NO_MODEMS, 0, 0, -1);
        // The error depends on the kind of line the caller asked for. A simulated line has no such
        // error and goes on to the RuntimeError at the end.
        case LineError::NoTransport:
            if (kind == LineKind::Tcp) RaiseReaderError(what, KYR_ERROR_BAD_IP_ADDR, 0, 0, -1);
            if (kind == LineKind::Serial) RaiseReaderError(what, KYR_ERROR_NOT_CONFIGURED, 0, 0, -1);
            if (kind == LineKind::Modem) RaiseReaderError(what, KYR_ERROR_NO_MODEMS, 0, 0, -1);
            break;
        case LineError::Modem:
            // A modem that failed without an error of its own did not answer as one.
            if (f.readerError == KYR_ERROR_NONE) RaiseReaderError(what, KYR_ERROR_NO_MODEMS, 0, 0, -1);
            // A modem that did report an error is treated like any other channel: its error, code
            // and texts are passed on.
            [[fallthrough]];
        case LineError::Channel:
            RaiseReaderError(what, f.readerError, static_cast<uint32_t>(f.code), 0, -1, nullptr, f.channelText,
                             f.systemText);
        default: break;
    }
    // Catches the remaining errors with their name and reason, so one that has no case above still
    // raises something readable.
    throw std::runtime_error(what + ": " + LineErrorName(f.error) + ", " + f.reason);
}

class Line {
public:
    // The state is shared with each reader made from this line. A Python reader that outlives its
    // line object therefore still finds the mutex and the `closed` flag.
    Line() : m_state(std::make_shared<LineState>()) {}
    virtual ~Line() = default;

    void Close() {
        // The interpreter lock has to be given up before waiting: a command watching for signals
        // takes it every 100 ms while it holds the line, so a close that kept it would wait for a
        // command that waits for the close.
        py::gil_scoped_release nogil;
        m_state->Close();
    }
    bool Closed() const { return m_state->closed; }

    std::shared_ptr<LineState> State() const { return m_state; }

    // Tells the network's channel to capture every frame into `path`; None stops.
    void SetCapture(const py::object& path) {
        std::shared_lock lock(m_state->use);
        // Read under the shared hold, which keeps the network from being destroyed until the
        // capture has been set.
        CKyrNetwork* network = m_state->closed ? nullptr : m_state->Network();
        if (network == nullptr || !network->GetCom()) throw py::value_error("the line is closed");
        if (path.is_none()) {
            network->GetCom()->SetCapture(nullptr);
            return;
        }
        // The new file is opened before the channel is touched, so when it cannot be opened a
        // capture already running goes on.
        std::string error;
        auto capture = CKyrCapture::Open(py::str(path), &error);
        if (!capture) throw py::value_error(error);
        network->GetCom()->SetCapture(std::move(capture));
    }

    // Polls every address of the line (defined with the readers below).
    std::vector<ScannedReader> Scan(const std::string& check, double timeout);

protected:
    // What every line is opened with: the readers' time-out, retries and
    // family; no reader made before one is asked for, and a line dropped
    // stays dropped.
    static LineDescription Describe(double timeout, uint32_t retries, const std::string& family) {
        // Shared by the constructors of the four kinds of line, so a bad time-out, retry count or
        // family is refused before any device or connection is opened.
        if (timeout <= 0 || timeout > 600) throw py::value_error("timeout is in seconds, above 0 and at most 600");
        if (retries < 1 || retries > 20) throw py::value_error("retries is 1 to 20");
        LineDescription d;
        d.family = Simulator::ParseFamily(family);
        // Adding 0.5 rounds to the nearest millisecond: 0.0296 s gives 30, where plain truncation
        // would give 29.
        d.rxTimeoutMs = static_cast<uint32_t>(timeout * 1000 + 0.5);
        d.retries = retries;
        d.openReader = false;
        d.reconnect = false;
        return d;
    }

    // Opens the line with the interpreter lock released (a connection or a
    // call may take seconds); raises when it does not open.
    void Open(LineKind kind, const LineDescription& d) {
        // OpenLine fills this without the interpreter lock; the Python exception is made from it
        // only after the block has taken the lock back.
        LineFailure failure;
        {
            py::gil_scoped_release nogil;
            // No lock on the state is needed: Open is called from the constructors, before any
            // other thread can know the line.
            m_state->line = OpenLine(d, failure);
        }
        if (!m_state->line) RaiseLineFailure(kind, d, failure);
    }

    std::shared_ptr<LineState> m_state;
};

class TcpLine : public Line {
public:
    TcpLine(const std::string& host, uint16_t port, double timeout, uint32_t retries, const std::string& family) {
        // Port 0 passes the conversion to uint16_t but cannot be connected to, so it is refused
        // here.
        if (port == 0) throw py::value_error("port is 1 to 65535");
        LineDescription d = Describe(timeout, retries, family);
        d.tcpHost = host;
        d.tcpPort = port;
        // Connecting gets at least 5 seconds even when the readers' time-out is shorter: 2.0 s
        // gives 5000 ms, 10 s gives 10000 ms. Describe has already limited the time-out, so the
        // product fits.
        d.connectTimeoutMs = std::max<uint32_t>(static_cast<uint32_t>(timeout * 1000), 5000);
        Open(LineKind::Tcp, d);
    }
};

class SerialLine : public Line {
public:
    SerialLine(const std::string& port, uint32_t baud, double timeout, uint32_t retries, const std::string& family) {
        // The device name and the speed are passed on as given; an error in either shows up when
        // the port is opened.
        LineDescription d = Describe(timeout, retries, family);
        d.serial = port;
        d.baud = baud;
        Open(LineKind::Serial, d);
    }
};

// A line behind a dial-up modem (a serial device speaking AT commands): the
// device is opened, the number dialled, and the call hung up when the line
// closes.
class ModemLine : public Line {
public:
    ModemLine(const std::string& device, const std::string& number, uint32_t baud, double callTimeout,
              double timeout, uint32_t retries, const std::string& family, double escapeGuard) {
        // The number is checked before the device is opened, so a typing mistake does not occupy
        // the modem.
        if (!CKyrComModem::LibIsDialable(number)) throw py::value_error("'" + number + "' is not a number to dial");
        if (callTimeout <= 0 || callTimeout > 600) throw py::value_error("call_timeout is in seconds, at most 600");
        LineDescription d = Describe(timeout, retries, family);
        d.modem = device;
        d.dial = number;
        d.baud = baud;
        // This time is for the call to be answered; `timeout`, checked in Describe, applies to
        // each reader's reply afterwards.
        d.callTimeoutMs = static_cast<uint32_t>(callTimeout * 1000);
        // A negative value, the default in Python, is handed on as -1 and not scaled; 0.5 s
        // becomes 500 ms.
        d.escapeGuardMs = escapeGuard >= 0 ? static_cast<int32_t>(escapeGuard * 1000) : -1;
        Open(LineKind::Modem, d);
    }
};

// A line to an in-process simulator, through a connected socket pair.
class SimLine : public Line {
public:
    SimLine(const py::object& simulator, const std::vector<int>& addresses, const std::string& family,
            double timeout, uint32_t retries, const std::vector<int>& fingerAddresses) {
        // Without a simulator the line makes its own from the address lists. With one, both lists
        // are ignored and the readers are those the simulator has, while `family` still sets how
        // this line addresses its hand readers.
        if (simulator.is_none()) {
            m_simulator = std::make_shared<Simulator>(addresses, family, 0, fingerAddresses, std::vector<int>{});
        } else {
            m_simulator = simulator.cast<std::shared_ptr<Simulator>>();
        }
        LineDescription d = Describe(timeout, retries, family);
        // The simulator's state is stored in the line's state before opening, because the
        // description below points into it. From then on it lives as long as the line does, even
        // if Python drops the Simulator.
        m_state->sim = m_simulator->State();
        d.sim = true;
        d.simLine = &m_state->sim->line;
        Open(LineKind::Sim, d);
    }
    std::shared_ptr<Simulator> GetSimulator() const { return m_simulator; }

private:
    // Kept so that the `simulator` property returns the object itself, on which a test can inject
    // faults while the line is open.
    std::shared_ptr<Simulator> m_simulator;
};

// ---------------------------------------------------------------- readers

// The interpreter's main thread, the one its signal handlers run on.
unsigned long g_mainThread = 0;

// Runs `command` (the interpreter lock released) on a thread of its own while
// the caller, the interpreter's main thread, looks for signals every 100 ms.
// When a handler raises (Ctrl-C: KeyboardInterrupt), the network's running
// transaction is cancelled, and each one the command starts after it, until
// the command ends; `stopped`, when given, is set then, for a command of
// many transactions to end early. Returns true when a handler raised: its
// exception is then pending on the caller's thread.
bool RunWatchingSignals(CKyrNetwork* network, const std::function<void()>& command,
                        std::atomic<bool>* stopped = nullptr) {
    // These locals are shared with the worker by reference. That holds because this function does
    // not leave before the join.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::exception_ptr failure;
    std::thread worker([&] {
        // An exception that left a thread's function would end the process, so it is kept and
        // thrown again on the caller's thread.
        try {
            command();
        } catch (...) {
            failure = std::current_exception();
        }
        // `done` is set under the mutex, so the waiting thread cannot test it and then miss the
        // notification.
        std::lock_guard lock(mutex);
        done = true;
        ended.notify_all();
    });
    bool raised = false;
    std::unique_lock lock(mutex);
    // Returns at once when the command ends, so a short command is not rounded up to 100 ms; only
    // a wait that runs out leads to a look at the signals.
    while (!ended.wait_for(lock, std::chrono::milliseconds(100), [&] { return done; })) {
        // The mutex is released before waiting for the interpreter lock. Otherwise another Python
        // thread that keeps the interpreter busy would also keep the worker from reporting that it
        // is done.
        lock.unlock();
        {
            py::gil_scoped_acquire gil;
            // Runs the Python handlers that are due. A result other than 0 means one of them
            // raised, and its exception stays pending on this thread for the caller to throw.
            raised = PyErr_CheckSignals() != 0;
        }
        lock.lock();
        if (raised) break;
    }
    // Set before the first cancel, so a scan whose poll is cancelled sees the flag before it turns
    // to the next address.
    if (raised && stopped != nullptr) stopped->store(true);
    while (!done) {
        lock.unlock();
        // Cancelled again every 10 ms, because a command may consist of several transactions and
        // one cancel ends only the one running at the time. The mutex is free during the call, so
        // the worker can finish meanwhile.
        if (network != nullptr) network->LibCancelCommand(0);
        lock.lock();
        ended.wait_for(lock, std::chrono::milliseconds(10), [&] { return done; });
    }
    lock.unlock();
    // The worker uses the caller's records by reference, so even after Ctrl-C the function waits
    // for it to end before those go out of scope.
    worker.join();
    // After the join nothing else touches `failure`, so it is read without the mutex.
    if (failure) std::rethrow_exception(failure);
    return raised;
}

// A reader of kind R at one address of a line, made on first use and owned
// by the line. Commands run with the interpreter lock released and hold the
// line, so that a close waits for them.
template <typename R>
class BoundReader {
public:
    BoundReader(std::shared_ptr<LineState> state, int address) : m_state(std::move(state)) {
        py::gil_scoped_release nogil;
        // The lock is exclusive because looking up a reader may add it to the line. The
        // interpreter lock is released first, as commands that hold the line can need it to
        // finish.
        std::unique_lock lock(m_state->use);
        if (m_state->closed) {
            // The line is let go before the interpreter lock is taken, so this thread does not
            // hold one while it waits for the other.
            lock.unlock();
            py::gil_scoped_acquire gil;
            throw py::value_error("the line is closed");
        }
        // The derived classes have checked the address for their kind before it gets here, so the
        // cast to one byte loses nothing.
        if constexpr (std::is_same_v<R, CKyrFingerReader>) {
            m_reader = &m_state->line->FingerReaderAt(static_cast<uint8_t>(address));
        } else {
            m_reader = &m_state->line->ReaderAt(static_cast<uint8_t>(address));
        }
        // With exceptions off, the library returns failures as results. RunRaw then copies the
        // details into an Outcome, and the Python exception is raised later, once the interpreter
        // lock is held again.
        m_reader->SetExceptions(0);
        m_address = address;
    }

    int Address() const { return m_address; }

    // What one command left: its result, the reply's response code and the
    // reader's error, copied while the line is held (a closed line takes its
    // reader objects with it).
    struct Outcome {
        // 1 means success. It stays 0 when the command was not run.
        int32_t rc = 0;
        uint8_t response = 0;
        CKyrErrorBase error;
        int32_t dataError = 0;
        // The refused command and the reason, in that order; for a hand reader both stay 0.
        std::pair<int32_t, int32_t> nak{0, 0};
        std::string text;  // the reader's ErrorText
    };

    // Runs `command` on the reader with the interpreter lock released. On
    // the main thread a signal whose handler raises (Ctrl-C) cancels the
    // command's transaction; its exception (KeyboardInterrupt) is raised
    // once the command has ended.
    template <typename F>
    Outcome RunRaw(F&& command) {
        Outcome out;
        bool closed = false;
        bool raised = false;
        // Decided before the interpreter lock is released, and for each call anew, since one
        // reader object may be used from several Python threads.
        const bool watch = PyThread_get_thread_ident() == g_mainThread;
        {
            py::gil_scoped_release nogil;
            std::shared_lock lock(m_state->use);
            // Only noted here: the Python exception has to wait until the block has ended and the
            // interpreter lock is back.
            closed = m_state->closed;
            if (!closed) {
                // The command and the copying of its results belong in one function, because the
                // library keeps errors per thread. When a worker runs the command, the caller's
                // thread would read its own older error instead of the one just set.
                const auto run = [&] {
                    out.rc = command(*m_reader);
                    out.response = m_reader->GetCurrentResponseType();
                    out.error.CopyErrorInfo(*m_reader);
                    out.dataError = m_reader->GetDataError();
                    // Built only for a result other than 1, which spares the text on the normal
                    // path.
                    if (out.rc != 1) out.text = m_reader->ErrorText();
                    if constexpr (std::is_same_v<R, CKyrFingerReader>) {
                        out.nak = {m_reader->GetNAKedCommand(), m_reader->GetNAKReason()};
                    }
                };
                if (watch) {
                    raised = RunWatchingSignals(m_state->Network(), run);
                } else {
                    run();
                }
            }
        }
        // Brings the lines this command printed into the log before the method returns, without
        // waiting for the pending call.
        DrainConsole(nullptr);
        // The handler's exception wins over the command's own result, which after a cancel says
        // little.
        if (raised) throw py::error_already_set();
        // Tested after the drain. The message is the same one the constructor uses for a closed
        // line.
        if (closed) throw py::value_error("the line is closed");
        return out;
    }

    [[noreturn]] void Raise(const std::string& what, const Outcome& o) const {
        // The data error is passed on only with KYR_ERROR_VERIFY; with any other error it could be
        // left over from an earlier command.
        const KYR_ERROR err = o.error.GetError();
        // A NAK that broke off a reply (KYR_ERROR_INCOMPLETE) is named as well.
        const bool nak = err == KYR_ERROR_ML_NAK || (err == KYR_ERROR_INCOMPLETE && o.nak.first != 0);
        RaiseReaderError(what, err, o.error.GetErrorCode(), err == KYR_ERROR_VERIFY ? o.dataError : 0, m_address,
                         nak ? &o.nak : nullptr, o.text, o.error.SystemErrorText());
    }

    // RunRaw; a failure (or a reply "unable to complete") raises ReaderError.
    template <typename F>
    void Run(const std::string& what, F&& command) {
        // RunRaw has already raised for a closed line or a signal, so what is left here is the
        // command's own outcome.
        const Outcome o = RunRaw(command);
        if (o.rc != 1) Raise(what, o);
        // The exchange itself worked and the result was 1, but the reader's answer was a refusal.
        // It is raised with the number 88, so that Python does not take it for success.
        if (o.response == KYR_RESP_UNABLE_TO_COMPLETE) {
            RaiseReaderError(what + ": the reader could not complete the command", 88, 0, 0, m_address);
        }
    }

protected:
    // Keeps the mutex and the flag alive for as long as Python holds the reader, also after the
    // line object is gone.
    std::shared_ptr<LineState> m_state;
    // Owned by the line and stale once that is closed. It may be used only with `use` held and
    // after `closed` was found false, as RunRaw does.
    R* m_reader = nullptr;
    int m_address = 0;
};

// Every address of the line polled for a status, `timeout` seconds each,
// in the frame checks `check` names ("crc", "checksum" or "both"); then the
// readers that answered asked what they are, with the line's retries. The
// interpreter lock is released throughout; Ctrl-C ends the scan at the
// next address and raises KeyboardInterrupt.
std::vector<ScannedReader> Line::Scan(const std::string& check, double timeout) {
    // The arguments are turned into options first, so a wrong one raises before the line is taken.
    LineScanOptions options;
    if (check == "crc") {
        options.checks = {KYR_CRC};
    } else if (check == "checksum") {
        options.checks = {KYR_CHECKSUM};
    } else if (check == "both") {
        options.checks = {KYR_CRC, KYR_CHECKSUM};
    } else {
        throw py::value_error("check is crc, checksum or both");
    }
    // Written as a negation so that NaN, for which each comparison is false, is refused as well.
    if (!(timeout > 0) || timeout > 60) throw py::value_error("timeout is in seconds, above 0 and at most 60");
    // Rounds to the nearest millisecond but gives at least one: 0.0002 s would come out as 0 and
    // leave no time to answer.
    options.timeoutMs = std::max<uint32_t>(1, static_cast<uint32_t>(timeout * 1000 + 0.5));
    std::atomic<bool> stopped{false};
    // Asked before each poll; false ends the scan. The flag is atomic because the main thread sets
    // it while the worker reads it.
    options.before = [&stopped](uint8_t, bool, size_t) { return !stopped.load(); };
    std::vector<ScannedReader> out;
    bool closed = false;
    bool raised = false;
    const bool watch = PyThread_get_thread_ident() == g_mainThread;
    {
        py::gil_scoped_release nogil;
        // Held for the whole scan, so a close from another thread waits until the last address is
        // done or the scan is stopped.
        std::shared_lock lock(m_state->use);
        closed = m_state->closed;
        if (!closed) {
            CKyrNetwork& network = m_state->line->Network();
            const uint32_t retries = m_state->line->Description().retries;
            const auto run = [&] {
                // ScanLine completes the poll before the loop begins, so questions to the readers
                // found do not mix with polls of the remaining addresses.
                for (const FoundReader& f : ScanLine(network, options)) {
                    // The flag is tested here too, because Ctrl-C may come after the poll, while
                    // the readers are being asked.
                    if (stopped.load()) break;
                    out.push_back({f, AskFoundReader(network, f, retries)});
                }
            };
            if (watch) {
                raised = RunWatchingSignals(&network, run, &stopped);
            } else {
                run();
            }
        }
    }
    DrainConsole(nullptr);
    // A scan that was interrupted raises and drops what it had found so far.
    if (raised) throw py::error_already_set();
    if (closed) throw py::value_error("the line is closed");
    return out;
}

py::object ClockOf(const py::object& when) {
    // now() is called without a zone and gives the host's local time, read when the method is
    // called.
    return when.is_none() ? py::module_::import("datetime").attr("datetime").attr("now")() : when;
}

class HandReader : public BoundReader<CKyrHandReader> {
public:
    // CheckAddress runs while the base is being built, so a bad address is refused before the line
    // is locked or a reader made.
    HandReader(std::shared_ptr<LineState> state, int address)
        : BoundReader(std::move(state), CheckAddress(address)) {
        py::gil_scoped_release nogil;
        std::shared_lock lock(m_state->use);
        // If the line was closed since the base class finished, the flag stays false; the next
        // command then reports the closed line anyway.
        if (!m_state->closed) m_extended = m_state->line->Description().family == KYR_FAMILY_ORIOLE;
    }

    static int CheckAddress(int address) {
        // The broadcast address lies within the range and is excluded, because a reader object
        // stands for one device that answers.
        if (address < 0 || address > 254 || address == KYR_BROADCAST_ADDRESS) {
            throw py::value_error("a hand reader's address is 0 to 254, not 170");
        }
        return address;
    }

    // Kept here: the reader object goes with its line.
    bool Extended() const { return m_extended; }

    // The pattern of the methods below: a local record is filled by the command, and Run raises on
    // failure, so a record is returned only when the reader delivered it.
    Status GetStatus() {
        Status s;
        Run("status", [&](CKyrHandReader& r) { return r.CmdGetStatus(&s.s); });
        return s;
    }

    ReaderInfo GetInfo() {
        ReaderInfo i;
        Run("reader information", [&](CKyrHandReader& r) { return r.CmdGetReaderInfo(i.i); });
        return i;
    }

    py::object GetClock() {
        KYR_TIME_DATE t;
        Run("clock", [&](CKyrHandReader& r) { return r.CmdGetTime(t); });
        return ToDatetime(t);
    }

    void SetClock(const py::object& when) {
        // The Python object is read here, while the interpreter lock is held; the command below
        // works on the plain struct without it.
        KYR_TIME_DATE t = FromDatetime(ClockOf(when));
        Run("set clock", [&](CKyrHandReader& r) { return r.CmdPutTime(t); });
    }

    Setup GetSetup() {
        Setup s;
        Run("setup", [&](CKyrHandReader& r) { return r.CmdGetSetup(s.s); });
        return s;
    }

    void PutSetup(Setup& s) {
        Run("put setup", [&](CKyrHandReader& r) { return r.CmdPutSetup(s.s); });
    }

    ExtSetup GetExtSetup() {
        ExtSetup s;
        Run("extended setup", [&](CKyrHandReader& r) { return r.CmdGetExtSetup(s.s); });
        return s;
    }

    void PutExtSetup(ExtSetup& s) {
        // The same check guards the bell schedule further down. A value out of range is reported
        // by the name of its check, and the reader keeps its present setup.
        VerifyBeforeSending("put extended setup", CKyrExtSetup(&s.s));
        Run("put extended setup", [&](CKyrHandReader& r) { return r.CmdPutExtSetup(s.s); });
    }

    TimeZones GetTimeZones() {
        TimeZones t;
        Run("time zones", [&](CKyrHandReader& r) { return r.CmdGetTimeZones(t.t); });
        return t;
    }

    void PutTimeZones(TimeZones& t) {
        Run("put time zones", [&](CKyrHandReader& r) { return r.CmdPutTimeZones(t.t); });
    }

    // Readers take a bell schedule but have no command that reports it.
    void PutBells(BellSchedule& b) {
        VerifyBeforeSending("put bells", CKyrBellScheduleTable(&b.t));
        Run("put bells", [&](CKyrHandReader& r) { return r.CmdPutBellSchedule(b.t); });
    }

    void PutUser(User& u) {
        // The reader's family decides the command, not the record's own `extended` flag, so a
        // basic user can be stored in an extended reader and the reverse.
        const bool ext = Extended();
        Run("put user " + u.u.pID.GetID(true), [&](CKyrHandReader& r) {
            return ext ? r.CmdPutExtUser(u.u) : r.CmdPutUserRecord(u.u);
        });
    }

    py::object GetUser(const std::string& id) {
        const KYR_ID kid = IdFromText(id);
        User u;
        u.extended = Extended();
        // Uses RunRaw and not Run, because several failures here simply mean that there is no such
        // user and have to be told apart before anything is raised.
        const Outcome o = RunRaw([&](CKyrHandReader& r) {
            return u.extended ? r.CmdGetExtUser(kid, u.u) : r.CmdGetUser(kid, u.u);
        });
        // A reader without that user answers with a short status ("unable to
        // complete") where the record would be, or with another identifier
        // (the command fails without an error): None, not an error.
        const KYR_ERROR err = o.error.GetError();
        // The short status has a different response type from the record that was expected, so the
        // library reports KYR_ERROR_WRONGTYPE. Only together with the response "unable to
        // complete" does that mean a missing user.
        const bool unable = o.response == KYR_RESP_UNABLE_TO_COMPLETE && err == KYR_ERROR_WRONGTYPE;
        // Raises for real failures such as a time-out. No error, a short reply and the case above
        // go on to None.
        if (o.rc != 1 && err != KYR_ERROR_NONE && err != KYR_ERROR_SHORTRSP && !unable) Raise("get user " + id, o);
        // The identifier is compared even after success, so a record of another user is not
        // returned as the one asked for.
        if (o.rc != 1 || !(u.u.pID == kid)) return py::none();
        return py::cast(u);
    }

    void RemoveUser(const std::string& id) {
        const KYR_ID kid = IdFromText(id);
        Run("remove user " + id, [&](CKyrHandReader& r) { return r.CmdRemoveUser(kid); });
    }

    void ClearUsers() {
        Run("clear users", [](CKyrHandReader& r) { return r.CmdClearUserDatabase(); });
    }

    // The users of data bank `bank`, and whether it is the last one in use.
    std::pair<std::vector<User>, bool> UserBank(uint16_t bank) {
        const bool ext = Extended();
        const KYR_FAMILY family = ext ? KYR_FAMILY_ORIOLE : KYR_FAMILY_KESTREL;
        // The capacity is read with bank 0 and kept for the banks that follow, so a walk has to
        // start there. On a fresh object a later bank would see a capacity of 0 and be reported as
        // empty and last.
        if (bank == 0) {
            KYR_READER_INFO info;
            Run("users: capacity", [&](CKyrHandReader& r) { return r.CmdGetReaderInfo(info); });
            m_userCapacity = info.userCap;
        }
        const int32_t per = ext ? CKyrDataBank::kMaxExtendedUsers : CKyrDataBank::kMaxBasicUsers;
        std::vector<User> out;
        // A bank that starts at or beyond the capacity is not requested. If a bank held 50 users
        // and the capacity were 120, bank 2 would start at 100 and still be read, while bank 3
        // would not.
        if (static_cast<uint32_t>(bank) * static_cast<uint32_t>(per) >= m_userCapacity) return {out, true};
        CKyrDataBank data;
        // The bank's layout depends on the family, so it is set before the reply is decoded and
        // given again when the iteration starts.
        data.SetReaderFamily(family);
        Run("users: bank " + std::to_string(bank), [&](CKyrHandReader& r) { return r.CmdGetDataBank(bank, data); });
        data.ResetUserIterator(family);
        while (data.HasNextUser()) {
            User u;
            u.extended = ext;
            if (ext) {
                if (auto e = data.GetCurrentExtendedUser()) u.u = *e;
            } else if (auto b = data.GetCurrentBasicUser()) {
                // Assigns only the base part of the record; the extended fields keep their
                // defaults and `extended` is false.
                static_cast<KYR_USER_RECORD&>(u.u) = *b;
            }
            out.push_back(u);
        }
        // The database is packed from the first slot: a bank that is not
        // full is the last one in use.
        const bool last = static_cast<int32_t>(out.size()) < per ||
                          static_cast<uint32_t>(bank + 1) * static_cast<uint32_t>(per) >= m_userCapacity;
        // The flag lets the caller stop without asking for one more bank. With 50 users per bank
        // and a capacity of 120, bank 2 is the last even when it is full, as 150 is beyond the
        // capacity.
        return {out, last};
    }

    // The next new datalog record, or None when the reader has none waiting.
    py::object NextDatalog() {
        DatalogEvent e;
        Run("datalog", [&](CKyrHandReader& r) { return r.CmdGetDatalog(e.d); });
        // An empty buffer is an ordinary answer with a format of its own, not an error, so Run
        // lets it through and it is recognised here.
        if (e.d.format == KYR_DLF_BUFFER_EMPTY) return py::none();
        return py::cast(e);
    }

    // The record the reader sent last in answer to a datalog read (one
    // whose reply was lost), or None when it has sent none; the next read
    // answers the record after it.
    py::object DatalogAgain() {
        DatalogEvent e;
        Run("datalog again", [&](CKyrHandReader& r) { return r.CmdGetDatalogAgain(e.d); });
        if (e.d.format == KYR_DLF_BUFFER_EMPTY) return py::none();
        return py::cast(e);
    }

    std::string PrevDatalogMode() {
        // RunRaw carries the mode in its result field, where 1 does not stand for success; Run
        // would take other modes for failures.
        const auto o = RunRaw([](CKyrHandReader& r) { return static_cast<int32_t>(r.GetPrevDatalogMode()); });
        return o.rc == KYR_PREV_DATALOG_REWINDS ? "rewinds" : "keeps";
    }

    void SetPrevDatalogMode(const std::string& mode) {
        // Checked before the line is used, so a misspelt mode is refused and does not fall back to
        // "keeps".
        if (mode != "keeps" && mode != "rewinds") throw py::value_error("the mode is keeps or rewinds");
        const KYR_PREV_DATALOG_MODE m = mode == "rewinds" ? KYR_PREV_DATALOG_REWINDS : KYR_PREV_DATALOG_KEEPS;
        RunRaw([m](CKyrHandReader& r) { return static_cast<int32_t>(r.SetPrevDatalogMode(m)); });
    }

    void Beep(uint16_t length, uint16_t count) {
        Run("beep", [&](CKyrHandReader& r) { return r.CmdBeep(length, count); });
    }

private:
    // Taken from the line's family at construction. It selects the extended commands and the size
    // of a data bank.
    bool m_extended = false;
    // Set by UserBank when it reads bank 0; until then 0.
    uint32_t m_userCapacity = 0;
};

// A finger reader: status, controls, information and clock.
class FingerReader : public BoundReader<CKyrFingerReader> {
public:
    FingerReader(std::shared_ptr<LineState> state, int address)
        : BoundReader(std::move(state), CheckAddress(address)) {}

    static int CheckAddress(int address) {
        // A separate range from the hand readers', checked before the base class narrows the
        // address to a byte.
        if (address < 0 || address > 32) throw py::value_error("a finger reader's address is 0 to 32");
        return address;
    }

    FingerStatus GetStatus() {
        FingerStatus s;
        Run("status", [&](CKyrFingerReader& r) { return r.CmdGetStatus(&s.s); });
        return s;
    }

    FingerStatus ClearStatus(const std::string& what) {
        // The names map to the library's codes, so an unknown one is refused before anything is
        // sent. The reader's reply is a status again, which shows the caller what is still
        // latched.
        static const std::pair<const char*, KYR_ML_STATUS_CLEAR_CODE> kCodes[] = {
            {"cold-boot", KYR_ML_CLEAR_COLD_BOOT_STATUS},
            {"user-modified", KYR_ML_CLEAR_USER_MODIFIED_STATUS},
            {"tamper", KYR_ML_CLEAR_TAMPER_STATUS},
            {"duress", KYR_ML_CLEAR_DURESS_DETECTED_STATUS}};
        for (const auto& [name, code] : kCodes) {
            if (what == name) {
                FingerStatus s;
                Run("status clear", [&](CKyrFingerReader& r) { return r.CmdStatusClear(code, &s.s); });
                return s;
            }
        }
        throw py::value_error("clear_status takes cold-boot, user-modified, tamper or duress");
    }

    FingerReaderInfo GetInfo() {
        FingerReaderInfo i;
        Run("reader information", [&](CKyrFingerReader& r) { return r.CmdGetReaderInfo(i.i); });
        return i;
    }

    py::object GetClock() {
        KYR_TIME_DATE t;
        Run("clock", [&](CKyrFingerReader& r) { return r.CmdGetTime(t); });
        return ToDatetime(t);
    }

    void SetClock(const py::object& when) {
        KYR_TIME_DATE t = FromDatetime(ClockOf(when));
        Run("set clock", [&](CKyrFingerReader& r) { return r.CmdSetTime(t); });
    }

    void Beep(uint8_t duration, uint8_t count) {
        // Both values would fit their one-byte fields, so the tighter limits of the command have
        // to be tested here.
        if (duration > 7 || count > 15) throw py::value_error("a finger reader beeps 0 to 15 times, 0 to 7 long");
        KYR_ML_BEEPER_CTRL b;
        b.beepDuration = duration;
        b.numBeeps = count;
        Run("beep", [&](CKyrFingerReader& r) { return r.CmdBeeperCtrl(b); });
    }

    void Idle(uint16_t seconds) {
        Run("idle", [&](CKyrFingerReader& r) { return r.CmdSetIdleMode(seconds); });
    }

    void Resume() {
        Run("resume", [](CKyrFingerReader& r) { return r.CmdResume(); });
    }

    FingerSetup GetSetup() {
        FingerSetup s;
        Run("setup", [&](CKyrFingerReader& r) { return r.CmdGetSetup(s.s); });
        return s;
    }

    void PutSetup(FingerSetup& s) {
        Run("put setup", [&](CKyrFingerReader& r) { return r.CmdPutSetup(s.s); });
    }

    // Card formats: stored, deleted and cleared; the readers have no
    // command that reads one back.
    void PutCardFormat(CardFormat& f) {
        Run("put card format " + std::to_string(f.f.formatNum),
            [&](CKyrFingerReader& r) { return r.CmdPutCardFormat(f.f); });
    }

    void DeleteCardFormat(uint16_t number) {
        Run("delete card format " + std::to_string(number),
            [&](CKyrFingerReader& r) { return r.CmdDeleteCardFormat(number); });
    }

    void ClearCardFormats() {
        Run("clear card formats", [](CKyrFingerReader& r) { return r.CmdClearCardFormatDB(); });
    }

    // Loads a smart-card key taken from a bytes-like object (see TakeKey);
    // the copy is wiped when the command ends, however it ends.
    void PutKey(const std::string& kind, const py::handle& key, int designator, int level,
                const std::string& keyType) {
        // Takes and checks the key while the interpreter lock is held. From here on the command
        // uses this copy only, so a bytearray may be overwritten without affecting what is sent.
        KeyRecord k(kind, key, designator, level, keyType);
        // Names the kind and the designator, so an error tells which key failed without showing
        // any of it.
        const std::string what = "put " + kind + " key " + std::to_string(k.Designator());
        // The lambda refers to `k`, which outlives it even when the command runs on a worker,
        // because RunRaw returns only after the command has ended.
        Run(what, [&](CKyrFingerReader& r) {
            switch (k.kind) {
                case KeyKind::IClass: return r.CmdPutIClassKey(k.iclass);
                case KeyKind::DESFire: return r.CmdPutDESFireKey(k.desfire);
                case KeyKind::Mifare: return r.CmdPutMifareKey(k.mifare);
            }
            return int32_t{0};
        });
    }

    // The next user of a walk through the database (the first after
    // construction or after the walk ended), or None at its end.
    py::object NextUser(bool withTemplates) {
        FingerUser u;
        u.withTemplates = withTemplates;
        // The walk continues from the last user delivered: the command gets that record and
        // overwrites it with the next one. A default record starts at the beginning, so with two
        // users stored four calls give the first, the second, None and the first again.
        u.u = m_walk;
        const Outcome o = RunRaw([&](CKyrFingerReader& r) { return r.CmdGetNextUser(u.u, withTemplates ? 0 : 1); });
        // Any failure puts the walk back to the start. Only the refusal for the end of the records
        // is None; other errors are raised, and the next call then begins from the first user.
        if (o.rc != 1) {
            m_walk = KYR_ML_USER{};
            if (o.error.GetError() == KYR_ERROR_ML_NAK && o.nak.second == ML_NAK_EndOfUserRecords) return py::none();
            Raise("users", o);
        }
        // Stored only after success, so the walk stands on a user that the caller has received.
        m_walk = u.u;
        return py::cast(u);
    }

    // Lets a new walk begin although an earlier one was left halfway, which would otherwise be
    // continued.
    void RestartWalk() { m_walk = KYR_ML_USER{}; }

    py::object GetUser(const std::string& id, bool withTemplates) {
        const KYR_ML_ID kid = FingerIdFromText(id);
        FingerUser u;
        u.withTemplates = withTemplates;
        const Outcome o = RunRaw([&](CKyrFingerReader& r) { return r.CmdGetUserByID(kid, u.u, withTemplates ? 0 : 1); });
        if (o.rc != 1) {
            // The reader says that a user is missing by refusing the command with this reason;
            // other refusals are errors.
            if (o.error.GetError() == KYR_ERROR_ML_NAK && o.nak.second == ML_NAK_UserIDNotFound) return py::none();
            Raise("get user " + id, o);
        }
        return py::cast(u);
    }

    void PutUser(FingerUser& u) {
        // The identifier is made printable for the error text, as the record may hold bytes a
        // reader sent.
        Run("put user " + Tool::Utf8Text(u.u.pUserHeader.pID.GetID()),
            [&](CKyrFingerReader& r) { return r.CmdPutUser(u.u, u.withTemplates ? 0 : 1); });
    }

    void RemoveUser(const std::string& id) {
        const KYR_ML_ID kid = FingerIdFromText(id);
        Run("remove user " + id, [&](CKyrFingerReader& r) { return r.CmdDeleteUserByID(kid); });
    }

    void ClearUsers() {
        Run("clear users", [](CKyrFingerReader& r) { return r.CmdClearUserDB(); });
    }

private:
    // Belongs to this Python object, so two objects for the same address walk independently. Two
    // walks on one object would share the position.
    KYR_ML_USER m_walk;  // where the walk through the users stands
};

std::string StatusRepr(const Status& s) {
    std::string set;
    // Joins the names with commas; the separator is left out before the first one.
    for (const auto& n : Tool::StatusFlagNames(s.s)) set += (set.empty() ? "" : ", ") + n;
    // The temporary array behind data() lives until the end of the whole expression, so the
    // pointer is still good when ToHex reads it.
    return "<Status " + Tool::ToHex(std::array<uint8_t, 3>{s.s.sysStat0, s.s.sysStat1, s.s.monStat}.data(), 3) +
           " set: " + (set.empty() ? "(none)" : set) + ">";
}

}  // namespace

PYBIND11_MODULE(_rdraccess, m) {
    // Asks the threading module instead of taking the current thread, because the module may be
    // imported for the first time on another one. The commands compare their own thread with this
    // value.
    g_mainThread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
    m.doc() = "RdrAccess: hand readers on a serial line, a TCP line adaptor or a simulated line";
    m.attr("__version__") = KyrLibraryVersion();
    m.def("library_version", &KyrLibraryVersion, "The version of the RdrAccess library in use");
    m.def("error_name", &KyrErrorName, py::arg("number"), "The name of a reader error number");

    // From here on console lines go into the queue. CloseConsole is registered with atexit right
    // after, which runs it while Python code can still be executed.
    CKyrTrafficLog::SetConsoleSink(&QueueConsole);
    py::module_::import("atexit").attr("register")(py::cpp_function(&CloseConsole));

    // --- records
    py::class_<Status>(m, "Status", "The three status bytes of a hand reader")
        .def_property_readonly("bytes", [](const Status& s) {
            const uint8_t b[3] = {s.s.sysStat0, s.s.sysStat1, s.s.monStat};
            return Bytes(b, 3);
        })
        .def_property_readonly("flags", [](const Status& s) { return Tool::StatusFlagNames(s.s); },
                               "The names of the flags that are set")
        .def_property_readonly("datalog_ready", [](const Status& s) { return s.s.dlog_rdy != 0; })
        .def_property_readonly("busy", [](const Status& s) { return s.s.cmd_bsy != 0; })
        .def_property_readonly("door_open", [](const Status& s) { return s.s.door_st != 0; })
        .def_property_readonly("tamper", [](const Status& s) { return s.s.tmpr_st != 0; })
        .def("__getattr__", [](const Status& s, const std::string& name) -> bool {
            // Python calls __getattr__ only when ordinary lookup has failed, so the properties
            // above take precedence and this adds the remaining flags by their dict names. An
            // unknown name has to raise AttributeError, as hasattr and getattr with a default
            // depend on it.
            const auto j = Tool::StatusToJson(s.s);
            if (!j["flags"].contains(name)) throw py::attribute_error(name);
            return j["flags"][name].get<bool>();
        })
        .def("to_dict", [](const Status& s) { return ToPython(Tool::StatusToJson(s.s)); })
        .def("__repr__", &StatusRepr);

    // The model is taken from the dict form, so it reads the same as in to_dict. The other
    // properties read the record directly.
    py::class_<ReaderInfo>(m, "ReaderInfo", "What a hand reader tells about itself")
        .def_property_readonly("model", [](const ReaderInfo& i) { return ToPython(Tool::ReaderInfoToJson(i.i)["model"]); })
        .def_property_readonly("serial_number", [](const ReaderInfo& i) { return i.i.sn; })
        .def_property_readonly("firmware_version", [](const ReaderInfo& i) { return i.i.GetPromVersion(); })
        .def_property_readonly("prom_name", [](const ReaderInfo& i) { return Tool::Utf8Text(i.i.pPromName.Get()); })
        .def_property_readonly("prom_date", [](const ReaderInfo& i) { return Tool::Utf8Text(i.i.pPromDate.Get()); })
        .def_property_readonly("config", [](const ReaderInfo& i) { return Tool::Utf8Text(i.i.pConfig.Get()); })
        .def_property_readonly("user_capacity", [](const ReaderInfo& i) { return i.i.userCap; })
        .def_property_readonly("users_enrolled", [](const ReaderInfo& i) { return i.i.usersEnrolled; })
        .def_property_readonly("datalog_capacity", [](const ReaderInfo& i) { return i.i.dlogCap; })
        .def_property_readonly("datalogs_present", [](const ReaderInfo& i) { return i.i.dlogsPresent; })
        .def("to_dict", [](const ReaderInfo& i) { return ToPython(Tool::ReaderInfoToJson(i.i)); })
        .def("__repr__", [](const ReaderInfo& i) {
            return "<ReaderInfo serial " + std::to_string(i.i.sn) + ", firmware " +
                   std::to_string(i.i.GetPromVersion()) + ", " + std::to_string(i.i.usersEnrolled) + "/" +
                   std::to_string(i.i.userCap) + " users>";
        });

    py::class_<FingerStatus>(m, "FingerStatus", "The three status bytes of a finger reader")
        .def_property_readonly("bytes", [](const FingerStatus& s) {
            // The third byte is sysStat2 here, where a hand reader's status has monStat.
            const uint8_t b[3] = {s.s.sysStat0, s.s.sysStat1, s.s.sysStat2};
            return Bytes(b, 3);
        })
        .def_property_readonly("flags", [](const FingerStatus& s) { return Tool::MLStatusFlagNames(s.s); },
                               "The names of the flags that are set")
        .def_property_readonly("busy", [](const FingerStatus& s) { return s.s.cmd_bsy; })
        .def_property_readonly("tamper", [](const FingerStatus& s) { return s.s.tamper; })
        .def("to_dict", [](const FingerStatus& s) { return ToPython(Tool::MLStatusToJson(s.s)); })
        .def("__repr__", [](const FingerStatus& s) {
            std::string set;
            for (const auto& n : Tool::MLStatusFlagNames(s.s)) set += (set.empty() ? "" : ", ") + n;
            return "<FingerStatus set: " + (set.empty() ? std::string("(none)") : set) + ">";
        });

    // flash_version is derived by the record and not stored as a field of its own; __repr__ shows
    // the same value.
    py::class_<FingerReaderInfo>(m, "FingerReaderInfo", "What a finger reader tells about itself")
        .def_property_readonly("serial_number", [](const FingerReaderInfo& i) { return i.i.serialNumber; })
        .def_property_readonly("flash_version", [](const FingerReaderInfo& i) { return i.i.GetFlashVersion(); })
        .def_property_readonly("user_capacity", [](const FingerReaderInfo& i) { return i.i.userCapacity; })
        .def_property_readonly("users_enrolled", [](const FingerReaderInfo& i) { return i.i.usersEnrolled; })
        .def("to_dict", [](const FingerReaderInfo& i) { return ToPython(Tool::MLReaderInfoToJson(i.i)); })
        .def("__repr__", [](const FingerReaderInfo& i) {
            return "<FingerReaderInfo serial " + std::to_string(i.i.serialNumber) + ", flash version " +
                   std::to_string(i.i.GetFlashVersion()) + ">";
        });

    py::class_<FingerUser>(m, "FingerUser", "A finger reader's user: header and two templates")
        .def(py::init([](const std::string& id, const std::vector<py::bytes>& templates, int threshold, int authority,
                         int timeZone) {
                 FingerUser u;
                 u.u.pUserHeader.pID = FingerIdFromText(id);
                 // Fewer than two are accepted; a template that is not given keeps its default.
                 // More than two would run past the record's array.
                 if (templates.size() > 2) throw py::value_error("a finger user has two templates");
                 for (size_t i = 0; i < templates.size(); ++i) {
                     if (!u.u.pUserTemplate[i].Set(FromBytes(templates[i]))) {
                         throw py::value_error("a finger template is 800 bytes");
                     }
                 }
                 // A single template is enough to make PutUser send templates; with none, the user
                 // is sent as a header and the reader keeps what it has.
                 u.withTemplates = !templates.empty();
                 // The plain arguments take the way of a dict, so they meet the same field checks
                 // and give the same messages as from_dict.
                 Json j{{"id", id}, {"threshold", threshold}, {"authority", authority}, {"timezone", timeZone}};
                 FromDictChecked([&] { Tool::MLUserFromJson(j, u.u, "user"); });
                 return u;
             }),
             py::arg("id"), py::arg("templates") = std::vector<py::bytes>{}, py::arg("threshold") = 0,
             py::arg("authority") = 0, py::arg("time_zone") = 0)
        .def_property_readonly("id", [](const FingerUser& u) { return Tool::Utf8Text(u.u.pUserHeader.pID.GetID()); })
        .def_property_readonly("templates", [](const FingerUser& u) {
            std::vector<py::bytes> out;
            // A header-only record still has room for two templates; an empty list shows that they
            // were not read, instead of returning their default bytes.
            if (u.withTemplates) {
                for (const auto& t : u.u.pUserTemplate) out.push_back(Bytes(t.str.data(), t.str.size()));
            }
            return out;
        }, "The two templates (800 bytes each), or [] for a header only")
        .def_property_readonly("threshold", [](const FingerUser& u) { return u.u.pUserHeader.threshold; })
        .def_property_readonly("authority", [](const FingerUser& u) { return u.u.pUserHeader.authority; })
        .def_property_readonly("time_zone", [](const FingerUser& u) { return u.u.pUserHeader.timezone; })
        .def_property_readonly("sequence_number", [](const FingerUser& u) { return u.u.pUserHeader.seqNum; })
        .def("to_dict", [](const FingerUser& u) { return ToPython(Tool::MLUserToJson(u.u, u.withTemplates)); })
        .def_static("from_dict", [](const py::dict& d) {
            FingerUser u;
            FromDictChecked([&] { Tool::MLUserFromJson(FromPython(d), u.u, "user"); });
            // The presence of the key decides, not its contents, so a dict written from a
            // header-only user comes back as one when it has no "templates".
            u.withTemplates = d.contains("templates");
            return u;
        }, py::arg("d"))
        .def("__repr__", [](const FingerUser& u) {
            // Templates are biometric data: their count is shown, never their bytes.
            return "<FingerUser " + Tool::Utf8Text(u.u.pUserHeader.pID.GetID()) + " " +
                   (u.withTemplates ? "with 2 templates" : "header only") + ">";
        });

    py::class_<FingerSetup>(m, "FingerSetup", "A finger reader's setup; its passwords are masked in every text form")
        .def(py::init<>())
        .def("to_dict", [](const FingerSetup& s, bool showSecrets) {
            // The passwords are shown only when the caller asks for it by name; the default is the
            // masked form.
            return ToPython(Tool::MLSetupToJson(s.s, showSecrets));
        }, py::arg("show_secrets") = false)
        .def_static("from_dict", [](const py::dict& d, const FingerSetup* base) {
            // The dict is applied to a copy of `base`, or to a default setup when there is none,
            // so the object passed as base is not changed.
            FingerSetup s = base ? *base : FingerSetup{};
            FromDictChecked([&] { Tool::MLSetupFromJson(FromPython(d), s.s); });
            return s;
        }, py::arg("d"), py::arg("base") = nullptr)
        .def("__repr__", [](const FingerSetup&) { return std::string("<FingerSetup passwords ") + Tool::kMaskedSecret + ">"; });

    // Read-only throughout. `time` can be None when the record's clock value is no date, and the
    // two raw fields give the bytes for formats whose operands are not users.
    py::class_<DatalogEvent>(m, "DatalogEvent", "One record of a reader's datalog")
        .def_property_readonly("address", [](const DatalogEvent& e) { return e.d.address; })
        .def_property_readonly("time", [](const DatalogEvent& e) { return ToDatetime(e.d.pTimestamp); })
        .def_property_readonly("format", [](const DatalogEvent& e) { return static_cast<int32_t>(e.d.format); })
        .def_property_readonly("event", [](const DatalogEvent& e) { return KyrDatalogFormatName(e.d.format); })
        .def_property_readonly("operand", [](const DatalogEvent& e) { return OptionalId(e.d.pOperand); },
                               "The user the event is about, or None")
        .def_property_readonly("operator", [](const DatalogEvent& e) { return OptionalId(e.d.pOperator); })
        .def_property_readonly("raw1", [](const DatalogEvent& e) { return Bytes(e.d.pRawData1.pBCD.data(), 5); })
        .def_property_readonly("raw2", [](const DatalogEvent& e) { return Bytes(e.d.pRawData2.pBCD.data(), 5); })
        .def("to_dict", [](const DatalogEvent& e) { return ToPython(Tool::DatalogToJson(e.d)); })
        .def("__repr__", [](const DatalogEvent& e) { return "<DatalogEvent " + Tool::DatalogToText(e.d) + ">"; });

    // The setters take the fields' own integer types, so pybind11 refuses a value that does not
    // fit with a TypeError instead of cutting it off.
    py::class_<Setup>(m, "Setup", "A hand reader's setup; its passwords are masked in every text form")
        .def(py::init<>())
        .def_property("threshold", [](const Setup& s) { return s.s.threshold; },
                      [](Setup& s, uint16_t v) { s.s.threshold = v; })
        .def_property("lock_time", [](const Setup& s) { return s.s.lockTime; },
                      [](Setup& s, uint16_t v) { s.s.lockTime = v; })
        .def_property("facility_code", [](const Setup& s) { return s.s.facilityCode; },
                      [](Setup& s, uint16_t v) { s.s.facilityCode = v; })
        .def_property("reader_address", [](const Setup& s) { return s.s.readerAddress; },
                      [](Setup& s, uint8_t v) { s.s.readerAddress = v; })
        .def_property("id_length", [](const Setup& s) { return s.s.idLength; },
                      [](Setup& s, uint8_t v) { s.s.idLength = v; })
        .def("to_dict", [](const Setup& s, bool showSecrets) { return ToPython(Tool::SetupToJson(s.s, showSecrets)); },
             py::arg("show_secrets") = false)
        .def_static("from_dict", [](const py::dict& d, const Setup* base) {
            // Starts from a copy of `base`, so a few fields can be changed on top of a setup that
            // was read earlier while the original object stays as it was.
            Setup s = base ? *base : Setup{};
            FromDictChecked([&] { Tool::SetupFromJson(FromPython(d), s.s); });
            return s;
        }, py::arg("d"), py::arg("base") = nullptr)
        .def("__repr__", [](const Setup& s) {
            return "<Setup threshold " + std::to_string(s.s.threshold) + ", address " +
                   std::to_string(s.s.readerAddress) + ", passwords " + Tool::kMaskedSecret + ">";
        });

    py::class_<User>(m, "User", "A user record; the extended fields are used by Oriole readers")
        .def(py::init([](const std::string& id, const py::bytes& tmpl, const std::string& authority,
                         uint16_t threshold, uint8_t timeZone, const std::string& name, bool extended) {
                 User u;
                 // A name exists only in the extended record, so giving one makes the user
                 // extended even when the argument says otherwise.
                 u.extended = extended || !name.empty();
                 u.u.pID = IdFromText(id);
                 const auto t = FromBytes(tmpl);
                 // An empty template is the default and leaves the record's own; anything else has
                 // to have the exact size.
                 if (!t.empty() && !u.u.pTemplateVector.Set(t)) throw py::value_error("a template is 9 bytes");
                 Json j{{"id", id}, {"authorityLevel", authority}, {"rejectThreshold", threshold},
                        {"timeZone", timeZone}};
                 // The name is added only for an extended user, in step with the flag passed to
                 // the conversion below.
                 if (u.extended) j["name"] = name;
                 FromDictChecked([&] { Tool::UserFromJson(j, u.u, u.extended); });
                 return u;
             }),
             py::arg("id"), py::arg("template") = py::bytes(), py::arg("authority") = "none",
             py::arg("reject_threshold") = 0, py::arg("time_zone") = 0, py::arg("name") = "",
             py::arg("extended") = false)
        .def_property_readonly("id", [](const User& u) { return u.u.pID.GetID(true); })
        .def_property("template",
                      [](const User& u) { return Bytes(u.u.pTemplateVector.str.data(), u.u.pTemplateVector.str.size()); },
                      [](User& u, const py::bytes& b) {
                          // Replaces the template in place; when the size is wrong, the ValueError
                          // is the same one the constructor gives.
                          if (!u.u.pTemplateVector.Set(FromBytes(b))) throw py::value_error("a template is 9 bytes");
                      })
        .def_property_readonly("authority", [](const User& u) {
            // Taken from the dict form, so the level reads as the word the constructor accepts and
            // not as a number.
            return ToPython(Tool::UserToJson(u.u, false)["authorityLevel"]);
        })
        .def_property_readonly("reject_threshold", [](const User& u) { return u.u.rejectThreshold; })
        .def_property_readonly("time_zone", [](const User& u) { return u.u.timeZone; })
        .def_property_readonly("extended", [](const User& u) { return u.extended; })
        .def_property_readonly("name", [](const User& u) { return Tool::Utf8Text(u.u.pXUD.pName.Get()); })
        .def("to_dict", [](const User& u) { return ToPython(Tool::UserToJson(u.u, u.extended)); })
        .def_static("from_dict", [](const py::dict& d, bool extended) {
            User u;
            // The flag comes from the argument, not from the dict: a name in the dict does not
            // make the user extended by itself, as it does in the constructor.
            u.extended = extended;
            FromDictChecked([&] { Tool::UserFromJson(FromPython(d), u.u, extended); });
            return u;
        }, py::arg("d"), py::arg("extended") = false)
        .def("__eq__", [](const User& a, const User& b) {
            // Both sides are compared in the extended form, so a basic and an extended user with
            // equal fields are equal whatever their flags say.
            return Tool::UserToJson(a.u, true) == Tool::UserToJson(b.u, true);
        })
        .def("__repr__", [](const User& u) {
            // The template is biometric data: its size is shown, never its bytes.
            std::string r = "<User " + u.u.pID.GetID(true) + " authority " +
                            Tool::UserToJson(u.u, false)["authorityLevel"].dump();
            // dump puts the name in quotes and escapes control characters, so an odd name cannot
            // break the line it is printed on.
            if (u.extended) r += " name " + Json(Tool::Utf8Text(u.u.pXUD.pName.Get())).dump();
            return r + " template <" + std::to_string(u.u.pTemplateVector.str.size()) + " bytes>>";
        });

    py::class_<ExtSetup>(m, "ExtSetup", "A hand reader's extended setup: ready text, outputs, language and more")
        .def(py::init<>())
        .def_property_readonly("ready_text", [](const ExtSetup& s) { return Tool::Utf8Text(s.s.pReadyStr.Get()); })
        .def("to_dict", [](const ExtSetup& s) { return ToPython(Tool::ExtSetupToJson(s.s)); })
        .def_static("from_dict", [](const py::dict& d, const ExtSetup* base) {
            ExtSetup s = base ? *base : ExtSetup{};
            FromDictChecked([&] { Tool::ExtSetupFromJson(FromPython(d), s.s); });
            return s;
        }, py::arg("d"), py::arg("base") = nullptr)
        .def("__eq__", [](const ExtSetup& a, const ExtSetup& b) {
            // Compares the dict forms, so two setups that differ only in something the dict does
            // not show count as equal. The time zones, bells and card formats compare in the same
            // way.
            return Tool::ExtSetupToJson(a.s) == Tool::ExtSetupToJson(b.s);
        })
        .def("__repr__", [](const ExtSetup& s) {
            return "<ExtSetup ready text " + Json(Tool::Utf8Text(s.s.pReadyStr.Get())).dump() + ">";
        });

    py::class_<TimeZones>(m, "TimeZones", "A hand reader's time-zone table and holidays")
        .def(py::init<>())
        .def("to_dict", [](const TimeZones& t) { return ToPython(Tool::TimeZonesToJson(t.t)); })
        .def_static("from_dict", [](const py::dict& d, const TimeZones* base) {
            // The copy of `base` makes it possible to read a table, change part of it and send it
            // back.
            TimeZones t = base ? *base : TimeZones{};
            FromDictChecked([&] { Tool::TimeZonesFromJson(FromPython(d), t.t); });
            return t;
        }, py::arg("d"), py::arg("base") = nullptr)
        .def("__eq__", [](const TimeZones& a, const TimeZones& b) {
            return Tool::TimeZonesToJson(a.t) == Tool::TimeZonesToJson(b.t);
        })
        .def("__repr__", [](const TimeZones& t) {
            // The counts come from the dict form, so they agree with what to_dict would list.
            const Json j = Tool::TimeZonesToJson(t.t);
            return "<TimeZones " + std::to_string(j["zones"].size()) + " zone(s) in use, holidays in " +
                   std::to_string(j["holidays"].size()) + " month(s)>";
        });

    py::class_<BellSchedule>(m, "BellSchedule", "A hand reader's bell schedule (up to 100 timed bells)")
        .def(py::init<>())
        .def("to_dict", [](const BellSchedule& b) { return ToPython(Tool::BellsToJson(b.t)); })
        .def_static("from_dict", [](const py::dict& d) {
            // There is no `base` here: the dict is applied to an empty schedule, since a hand
            // reader cannot report the one it holds.
            BellSchedule b;
            FromDictChecked([&] { Tool::BellsFromJson(FromPython(d), b.t); });
            return b;
        }, py::arg("d"))
        .def("__eq__", [](const BellSchedule& a, const BellSchedule& b) {
            return Tool::BellsToJson(a.t) == Tool::BellsToJson(b.t);
        })
        .def("__repr__", [](const BellSchedule& b) {
            return "<BellSchedule " + std::to_string(Tool::BellsToJson(b.t)["bells"].size()) + " bell(s)>";
        });

    py::class_<CardFormat>(m, "CardFormat", "A finger reader's card format: how it decodes a card's Wiegand data")
        .def(py::init([](int number, const std::string& name, int flags, int bits, const py::bytes& grid,
                         const py::bytes& mapping) {
                 CardFormat f;
                 // The grid and the mapping are left out of the dict and set below, because the
                 // constructor takes them as bytes and JSON has no such type.
                 Json j{{"number", number}, {"name", name}, {"flags", flags}, {"bits", bits}};
                 FromDictChecked([&] { Tool::CardFormatFromJson(j, f.f); });
                 // A shorter grid or mapping is accepted and comes back at its full 84 bytes,
                 // padded with zeros, so reading the property can return more than was given.
                 if (!f.f.SetGrid(FromBytes(grid))) throw py::value_error("a card format's grid is at most 84 bytes");
                 if (!f.f.SetMapping(FromBytes(mapping))) {
                     throw py::value_error("a card format's mapping is at most 84 bytes");
                 }
                 return f;
             }),
             py::arg("number"), py::arg("name") = "", py::arg("flags") = 0, py::arg("bits") = 0,
             py::arg("grid") = py::bytes(), py::arg("mapping") = py::bytes())
        .def_property_readonly("number", [](const CardFormat& f) { return f.f.formatNum; })
        .def_property_readonly("name", [](const CardFormat& f) { return Tool::Utf8Text(f.f.pFormatName.Get()); })
        .def_property_readonly("flags", [](const CardFormat& f) { return f.f.flags; })
        .def_property_readonly("bits", [](const CardFormat& f) { return f.f.bitCount; })
        .def_property_readonly("grid", [](const CardFormat& f) { return Bytes(f.f.grid.data(), f.f.grid.size()); },
                               "84 bytes, zero-padded")
        .def_property_readonly("mapping",
                               [](const CardFormat& f) { return Bytes(f.f.mapping.data(), f.f.mapping.size()); },
                               "84 bytes, zero-padded")
        .def("to_dict", [](const CardFormat& f) { return ToPython(CardFormatToJson(f.f)); })
        .def_static("from_dict", [](const py::dict& d) {
            CardFormat f;
            // In the dict the grid and the mapping are hexadecimal text, which is how to_dict
            // writes them.
            FromDictChecked([&] { Tool::CardFormatFromJson(FromPython(d), f.f); });
            return f;
        }, py::arg("d"))
        .def("__eq__", [](const CardFormat& a, const CardFormat& b) {
            return CardFormatToJson(a.f) == CardFormatToJson(b.f);
        })
        .def("__repr__", [](const CardFormat& f) {
            return "<CardFormat " + std::to_string(f.f.formatNum) + " " + Json(Tool::Utf8Text(f.f.pFormatName.Get())).dump() + ", " +
                   std::to_string(f.f.bitCount) + " bits>";
        });

    py::class_<ScannedReader>(m, "ScannedReader", "A reader that answered a scan of the line, and what it is")
        .def_property_readonly("address", [](const ScannedReader& r) { return r.found.address; })
        .def_property_readonly("family", [](const ScannedReader& r) { return r.found.finger ? "finger" : "hand"; },
                               "hand or finger")
        .def_property_readonly("model", [](const ScannedReader& r) { return ToPython(r.ToJson()["model"]); },
                               "The model's name (its number when it has none), or None")
        .def_property_readonly("serial_number",
                               [](const ScannedReader& r) { return ToPython(r.ToJson()["serialNumber"]); })
        .def_property_readonly("firmware", [](const ScannedReader& r) { return ToPython(r.ToJson()["firmware"]); },
                               "A hand reader's firmware version, a finger reader's flash version, or None")
        .def_property_readonly("check", [](const ScannedReader& r) { return LineScanCheckName(r.found.fcs); },
                               "The frame check it answered in: crc or checksum")
        .def("to_dict", [](const ScannedReader& r) { return ToPython(r.ToJson()); })
        .def("__repr__", [](const ScannedReader& r) {
            // The serial number is printed from the dict form, so a reader that did not describe
            // itself shows null.
            const Json j = r.ToJson();
            return "<ScannedReader " + std::string(r.found.finger ? "finger" : "hand") + " " +
                   std::to_string(r.found.address) + ", serial " + j["serialNumber"].dump() + ", " +
                   LineScanCheckName(r.found.fcs) + ">";
        });

    // --- the simulator
    py::class_<Simulator, std::shared_ptr<Simulator>>(m, "Simulator",
                                                      "Simulated hand readers, served in process, on a pty or TCP")
        .def(py::init<const std::vector<int>&, const std::string&, uint32_t, const std::vector<int>&,
                      const std::vector<int>&>(),
             py::arg("addresses") = std::vector<int>{1}, py::arg("family") = "kestrel", py::arg("line_rate") = 0,
             py::arg("finger_addresses") = std::vector<int>{}, py::arg("checksum_addresses") = std::vector<int>{})
        .def("serve_tcp", &Simulator::ServeTcp, py::arg("port") = 0,
             "Listens on 127.0.0.1 (0 picks a free port); returns the port")
        .def("serve_pty", &Simulator::ServePty, "Serves a pseudo-terminal; returns its path")
        .def("serve_modem", &Simulator::ServeModem, py::arg("escape_guard_ms") = 200,
             "A simulated dial-up modem on a pty whose calls reach these readers; returns its device")
        .def("set_modem_outcome", &Simulator::SetModemOutcome, py::arg("number"), py::arg("result"),
             "How a dial of `number` ends: connect, busy, no-answer, no-dialtone or error")
        .def("stop", &Simulator::Stop)
        .def("log_event", &Simulator::LogEvent, py::arg("address"), py::arg("format"), py::arg("user") = "",
             "Makes the reader log an event (a datalog format number) about a user")
        .def("user_count", &Simulator::UserCount, py::arg("address"))
        .def("unread_datalog_count", &Simulator::UnreadDatalogCount, py::arg("address"))
        .def("inject_silence", &Simulator::InjectSilence, py::arg("address"), py::arg("count") = 1,
             "The reader leaves its next `count` replies out")
        .def("inject_nak", &Simulator::InjectNak, py::arg("address"), py::arg("reason"), py::arg("after") = 0,
             py::arg("count") = 1,
             "The finger reader refuses `count` frames with a NAK of `reason`, after `after` answered ones")
        .def("set_prev_datalog", &Simulator::SetPrevDatalog, py::arg("address"), py::arg("mode"),
             "How the hand reader's previous-record command treats its read pointer: keeps or rewinds")
        .def("card_formats", &Simulator::CardFormats, py::arg("address"),
             "The card formats the finger reader stores, in number order")
        .def("has_key", &Simulator::HasKey, py::arg("address"), py::arg("kind"), py::arg("key"),
             py::arg("designator") = 1, py::arg("level") = 1, py::arg("key_type") = "read-a",
             "Whether the finger reader holds this key (keys are never read back)")
        .def("bells", &Simulator::Bells, py::arg("address"), "The bell schedule the hand reader holds")
        .def("__enter__", [](const std::shared_ptr<Simulator>& s) { return s; })
        .def("__exit__", [](Simulator& s, const py::args&) { s.Stop(); });

    // --- lines and readers
    py::class_<Line, std::shared_ptr<Line>>(m, "Line", "A line of readers; use it as a context manager")
        .def("close", &Line::Close)
        .def_property_readonly("closed", &Line::Closed)
        .def("capture", &Line::SetCapture, py::arg("path"),
             "Writes every frame both ways to a pcap file (secrets masked); None stops")
        .def("scan", &Line::Scan, py::arg("check") = "crc", py::arg("timeout") = kLineScanTimeoutMs / 1000.0,
             "Polls every address (hand readers 0 to 254 but 170, finger readers 0 to 32) once, `timeout` "
             "seconds each, in the frame check crc, checksum or both; returns the readers that answered")
        .def("hand_reader", [](const Line& l, int address) { return HandReader(l.State(), address); },
             py::arg("address"))
        .def("finger_reader", [](const Line& l, int address) { return FingerReader(l.State(), address); },
             py::arg("address"))
        .def("__enter__", [](const std::shared_ptr<Line>& l) { return l; })
        .def("__exit__", [](Line& l, const py::args&) { l.Close(); });

    // The four line classes add only a constructor (SimLine also its simulator); closing, scanning
    // and making readers come from Line. Each uses a shared_ptr holder like Line's, which pybind11
    // requires of a derived class.
    py::class_<TcpLine, Line, std::shared_ptr<TcpLine>>(m, "TcpLine", "A line behind a TCP line adaptor")
        .def(py::init<const std::string&, uint16_t, double, uint32_t, const std::string&>(), py::arg("host"),
             py::arg("port") = 3001, py::arg("timeout") = 2.0, py::arg("retries") = 3, py::arg("family") = "kestrel");
    // The arguments keep the order of the constructor's signature, and the defaults written here
    // are the only ones: the C++ constructors have none.
    py::class_<SerialLine, Line, std::shared_ptr<SerialLine>>(m, "SerialLine", "A line on a serial port")
        .def(py::init<const std::string&, uint32_t, double, uint32_t, const std::string&>(), py::arg("port"),
             py::arg("baud") = 9600, py::arg("timeout") = 2.0, py::arg("retries") = 3, py::arg("family") = "kestrel");
    // Two time-outs with different meanings: call_timeout for the call to be set up, timeout for
    // each reader's reply. The negative escape_guard means that none was chosen.
    py::class_<ModemLine, Line, std::shared_ptr<ModemLine>>(m, "ModemLine", "A line behind a dial-up modem")
        .def(py::init<const std::string&, const std::string&, uint32_t, double, double, uint32_t, const std::string&,
                      double>(),
             py::arg("device"), py::arg("number"), py::arg("baud") = 9600, py::arg("call_timeout") = 60.0,
             py::arg("timeout") = 2.0, py::arg("retries") = 3, py::arg("family") = "kestrel",
             py::arg("escape_guard") = -1.0);
    // Used without arguments, it makes a simulator with hand readers at addresses 1 and 2, so a
    // script can be tried with no hardware at all.
    py::class_<SimLine, Line, std::shared_ptr<SimLine>>(m, "SimLine", "A line to an in-process simulator")
        .def(py::init<const py::object&, const std::vector<int>&, const std::string&, double, uint32_t,
                      const std::vector<int>&>(),
             py::arg("simulator") = py::none(), py::arg("addresses") = std::vector<int>{1, 2},
             py::arg("family") = "kestrel", py::arg("timeout") = 2.0, py::arg("retries") = 3,
             py::arg("finger_addresses") = std::vector<int>{})
        .def_property_readonly("simulator", &SimLine::GetSimulator);

    // Has no constructor for Python: an object comes from hand_reader() of a line, which supplies
    // the shared state. The names with a leading underscore return one step of a walk, for the
    // generators of the package to build on.
    py::class_<HandReader>(m, "HandReader", "A hand reader at one address of a line")
        .def_property_readonly("address", &HandReader::Address)
        .def("status", &HandReader::GetStatus)
        .def("info", &HandReader::GetInfo)
        .def("clock", &HandReader::GetClock, "The reader's clock as a datetime")
        .def("set_clock", &HandReader::SetClock, py::arg("when") = py::none(),
             "Sets the reader's clock (the local time now by default)")
        .def("setup", &HandReader::GetSetup)
        .def("put_setup", &HandReader::PutSetup, py::arg("setup"))
        .def("ext_setup", &HandReader::GetExtSetup)
        .def("put_ext_setup", &HandReader::PutExtSetup, py::arg("setup"))
        .def("time_zones", &HandReader::GetTimeZones)
        .def("put_time_zones", &HandReader::PutTimeZones, py::arg("time_zones"))
        .def("put_bells", &HandReader::PutBells, py::arg("bells"),
             "Sends the bell schedule (readers have no command that reports it)")
        .def("put_user", &HandReader::PutUser, py::arg("user"))
        .def("get_user", &HandReader::GetUser, py::arg("id"), "The user, or None when the reader has none by that id")
        .def("remove_user", &HandReader::RemoveUser, py::arg("id"))
        .def("clear_users", &HandReader::ClearUsers)
        .def("beep", &HandReader::Beep, py::arg("length") = 1, py::arg("count") = 1)
        .def("_user_bank", &HandReader::UserBank)
        .def("_next_datalog", &HandReader::NextDatalog)
        .def("datalog_again", &HandReader::DatalogAgain,
             "The record the reader sent last in answer to a datalog read, or None; the next read answers "
             "the record after it")
        .def_property("prev_datalog_mode", &HandReader::PrevDatalogMode, &HandReader::SetPrevDatalogMode,
                      "How the reader's previous-record command treats its read pointer: keeps (default) or "
                      "rewinds")
        .def("__repr__", [](const HandReader& r) { return "<HandReader " + std::to_string(r.Address()) + ">"; });

    // Like HandReader, made only through a line. _next_user and _restart_walk share one position
    // per object, so a generator that starts over has to restart the walk first.
    py::class_<FingerReader>(m, "FingerReader", "A finger reader at one address of a line")
        .def_property_readonly("address", &FingerReader::Address)
        .def("status", &FingerReader::GetStatus)
        .def("clear_status", &FingerReader::ClearStatus, py::arg("what"),
             "Clears a latched status: cold-boot, user-modified, tamper or duress")
        .def("info", &FingerReader::GetInfo)
        .def("clock", &FingerReader::GetClock, "The reader's clock as a datetime")
        .def("set_clock", &FingerReader::SetClock, py::arg("when") = py::none())
        .def("beep", &FingerReader::Beep, py::arg("duration") = 1, py::arg("count") = 1)
        .def("idle", &FingerReader::Idle, py::arg("seconds"))
        .def("resume", &FingerReader::Resume)
        .def("setup", &FingerReader::GetSetup)
        .def("put_setup", &FingerReader::PutSetup, py::arg("setup"))
        .def("put_card_format", &FingerReader::PutCardFormat, py::arg("format"))
        .def("delete_card_format", &FingerReader::DeleteCardFormat, py::arg("number"))
        .def("clear_card_formats", &FingerReader::ClearCardFormats)
        .def("put_key", &FingerReader::PutKey, py::arg("kind"), py::arg("key"), py::arg("designator") = 1,
             py::arg("level") = 1, py::arg("key_type") = "read-a",
             "Loads a smart-card key: iclass (8 bytes), desfire (16, at `level`) or mifare (6, of `key_type`), "
             "taken from bytes, a bytearray or a memoryview (never str) and wiped after use")
        .def("get_user", &FingerReader::GetUser, py::arg("id"), py::arg("templates") = true,
             "The user, or None when the reader has none by that id")
        .def("put_user", &FingerReader::PutUser, py::arg("user"),
             "Stores the user; a user without templates is put as a header only")
        .def("remove_user", &FingerReader::RemoveUser, py::arg("id"))
        .def("clear_users", &FingerReader::ClearUsers)
        .def("_next_user", &FingerReader::NextUser, py::arg("templates"))
        .def("_restart_walk", &FingerReader::RestartWalk)
        .def("__repr__", [](const FingerReader& r) { return "<FingerReader " + std::to_string(r.Address()) + ">"; });
}
