// The documentation's commands, run as printed: every `rdrctl` and
// `rdraccess-sim` line of the shell blocks of the README, the quick start
// and the command reference, through /bin/sh from a scratch directory that
// holds a copy of docs/examples/, with the built tools first on PATH.
//
// Two things differ from a user's shell, both for running beside other tests
// on one machine: a simulator line ending in '&' listens on a free port
// instead of 3001, and the commands that follow it reach that port; a
// `datalog follow` without --count is interrupted after a moment, as a user
// would with Ctrl-C. Commands for a real line (a serial device, an adaptor's
// address) cannot run here and are passed over.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "subprocess.h"

using ToolTest::Child;
using ToolTest::Result;

#ifdef RDRACCESS_SIM_PATH
namespace {

namespace fs = std::filesystem;

const fs::path kSource = RDR_SOURCE_DIR;

std::string ReadText(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The line without a trailing "# comment" (a '#' outside quotes after a blank).
std::string WithoutComment(const std::string& line) {
    char quote = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote != 0) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '#' && i > 0 && line[i - 1] == ' ') {
            std::string s = line.substr(0, i);
            while (!s.empty() && s.back() == ' ') s.pop_back();
            return s;
        }
    }
    return line;
}

// The lines of the ```sh blocks of a Markdown file.
std::vector<std::string> ShellLines(const fs::path& file) {
    std::vector<std::string> out;
    std::istringstream in(ReadText(file));
    bool inBlock = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("```", 0) == 0) {
            inBlock = !inBlock && line == "```sh";
            continue;
        }
        if (inBlock) out.push_back(WithoutComment(line));
    }
    return out;
}

bool StartsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

class DocumentedCommands {
public:
    explicit DocumentedCommands(std::string dir) : m_dir(std::move(dir)) {}

    std::vector<std::string> Script(const std::string& line) const {
        const std::string path = fs::path(RDRCTL_PATH).parent_path().string() + ":" +
                                 fs::path(RDRACCESS_SIM_PATH).parent_path().string();
        return {"-c", "PATH='" + path + "':\"$PATH\"; export PATH; cd '" + m_dir + "' && exec " + line};
    }

    // Runs one documented line; failures are reported against it.
    void Run(std::string line) {
        SCOPED_TRACE(line);
        const bool server = !line.empty() && line.back() == '&';
        if (server) {
            line.pop_back();
            while (!line.empty() && line.back() == ' ') line.pop_back();
            ReplaceAll(line, " 3001", " 0");
            StopServer();
            m_server = std::make_unique<Child>("/bin/sh", Script(line));
            m_server->Pump(std::chrono::milliseconds(10000), "readers:");
            const std::string out = m_server->Out();
            const auto pos = out.find("tcp 127.0.0.1:");
            ASSERT_NE(pos, std::string::npos) << out << m_server->Err();
            m_port = out.substr(pos + 14, out.find('\n', pos) - pos - 14);
            ++m_ran;
            return;
        }
        if (!m_port.empty()) {
            ReplaceAll(line, "--tcp 127.0.0.1:3001 ", "--tcp 127.0.0.1 ");
            ReplaceAll(line, "--tcp 127.0.0.1 ", "--tcp 127.0.0.1:" + m_port + " ");
        }
        Result r;
        // A follow without --count runs until interrupted: ended by SIGINT, it exits 130.
        int expected = 0;
        if (line.find("datalog follow") != std::string::npos && line.find("--count") == std::string::npos) {
            Child follow("/bin/sh", Script(line));
            follow.Pump(std::chrono::milliseconds(500));
            follow.Signal(SIGINT);
            r = follow.Wait(std::chrono::milliseconds(10000));
            expected = 130;
        } else {
            r = ToolTest::Run("/bin/sh", Script(line));
        }
        EXPECT_EQ(r.exitCode, expected) << r.out << r.err;
        ++m_ran;
    }

    void StopServer() {
        if (!m_server) return;
        m_server->Signal(SIGTERM);
        const Result end = m_server->Wait(std::chrono::milliseconds(10000));
        EXPECT_EQ(end.exitCode, 0) << end.out << end.err;
        m_server.reset();
        m_port.clear();
    }

    int Ran() const { return m_ran; }

private:
    std::string m_dir;
    std::unique_ptr<Child> m_server;
    std::string m_port;
    int m_ran = 0;
};

// A command for a line this machine does not have.
bool NeedsARealLine(const std::string& line) {
    return line.find("--serial /dev/tty") != std::string::npos ||
           (line.find("--tcp ") != std::string::npos && line.find("--tcp 127.0.0.1") == std::string::npos);
}

}  // namespace

TEST(DocumentedCommands, EveryToolCommandOfTheDocsRunsAsPrinted) {
    rdrtest::ScratchDir dir{"quick-start"};
    fs::create_directories(dir / "docs");
    fs::copy(kSource / "docs" / "examples", dir / "docs" / "examples", fs::copy_options::recursive);
    for (const char* doc : {"README.md", "docs/quick-start.md", "docs/rdrctl.md"}) {
        SCOPED_TRACE(doc);
        DocumentedCommands commands(dir.path().string());
        int passedOver = 0;
        for (const std::string& line : ShellLines(kSource / doc)) {
            if (!StartsWith(line, "rdrctl ") && !StartsWith(line, "rdraccess-sim ")) continue;
            if (NeedsARealLine(line)) {
                ++passedOver;
                continue;
            }
            commands.Run(line);
        }
        commands.StopServer();
        EXPECT_GT(commands.Ran(), 0);
        EXPECT_LE(passedOver, 4);  // the real-line examples, nothing more
    }
}

// Every sample file is shipped where the docs name it, and named by them.
TEST(DocumentedCommands, SampleFilesAreTheOnesTheDocsName) {
    std::string docs;
    for (const char* doc : {"README.md", "docs/quick-start.md", "docs/rdrctl.md"}) docs += ReadText(kSource / doc);
    int files = 0;
    for (const auto& entry : fs::directory_iterator(kSource / "docs" / "examples")) {
        const std::string name = "docs/examples/" + entry.path().filename().string();
        EXPECT_NE(docs.find(name), std::string::npos) << name;
        ++files;
    }
    EXPECT_GT(files, 0);
    for (size_t pos = 0; (pos = docs.find("docs/examples/", pos)) != std::string::npos; ++pos) {
        const size_t end = docs.find_first_of(" `)\n\"", pos);
        const std::string named = docs.substr(pos, end - pos);
        if (named == "docs/examples/") continue;
        EXPECT_TRUE(fs::exists(kSource / named)) << named;
    }
}
#endif
