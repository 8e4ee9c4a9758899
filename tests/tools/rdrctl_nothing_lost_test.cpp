// rdrctl loses no punch and no user: a signal, a dropped line, a repeated
// identifier, a blocking input or a full disk. The built tool runs as a child
// process against simulated readers on loopback TCP (and a proxy between
// them that the test kills), and is sent real signals.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "rdraccess/datalog.h"
#include "rdraccess/hand_reader.h"
#include "rdraccess/protocol_codes.h"
#include "rdraccess/sim.h"
#include "rdraccess/user.h"
#include "subprocess.h"
#include "tool_line.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Sim;
using ToolTest::Child;
using ToolTest::Result;
using Json = nlohmann::json;

namespace {

const std::string kTool = RDRCTL_PATH;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t Lines(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

SimUserImage UserImage(uint32_t n) {
    KYR_USER_RECORD u;
    u.pID.SetID(std::to_string(100000 + n));
    for (size_t i = 0; i < u.pTemplateVector.str.size(); ++i) {
        u.pTemplateVector.str[i] = static_cast<uint8_t>(n * 7 + i * 13);
    }
    u.timeZone = static_cast<uint8_t>(n % 60);
    SimUserImage image{};
    CKyrUserRecord codec(&u);
    codec.ToBinary(image.data());
    return image;
}

// Distinct records: the operand counts them, from `first`.
void LogRecords(SimHandReader& r, uint32_t n, uint32_t first = 0) {
    for (uint32_t i = first; i < first + n; ++i) {
        r.LogEvent(KYR_DLF_IDENTITY_VERIFIED,
                   SimId{0, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1},
                   {});
    }
}

// Readers at addresses 1 and 2 served on loopback TCP.
class Lost : public ::testing::Test {
protected:
    void SetUp() override {
        for (uint8_t a : {1, 2}) {
            SimReaderConfig cfg;
            cfg.address = a;
            m_line.AddReader(cfg);
        }
        std::string error;
        m_server = SimServer::ListenTcp(m_line, 0, &error);
        ASSERT_TRUE(m_server) << error;
    }
    void TearDown() override {
        if (m_server) m_server->Stop();
    }
    std::string Tcp() const { return "127.0.0.1:" + std::to_string(m_server->Port()); }
    std::vector<std::string> Args(std::vector<std::string> extra, const std::string& tcp = {}) const {
        std::vector<std::string> all = {"--tcp", tcp.empty() ? Tcp() : tcp, "--timeout", "300", "--retries", "1"};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
    Result Tool(std::vector<std::string> extra) { return ToolTest::Run(kTool, Args(std::move(extra))); }
    SimHandReader& Sim(uint8_t address) { return *m_line.FindReader(address); }
    std::string File(const std::string& name) const { return (m_dir / name).string(); }

    SimLine m_line;
    std::unique_ptr<SimServer> m_server;
    rdrtest::ScratchDir m_dir{"rdrctl-lost"};
};

// A TCP proxy on loopback between the tool and the simulator, killed (every
// connection and the listener closed) and started again on the same port.
class Proxy {
public:
    explicit Proxy(uint16_t upstream) : m_upstream(upstream) {}
    ~Proxy() { Kill(); }

    bool Start(uint16_t port = 0) {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(m_listen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_listen, 4) != 0) return false;
        socklen_t len = sizeof a;
        getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
        m_stop = false;
        m_thread = std::thread([this] { Serve(); });
        return true;
    }
    void Kill() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_listen >= 0) close(m_listen);
        m_listen = -1;
    }
    uint16_t Port() const { return m_port; }

private:
    void Serve() {
        int client = -1, server = -1;
        for (int ticks = 0; !m_stop && ticks < 60000; ++ticks) {  // bounded: 10 minutes of 10 ms ticks
            std::vector<pollfd> fds{{m_listen, POLLIN, 0}};
            if (client >= 0) fds.push_back({client, POLLIN, 0});
            if (server >= 0) fds.push_back({server, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 10) <= 0) continue;
            if ((fds[0].revents & POLLIN) != 0) {
                const int c = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) close(client);
                if (server >= 0) close(server);
                client = c;
                server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in a{};
                a.sin_family = AF_INET;
                a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                a.sin_port = htons(m_upstream);
                if (connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
                    close(client);
                    close(server);
                    client = server = -1;
                }
                continue;
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (fds[i].revents == 0) continue;
                char buf[4096];
                const ssize_t n = read(fds[i].fd, buf, sizeof buf);
                const int to = fds[i].fd == client ? server : client;
                if (n <= 0 || write(to, buf, static_cast<size_t>(n)) != n) {
                    close(client);
                    close(server);
                    client = server = -1;
                    break;
                }
            }
        }
        if (client >= 0) close(client);
        if (server >= 0) close(server);
    }

    uint16_t m_upstream;
    uint16_t m_port = 0;
    int m_listen = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

template <class Reader>
constexpr bool kCanReadAgain = requires(Reader& r, KYR_DATALOG& d) { r.CmdGetDatalogAgain(d); };

// The operands of the records a follow printed as JSON lines.
std::vector<std::string> Operands(const std::string& out) {
    std::vector<std::string> ops;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        const Json j = Json::parse(line, nullptr, false);
        if (j.is_object() && j.contains("operand")) ops.push_back(j["operand"]);
    }
    return ops;
}

}  // namespace

TEST_F(Lost, FollowCountReadsExactlyThatManyRecords) {
    LogRecords(Sim(1), 200);
    const Result r = Tool({"--json", "datalog", "follow", "--count", "3", "--interval", "20"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(Operands(r.out).size(), 3u) << r.out;
    EXPECT_EQ(Sim(1).GetUnreadDatalogCount(), 197u);
}

TEST_F(Lost, FollowRidesOutAKilledProxyAndARestartedSimulator) {
    Proxy proxy(m_server->Port());
    ASSERT_TRUE(proxy.Start());
    const std::string via = "127.0.0.1:" + std::to_string(proxy.Port());
    m_line.SetLineRate(9600);
    LogRecords(Sim(1), 60);
    Child follow(kTool, Args({"--json", "datalog", "follow", "--count", "90", "--interval", "20", "--retry-max", "1"}, via));
    ASSERT_TRUE(follow.Started());
    // Some records through, then the proxy dies mid-run.
    for (int i = 0; i < 300 && Operands(follow.Out()).size() < 10; ++i) follow.Pump(std::chrono::milliseconds(20));
    ASSERT_GE(Operands(follow.Out()).size(), 10u) << follow.Err();
    proxy.Kill();
    follow.Pump(std::chrono::milliseconds(1500));
    ASSERT_TRUE(proxy.Start(proxy.Port()));
    // Then the simulator goes away and comes back on its port.
    for (int i = 0; i < 500 && Operands(follow.Out()).size() < 40; ++i) follow.Pump(std::chrono::milliseconds(20));
    const uint16_t port = m_server->Port();
    m_server->Stop();
    follow.Pump(std::chrono::milliseconds(1500));
    std::string error;
    m_server = SimServer::ListenTcp(m_line, port, &error);
    ASSERT_TRUE(m_server) << error;
    LogRecords(Sim(1), 40, 1000);
    const Result r = follow.Wait(std::chrono::milliseconds(60000));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto ops = Operands(r.out);
    ASSERT_EQ(ops.size(), 90u) << r.err;
    // Every record once, in order: none written twice.
    std::vector<uint32_t> numbers;
    for (const auto& op : ops) numbers.push_back(static_cast<uint32_t>(std::stoul(op.substr(2, 6), nullptr, 16)));
    EXPECT_TRUE(std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<>()) == numbers.end()) << r.out;
    // A reply lost with the line is taken again where the library can read
    // the last record again: then none is dropped either.
    if constexpr (kCanReadAgain<CKyrHandReader>) {
        for (size_t i = 0; i < numbers.size(); ++i) {
            EXPECT_EQ(numbers[i], i < 60 ? i : 1000 + (i - 60)) << "record " << i;
        }
    }
    // Each outage is reported on standard error, and its end.
    EXPECT_NE(r.err.find("trying again"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the line answers again"), std::string::npos) << r.err;
}

// A signal during a long command: the frame on the line is finished, what
// was done is said, and the exit status is 128 + the signal.
TEST_F(Lost, SignalsStopLongCommandsSayingWhatWasDone) {
    for (uint32_t n = 0; n < 500; ++n) ASSERT_TRUE(Sim(1).AddUser(UserImage(n)));
    const std::string users = File("users.json");
    ASSERT_EQ(Tool({"users", "export", users}).exitCode, 0);
    m_line.SetLineRate(9600);
    struct Case {
        std::vector<std::string> args;
        int signal;
        std::vector<std::string> said;
        std::string after = {};  // signalled once standard error shows this
    };
    const Case cases[] = {
        {{"--addr", "2", "users", "import", users}, SIGTERM,
         {"interrupted by SIGTERM", "were not written", "to restore the reader's users: rdrctl --tcp"},
         "were saved to"},
        {{"--addr", "2", "users", "put", users}, SIGINT, {"interrupted by SIGINT", "user(s) written; the other"}},
        {{"users", "export", File("again.json")}, SIGINT, {"interrupted by SIGINT", "nothing was saved"}},
        {{"datalog", "dump"}, SIGINT, {"interrupted by SIGINT", "record(s) written"}},
        {{"datalog", "follow", "--interval", "20"}, SIGTERM, {"interrupted by SIGTERM", "record(s) written"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[c.args.size() > 3 ? 2 : 0] + " " + c.args[c.args.size() > 3 ? 3 : 1]);
        LogRecords(Sim(1), 400);
        const size_t unreadBefore = Sim(1).GetUnreadDatalogCount();
        Child child(kTool, Args(c.args));
        ASSERT_TRUE(child.Started());
        child.Pump(std::chrono::milliseconds(700));
        for (int i = 0; i < 500 && child.Err().find(c.after) == std::string::npos; ++i) {
            child.Pump(std::chrono::milliseconds(20));
        }
        if (!c.after.empty()) child.Pump(std::chrono::milliseconds(600));
        child.Signal(c.signal);
        const Result r = child.Wait(std::chrono::milliseconds(10000));
        EXPECT_EQ(r.exitCode, 128 + c.signal) << r.err;
        for (const auto& text : c.said) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
        // Every record taken from the reader was printed.
        EXPECT_EQ(unreadBefore - Sim(1).GetUnreadDatalogCount(), Lines(r.out)) << r.err;
    }
}

TEST_F(Lost, ImportBackupsAreNeverOverwrittenAndTheHintRestoresTheRightOne) {
    for (uint32_t n = 0; n < 5; ++n) ASSERT_TRUE(Sim(1).AddUser(UserImage(n)));
    for (uint32_t n = 0; n < 40; ++n) ASSERT_TRUE(Sim(2).AddUser(UserImage(500 + n)));
    const std::string file = File("five.json");
    ASSERT_EQ(Tool({"users", "export", file}).exitCode, 0);
    // The import fails after the reader was cleared: the hint names the
    // whole command and the backup of this run.
    m_line.InjectFault({SimFaultKind::Silence, 1, 0, 2, 3});
    const Result cut = Tool({"--addr", "2", "users", "import", file});
    ASSERT_EQ(cut.exitCode, 1) << cut.err;
    const std::string first = ToolTest::SavedBackup(cut.err);
    ASSERT_FALSE(first.empty()) << cut.err;
    EXPECT_EQ(Json::parse(ReadAll(first))["count"], 40);
    const std::string hint = "rdrctl --tcp " + Tcp() + " --addr 2 --retries 1 --timeout 300 users import " + first;
    EXPECT_NE(cut.err.find("to restore the reader's users: " + hint), std::string::npos) << cut.err;
    // The retry makes a new backup and leaves the first as it was.
    m_line.ClearFaults();
    const Result again = Tool({"--addr", "2", "users", "import", file});
    ASSERT_EQ(again.exitCode, 0) << again.err;
    const std::string second = ToolTest::SavedBackup(again.err);
    EXPECT_NE(second, first);
    EXPECT_NE(again.out.find("(backup: " + second + ")"), std::string::npos) << again.out;
    EXPECT_EQ(Json::parse(ReadAll(first))["count"], 40);
    // The hint, run as printed, puts the 40 users back.
    std::vector<std::string> words;
    std::istringstream in(hint);
    for (std::string w; in >> w;) words.push_back(w);
    const Result restore = ToolTest::Run(kTool, std::vector<std::string>(words.begin() + 1, words.end()));
    EXPECT_EQ(restore.exitCode, 0) << restore.err;
    EXPECT_EQ(Sim(2).GetUsers().size(), 40u);
}

TEST_F(Lost, UsersPutOfAFileNamingAnIdTwiceIsRefusedBeforeSending) {
    const std::string file = File("twice.json");
    std::ofstream(file) << R"([{"id": "71"}, {"id": "72"}, {"id": "71"}])";
    const uint64_t before = m_line.GetStats().frames;
    const Result r = Tool({"users", "put", file});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("71 appears twice, at positions 1 and 3"), std::string::npos) << r.err;
    EXPECT_EQ(m_line.GetStats().frames, before);
    EXPECT_EQ(Sim(1).GetUsers().size(), 0u);
}

TEST_F(Lost, FifoInputsAreRefusedBeforeTheLineIsOpened) {
    const std::string fifo = File("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Nothing listens on port 1: a tool that opened the line would fail there (exit 1).
    const std::vector<std::vector<std::string>> cases = {
        {"--family", "merlin", "keys", "put", "iclass", "--key-file", fifo},
        {"--family", "merlin", "mad", "put", fifo},
        {"users", "put", fifo},
        {"users", "import", fifo},
        {"setup", "put", fifo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[c.size() - 2]);
        const Result r = ToolTest::Run(kTool, Args(c, "127.0.0.1:1"), std::chrono::milliseconds(10000));
        EXPECT_EQ(r.exitCode, 2) << r.err;
        EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
    }
}

// A capture or a traffic log that fills its file: the command says what the
// file lacks and fails. The file size limit (`ulimit -f`) stands for a full
// disk; a dump to /dev/full for a full standard output.
TEST_F(Lost, CaptureOrTraceThatFillsTheDiskFailsTheCommand) {
    LogRecords(Sim(1), 100);
    const struct {
        std::string option, file, said;
    } cases[] = {
        {"--capture", File("cap.pcap"), "frame record(s), the frames after them are missing"},
        {"--trace", File("trace.log"), "the traffic log lacks lines from then on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        std::vector<std::string> a = {"-c", "ulimit -f 8; exec \"$0\" \"$@\"", kTool};
        for (const auto& x : Args({c.option, c.file, "datalog", "dump", "-o", File("out.txt")})) a.push_back(x);
        const size_t unread = Sim(1).GetUnreadDatalogCount();
        const Result r = ToolTest::Run("/bin/sh", a);
        EXPECT_EQ(r.exitCode, 1) << r.err;
        EXPECT_NE(r.err.find(c.option + " " + c.file), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        // The records read before it stopped were written.
        EXPECT_EQ(unread - Sim(1).GetUnreadDatalogCount(), Lines(ReadAll(File("out.txt"))));
    }
}
