// rdrctl.exe end to end on Windows: the tool and the simulator run as
// Windows processes (CreateProcess, their output through pipes), the line
// is loopback TCP. The POSIX suite of the tool (tests/tools/) starts its
// processes through fork and exec and is not run here.
#include <windows.h>

#include <gtest/gtest.h>

#include <mutex>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Filled in by Child::Wait. After a failed start it keeps these defaults, exit code 0 included,
// and the failure recorded by the Child constructor is what fails the test.
struct Result {
    DWORD exitCode = 0;
    std::string out;
    std::string err;
};

// One quoted command-line word, as the C runtime splits them.
std::string Quote(const std::string& w) {
    // A word without blanks or quotes passes unchanged, backslashes included. The empty word is
    // quoted, or it would vanish from the command line.
    if (!w.empty() && w.find_first_of(" \t\"") == std::string::npos) return w;
    std::string q = "\"";
    size_t slashes = 0;
    for (char c : w) {
        if (c == '\\') {
            ++slashes;
            continue;
        }
        // Backslashes count as escapes just before a quote. There the run is doubled and one more
        // escapes the quote: one backslash and a quote become three backslashes and a quote.
        // Before other characters the run is copied as it is.
        q.append(c == '"' ? slashes * 2 + 1 : slashes, '\\');
        slashes = 0;
        q += c;
    }
    // The closing quote follows, so a trailing run is doubled: a word ending in one backslash ends
    // in two, and the quote still closes the word.
    q.append(slashes * 2, '\\');
    return q + "\"";
}

// A child process with its standard output and error read into strings by
// threads of their own; killed by its handle when it outlives `Wait`.
class Child {
public:
    Child(const std::string& exe, const std::vector<std::string>& args) {
        std::string cmd = Quote(exe);
        for (const auto& a : args) cmd += " " + Quote(a);
        // TRUE makes the handles inheritable, which the child's ends need. The read ends are taken
        // out again below, as they belong to this process.
        SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
        HANDLE outR = nullptr, outW = nullptr, errR = nullptr, errW = nullptr;
        EXPECT_TRUE(::CreatePipe(&outR, &outW, &sa, 0));
        EXPECT_TRUE(::CreatePipe(&errR, &errW, &sa, 0));
        ::SetHandleInformation(outR, HANDLE_FLAG_INHERIT, 0);
        ::SetHandleInformation(errR, HANDLE_FLAG_INHERIT, 0);
        // With STARTF_USESTDHANDLES all three handles are given. Input from NUL ends at once, so a
        // child that reads it does not wait for a console.
        const HANDLE nul = ::CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                         nullptr);
        STARTUPINFOA si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = nul;
        si.hStdOutput = outW;
        si.hStdError = errW;
        // With no application name the program is taken from the first word of cmd, so the path is
        // quoted like the arguments.
        m_started = ::CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &m_pi) != 0;
        EXPECT_TRUE(m_started) << cmd << ": CreateProcess error " << ::GetLastError();
        ::CloseHandle(outW);
        ::CloseHandle(errW);
        ::CloseHandle(nul);
        // This process has closed its write ends by now; while one stayed open, ReadFile would not
        // see the end of the pipe and the joins would hang. With a thread per pipe, a child that
        // fills one is not blocked while the other is read.
        m_outThread = std::thread([this, outR] { Drain(outR, m_out); });
        m_errThread = std::thread([this, errR] { Drain(errR, m_err); });
    }
    ~Child() {
        if (m_started) {
            // Killing comes before the joins: the readers finish once the child's write ends are
            // gone. After Wait the threads are already joined, hence the joinable checks.
            Kill();
            ::CloseHandle(m_pi.hThread);
            ::CloseHandle(m_pi.hProcess);
        }
        if (m_outThread.joinable()) m_outThread.join();
        if (m_errThread.joinable()) m_errThread.join();
    }

    // Waits up to `ms` for the end; the process is killed after that.
    Result Wait(DWORD ms = 60000) {
        Result r;
        if (!m_started) return r;
        if (::WaitForSingleObject(m_pi.hProcess, ms) != WAIT_OBJECT_0) {
            // Not fatal: the killed process still yields its output so far, with the exit code 1
            // that Kill gives it.
            ADD_FAILURE() << "the process did not end within " << ms << " ms";
            Kill();
        }
        ::GetExitCodeProcess(m_pi.hProcess, &r.exitCode);
        // The joins come before the copies, so the strings are complete and need no lock. A thread
        // cannot be joined twice, so call Wait once per started child.
        m_outThread.join();
        m_errThread.join();
        r.out = m_out;
        r.err = m_err;
        return r;
    }

    // The output so far (taken while the process runs).
    std::string OutputSoFar() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_out;
    }

    void Kill() {
        // A wait of 0 ms just asks whether the process still runs, so a repeated Kill does
        // nothing. TerminateProcess returns before the process is gone, hence the second wait.
        if (::WaitForSingleObject(m_pi.hProcess, 0) == WAIT_TIMEOUT) {
            ::TerminateProcess(m_pi.hProcess, 1);
            ::WaitForSingleObject(m_pi.hProcess, 10000);
        }
    }

private:
    // Owns `h` and closes it at the end of the pipe. The lock is held for the append and not for
    // the blocking read, so OutputSoFar does not wait for a silent child.
    void Drain(HANDLE h, std::string& into) {
        char buf[4096];
        DWORD n = 0;
        while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            into.append(buf, n);
        }
        ::CloseHandle(h);
    }

    PROCESS_INFORMATION m_pi{};
    bool m_started = false;
    std::mutex m_mutex;
    std::string m_out;
    std::string m_err;
    std::thread m_outThread;
    std::thread m_errThread;
};

Result RunTool(const std::vector<std::string>& args) { return Child(RDRCTL_PATH, args).Wait(); }

std::string ReadAll(const std::filesystem::path& p) {
    // Binary mode keeps line ends as written. A file that cannot be opened gives an empty string,
    // which the callers' checks on the content then report.
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A free loopback port nobody listens on (for the refused connection).
unsigned short ClosedPort() {
    // The simulator's port range is high; a port just freed by a listener
    // that ended is refused.
    Child sim(RDRACCESS_SIM_PATH, {"--tcp", "0"});
    std::string port;
    // Polls for at most 400 times 25 ms, about 10 s.
    for (int i = 0; i < 400 && port.empty(); ++i) {
        const std::string out = sim.OutputSoFar();
        const auto at = out.find("tcp 127.0.0.1:");
        // The line end must have arrived too, or a port cut off between two reads of the pipe
        // could be taken for the whole number.
        if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
            port = out.substr(at + 14, out.find_first_not_of("0123456789", at + 14) - at - 14);
        }
        if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // The listener must be gone before the caller connects, so the process is ended here and not
    // left to the destructor.
    sim.Kill();
    return port.empty() ? 1 : static_cast<unsigned short>(std::stoi(port));
}

// Gives each test a simulator of its own with readers at addresses 1 and 2, and a directory for
// its files.
class RdrctlExe : public ::testing::Test {
protected:
    void SetUp() override {
        m_sim = std::make_unique<Child>(RDRACCESS_SIM_PATH, std::vector<std::string>{"--tcp", "0", "--addr", "1", "--addr", "2"});
        std::string port;
        for (int i = 0; i < 400 && port.empty(); ++i) {
            const std::string out = m_sim->OutputSoFar();
            const auto at = out.find("tcp 127.0.0.1:");
            if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
                port = out.substr(at + 14, out.find_first_not_of("0123456789", at + 14) - at - 14);
            }
            if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        // A fatal failure here skips the test body, but TearDown still runs.
        ASSERT_FALSE(port.empty()) << "the simulator did not listen";
        m_tcp = "127.0.0.1:" + port;
        // The process id keeps test processes running side by side out of each other's files.
        m_dir = std::filesystem::temp_directory_path() /
                ("rdrctl-exe-test-" + std::to_string(::GetCurrentProcessId()));
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override {
        m_sim.reset();
        std::error_code ec;
        // The error_code form does not throw, so a file that cannot be deleted does not fail the
        // test.
        std::filesystem::remove_all(m_dir, ec);
    }
    Result Tool(std::vector<std::string> args) {
        // The line options go in front of the command and its own options. Tests that give another
        // line, or none, call RunTool directly.
        args.insert(args.begin(), {"--tcp", m_tcp});
        return RunTool(args);
    }

    std::unique_ptr<Child> m_sim;
    std::string m_tcp;
    std::filesystem::path m_dir;
};

TEST_F(RdrctlExe, CommandsAnswerOverTcp) {
    struct Case {
        std::vector<std::string> args;
        const char* text;
    };
    const Case cases[] = {
        {{"status"}, "reader 1: status"},
        {{"info"}, "promName: SIMULATED READER"},
        {{"--json", "info"}, "\"firmwareVersion\""},
        {{"--addr", "2", "status"}, "reader 2: status"},
        {{"datalog", "dump", "--all", "--format", "csv"}, "address,time,format,event,operand,operator,raw1,raw2"},
    };
    for (const auto& c : cases) {
        const Result r = Tool(c.args);
        EXPECT_EQ(r.exitCode, 0u) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.out.find(c.text), std::string::npos) << c.args.back() << ": " << r.out;
    }
}

// The files the tool writes on Windows: an export (made or emptied), the
// backup of an import (made only where nothing is), a trace (appended).
TEST_F(RdrctlExe, UsersExportImportBackupAndTrace) {
    const std::string file = (m_dir / "users.json").string();
    const std::string trace = (m_dir / "trace.log").string();
    const Result exp = Tool({"--trace", trace, "users", "export", file});
    ASSERT_EQ(exp.exitCode, 0u) << exp.err;
    EXPECT_NE(ReadAll(file).find("\"count\": 0"), std::string::npos) << ReadAll(file);
    EXPECT_FALSE(ReadAll(trace).empty());

    // The export came from the default reader, and the import goes to reader 2, whose own users
    // are saved first.
    const Result imp = Tool({"--trace", trace, "--addr", "2", "users", "import", file});
    ASSERT_EQ(imp.exitCode, 0u) << imp.err;
    const auto at = imp.err.find("were saved to ");
    ASSERT_NE(at, std::string::npos) << imp.err;
    std::string backup = imp.err.substr(at + 14);
    // Cuts at either character, since text output on Windows may end its lines with "\r\n".
    backup = backup.substr(0, backup.find_first_of("\r\n"));
    // rfind from position 0 tests for a prefix: the backup lies beside the imported file and
    // carries its name.
    EXPECT_EQ(backup.rfind(file + ".before-import-", 0), 0u) << backup;
    EXPECT_NE(ReadAll(backup).find("\"count\": 0"), std::string::npos);
}

TEST_F(RdrctlExe, UsageErrorsExitTwo) {
    struct Case {
        std::vector<std::string> args;
        const char* text;
    };
    // The fixture's directory exists, so it is refused for its kind and not as missing; NUL does
    // the same for a device.
    const std::string dir = m_dir.string();
    const Case cases[] = {
        {{"no-such-command"}, ""},
        {{"users", "import", dir}, "not a regular file"},
        {{"users", "import", "NUL"}, "not a regular file"},
        {{"datalog", "dump", "-o", dir}, "not a regular file"},
        {{"users", "import", (m_dir / "missing.json").string()}, "missing.json"},
    };
    for (const auto& c : cases) {
        const Result r = Tool(c.args);
        EXPECT_EQ(r.exitCode, 2u) << c.args.back() << ": " << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << c.args.back() << ": " << r.err;
    }
    // Past Tool, which would add --tcp.
    const Result none = RunTool({"status"});
    EXPECT_EQ(none.exitCode, 2u) << none.err;
    EXPECT_NE(none.err.find("no line given"), std::string::npos) << none.err;
}

// The in-process simulated line: a loopback socket pair on Windows.
TEST(RdrctlExeLine, SimLineAnswers) {
    const Result r = RunTool({"--sim", "--addr", "2", "status"});
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    EXPECT_NE(r.out.find("reader 2: status"), std::string::npos) << r.out;
}

TEST(RdrctlExeLine, RefusedConnectionExitsOne) {
    const unsigned short port = ClosedPort();
    // A well-formed command whose line fails exits with 1, apart from the 2 of usage errors.
    const Result r = RunTool({"--tcp", "127.0.0.1:" + std::to_string(port), "status"});
    EXPECT_EQ(r.exitCode, 1u) << r.err;
    EXPECT_NE(r.err.find("KYR_ERROR_"), std::string::npos) << r.err;
}

}  // namespace
