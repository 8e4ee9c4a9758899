// rdrctl datalog dump and datalog follow: the hand readers' event log,
// written record by record so that no record read is lost.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "tools/rdrctl/commands/datalog_read.h"
#include "tools/rdrctl/host.h"
#include "tools/rdrctl/commands/groups.h"
#include "tools/rdrctl/commands/reader_support.h"
#include "tools/rdrctl/registry.h"

namespace Tarnwick::RdrAccess::Tool {
namespace {

struct DatalogOptions {
    std::string format;
    std::string output;
    bool all = false;
    uint32_t interval = 500;
    uint64_t count = 0;
    uint32_t retryMax = 30;
};

// ---------------------------------------------------------------- datalog

enum class LogFormat { Text, Json, Csv };

LogFormat ChosenFormat(const Context& ctx, const DatalogOptions& o) {
    const std::string& f = o.format;
    if (f.empty()) return ctx.json ? LogFormat::Json : LogFormat::Text;
    if (f == "text") return LogFormat::Text;
    if (f == "json") return LogFormat::Json;
    if (f == "csv") return LogFormat::Csv;
    throw UsageError("--format must be text, json or csv, not '" + f + "'");
}

constexpr size_t kDatalogLimit = 70000;

// Where a datalog dump goes: each record is written and flushed as soon as
// it is read, since reading moves the reader's pointer past it.
class DumpWriter {
public:
    DumpWriter(Context& ctx, LogFormat fmt, const std::string& path) : m_fmt(fmt), m_path(path), m_file(ctx.out) {
        if (!path.empty()) {
            bool exists = false;
            bool notRegular = false;
            std::string error;
            m_file = Host::OpenPrivateFile(path, Host::Create::Truncate, exists, notRegular, error);
            if (m_file == nullptr) throw UsageError("-o " + path + ": " + error);
            m_own = true;
        }
        // What comes before the first record shows an output that cannot be
        // written before anything is read.
        if (fmt == LogFormat::Csv && !Put(DatalogCsvHeader() + "\n")) throw OutputFailed(0);
        if (fmt == LogFormat::Json && !Put("[")) throw OutputFailed(0);
    }
    ~DumpWriter() {
        if (m_own) fclose(m_file);
    }
    DumpWriter(const DumpWriter&) = delete;
    DumpWriter& operator=(const DumpWriter&) = delete;

    bool Record(const KYR_DATALOG& d) {
        std::string line = m_fmt == LogFormat::Json  ? (m_count == 0 ? "\n  " : ",\n  ") + DatalogToJson(d).dump()
                           : m_fmt == LogFormat::Csv ? DatalogToCsv(d) + "\n"
                                                     : DatalogToText(d) + "\n";
        if (!Put(line)) return false;
        ++m_count;
        return true;
    }
    bool Finish() { return m_fmt != LogFormat::Json || Put(m_count == 0 ? "]\n" : "\n]\n"); }
    size_t Count() const noexcept { return m_count; }

    UsageError OutputFailed(size_t notWritten) const {
        const std::string where = m_path.empty() ? "standard output" : m_path;
        std::string text = "datalog dump: cannot write to " + where + ": " + std::strerror(errno);
        if (notWritten == 0) text += "; no record was read";
        return UsageError(text);
    }

private:
    bool Put(const std::string& text) {
        return std::fwrite(text.data(), 1, text.size(), m_file) == text.size() && std::fflush(m_file) == 0;
    }

    LogFormat m_fmt;
    std::string m_path;
    FILE* m_file;
    bool m_own = false;
    size_t m_count = 0;
};

int DatalogDump(Context& ctx, const DatalogOptions& o) {
    const LogFormat fmt = ChosenFormat(ctx, o);
    InstallInterruptHandlers();
    return WithHandReader(ctx, [&](Line& line, CKyrHandReader& r) {
        DumpWriter out(ctx, fmt, o.output);
        Progress bar(true, ctx.err, "reading the datalog", "record read", 0);
        size_t readCount = 0;
        const std::string what = "datalog dump";
        const auto written = [&] { return std::to_string(out.Count()) + " record(s) written"; };
        // Records read before are re-read backwards first: on a reader whose
        // previous-record command moves the pointer back, that moves it
        // back over them, so nothing is lost if they cannot be written, and
        // the forward pass repeats every one of them. A reader that keeps
        // its pointer answers the same record again: the walk ends there,
        // with that one record, and the forward pass repeats none. (Two
        // equal records in a row end the walk on a rewinding reader too:
        // the older records are then not shown again, and none is lost.)
        size_t repeats = 0;
        if (o.all) {
            std::vector<KYR_DATALOG> back;
            bool rewound = true;
            const auto bytesOf = [](KYR_DATALOG& d) {
                std::array<uint8_t, CKyrDatalog::kLength> b{};
                CKyrDatalog(&d).ToBinary(b.data());
                return b;
            };
            for (size_t i = 0; i < kDatalogLimit; ++i) {
                KYR_DATALOG d;
                InterruptibleStep(what, [] { return std::string("no record was written; every record stays on the reader"); },
                                  [&] { Expect("datalog", r, r.CmdGetPreviousDatalog(d)); });
                if (d.format == KYR_DLF_BUFFER_EMPTY) break;
                if (!back.empty() && bytesOf(d) == bytesOf(back.back())) {
                    rewound = false;
                    break;
                }
                back.push_back(d);
                bar.Step(++readCount);
            }
            for (auto it = back.rbegin(); it != back.rend(); ++it) {
                if (!out.Record(*it)) {
                    throw UsageError(std::string(out.OutputFailed(1).what()) + "; " + written() +
                                     "; every record stays on the reader");
                }
            }
            repeats = rewound ? back.size() : 0;
        }
        DatalogReads reads(r);
        // A record is written at once, before the next is asked for; a
        // signal is acted on between records, so none is read and dropped.
        const auto write = [&](const KYR_DATALOG& d) {
            if (out.Record(d)) {
                reads.Written(d);
                line.CheckWriters();
                return;
            }
            // The record is read but not written: step the reader back over
            // it, so that the next dump reads it again.
            const UsageError failed = out.OutputFailed(1);
            // Only a reader whose previous-record command moves its pointer
            // back can be stepped back; from any other the record is shown
            // here, so that it is not lost with the output.
            KYR_DATALOG back;
            const bool stepped = r.GetPrevDatalogMode() == KYR_PREV_DATALOG_REWINDS &&
                                 r.CmdGetPreviousDatalog(back) == 1 && back.format != KYR_DLF_BUFFER_EMPTY;
            throw UsageError(std::string(failed.what()) + "; " + written() + "; " +
                             (stepped ? "the reader was stepped back: the record not written remains on it "
                                        "to be read again"
                                      : "the reader cannot be stepped back; the record read and not written: " +
                                            DatalogToText(d)));
        };
        for (size_t i = 0; i < kDatalogLimit; ++i) {
            StopIfInterrupted(what, written() + "; the records not read stay on the reader");
            KYR_DATALOG d;
            bool more = false;
            try {
                more = reads.Next(d);
            } catch (const ReaderFailure& e) {
                // The reply may have been lost with its record: take it again
                // when the line answers, so that it is written before the end.
                KYR_DATALOG lost;
                bool recovered = false;
                try {
                    recovered = reads.Recover(lost);
                } catch (const ReaderFailure&) {
                }
                if (recovered && repeats == 0) write(lost);
                if (Interrupted()) {
                    throw InterruptedStop(what + ": interrupted by " + InterruptSignalName() + ": " + written() +
                                          "; the records not read stay on the reader");
                }
                throw ReaderFailure(std::string(e.what()) + " (" + std::to_string(out.Count()) +
                                        " record(s) written before)",
                                    e.Error(), e.Code(), e.DataError());
            }
            if (!more) break;
            bar.Step(++readCount);
            if (repeats > 0) {
                --repeats;
                continue;
            }
            write(d);
        }
        if (!out.Finish()) throw out.OutputFailed(1);
        if (!o.output.empty()) {
            std::fprintf(ctx.err, "%zu record(s) of %s written to %s\n", out.Count(), Who(r).c_str(),
                         o.output.c_str());
        }
    });
}

// Where `datalog follow` writes: one line per record, flushed before the
// next record is asked for.
void FollowLine(Context& ctx, LogFormat fmt, const KYR_DATALOG& d, uint64_t written) {
    const std::string line = fmt == LogFormat::Json  ? DatalogToJson(d).dump()
                             : fmt == LogFormat::Csv ? DatalogToCsv(d)
                                                     : DatalogToText(d);
    if (std::fprintf(ctx.out, "%s\n", line.c_str()) < 0 || std::fflush(ctx.out) != 0) {
        throw UsageError("datalog follow: cannot write to standard output: " + std::string(std::strerror(errno)) +
                         "; " + std::to_string(written) + " record(s) written; the record read last was not written");
    }
}

int DatalogFollow(Context& ctx, const DatalogOptions& o) {
    const LogFormat fmt = ChosenFormat(ctx, o);
    if (o.interval < 10 || o.interval > 60000) throw UsageError("--interval must be 10 to 60000 ms, not " + std::to_string(o.interval));
    if (o.retryMax < 1 || o.retryMax > 3600) throw UsageError("--retry-max must be 1 to 3600 seconds, not " + std::to_string(o.retryMax));
    InstallInterruptHandlers();
    const std::string what = "datalog follow";
    if (fmt == LogFormat::Csv) std::fprintf(ctx.out, "%s\n", DatalogCsvHeader().c_str());
    std::fflush(ctx.out);
    uint64_t written = 0;
    const uint64_t count = o.count;
    const auto stop = [&] {
        StopIfInterrupted(what, std::to_string(written) + " record(s) written; no record was read and not written");
    };
    std::unique_ptr<Line> line;
    std::unique_ptr<DatalogReads> reads;
    bool recover = false;  // a get failed: its record may have to be taken again
    // Outages: the first failure is reported, then the wait doubles up to
    // --retry-max until the line answers again.
    using Clock = std::chrono::steady_clock;
    bool down = false;
    Clock::time_point downSince = Clock::now();
    uint32_t waitMs = 500;
    const uint32_t maxMs = o.retryMax * 1000;
    const auto emit = [&](const KYR_DATALOG& d) {
        FollowLine(ctx, fmt, d, written);
        ++written;
        reads->Written(d);
        line->CheckWriters();
    };
    while (count == 0 || written < count) {
        stop();
        try {
            if (!line) {
                line = Line::Open(ctx.line);
                auto fresh = std::make_unique<DatalogReads>(line->Reader());
                if (reads) fresh->TakeLastFrom(*reads);
                reads = std::move(fresh);
            }
            CKyrHandReader& r = line->Reader();
            if (recover) {
                KYR_DATALOG lost;
                if (reads->Recover(lost)) emit(lost);
                recover = false;
                if (count != 0 && written >= count) break;
            }
            KYR_STATUS s;
            Expect(what + ": status", r, r.CmdGetStatus(&s));
            if (down) {
                const auto secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - downSince).count();
                std::fprintf(ctx.err, "rdrctl: %s: the line answers again after %lld s; carrying on after record %llu\n",
                             what.c_str(), static_cast<long long>(secs), static_cast<unsigned long long>(written));
                std::fflush(ctx.err);
                down = false;
                waitMs = 500;
            }
            if (s.dlog_rdy != 0) {
                for (size_t i = 0; i < kDatalogLimit && (count == 0 || written < count); ++i) {
                    stop();
                    KYR_DATALOG d;
                    recover = true;
                    const bool got = reads->Next(d);
                    recover = false;
                    if (!got) break;
                    emit(d);
                }
                if (count != 0 && written >= count) break;
            }
            SleepUnlessInterrupted(o.interval);
        } catch (const ReaderFailure& e) {
            if (Interrupted()) {
                // The cancelled get's record, if the line still answers.
                if (recover && line && reads) {
                    KYR_DATALOG lost;
                    try {
                        if (reads->Recover(lost)) emit(lost);
                    } catch (const ReaderFailure&) {
                    }
                }
                stop();
            }
            if (!down) {
                down = true;
                downSince = Clock::now();
                std::fprintf(ctx.err, "rdrctl: %s: %s; %llu record(s) written so far; trying again (every %u s at most)\n",
                             what.c_str(), e.what(), static_cast<unsigned long long>(written), o.retryMax);
                std::fflush(ctx.err);
            }
            SleepUnlessInterrupted(waitMs);
            waitMs = std::min(waitMs * 2, maxMs);
        }
    }
    if (line) line->CheckWriters();
    return kExitOk;
}

}  // namespace

void RegisterDatalog(Registry& reg) {
    DatalogOptions& o = reg.Options<DatalogOptions>();
    CLI::App* datalog = reg.Group(reg.Root(), "datalog", "Read the reader's event log");
    CLI::App* dump = reg.Command(*datalog, "dump", "Print the records waiting to be read",
                                 HandOnly(o, DatalogDump));
    dump->add_option("--format", o.format, "text, json or csv (default text, json with --json)");
    dump->add_flag("--all", o.all, "Every record the reader still holds, also those read before");
    reg.Output(dump, o.output, "Write to this file");
    CLI::App* follow = reg.Command(*datalog, "follow", "Print new records as they come, until interrupted",
                                   HandOnly(o, DatalogFollow));
    follow->add_option("--format", o.format, "text, json (one object per line) or csv");
    follow->add_option("--interval", o.interval, "Polling interval in ms (default 500)");
    follow->add_option("--count", o.count, "Stop after this many records");
    follow->add_option("--retry-max", o.retryMax,
                       "Longest wait in seconds between attempts to reach the reader again after a line failure "
                       "(default 30)");
}

}  // namespace Tarnwick::RdrAccess::Tool
