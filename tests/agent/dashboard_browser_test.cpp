// The dashboard in a real browser: headless Chromium, driven over the
// DevTools protocol on a pipe, loads the page of a running agent that
// collects simulated readers. Every reader is listed; a punch made after
// the page loaded shows up without a reload. A screenshot of the page is
// kept (RDR_DASHBOARD_SCREENSHOT names where; docs/dashboard.png is one).
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>
#include <set>

#include "http_api_agent.h"
#include "rdraccess/sim.h"

namespace Tarnwick::RdrAccess::Agent::Test {
namespace {

// Drives a real browser against a running agent and simulated readers, and compares what the page
// shows with what the agent stored. SimLineOf serves readers on a loopback port and writes their
// configuration; the test starts the agent on it and waits for the first records before Chromium
// opens the page. Call sends a command and reads the pipe until the answer with the same id
// arrives; Eval builds on it to read the page through JavaScript. Page changes come with a delay,
// so they are polled with WaitFor. Base64Decode turns the final screenshot into bytes.
std::string Base64Decode(const std::string& in) {
    std::string out;
    // Only the low bits still waiting are ever read, so older ones may run off the top of the
    // unsigned value. For "TWFu", T is 19 and W is 22: acc is 1238 with 12 bits, and 1238 >> 4 is
    // 77, 'M', with 4 bits left for the next byte.
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = -1;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        if (c >= '0' && c <= '9') v = c - '0' + 52;
        if (c == '+') v = 62;
        if (c == '/') v = 63;
        // The '=' padding and any line break are skipped. Bits left over at the end are fewer than
        // 8 and are dropped.
        if (v < 0) continue;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// Chromium started headless with --remote-debugging-pipe: it reads the
// protocol's messages (JSON, each ended by a NUL) on its descriptor 3 and
// writes on 4. Ended by pid.
class Chromium {
public:
    Chromium(const std::string& exe, const ScratchDir& dir) {
        int toChrome[2], fromChrome[2];
        // Close-on-exec keeps the parent's pipe ends out of Chromium, which would otherwise hold a
        // writer of its own input and never see it end. On failure the descriptors stay -1, so
        // Call returns false at once and the destructor has nothing to end.
        if (pipe2(toChrome, O_CLOEXEC) != 0 || pipe2(fromChrome, O_CLOEXEC) != 0) return;
        const std::string profile = dir.File("chromium-profile");
        const std::string log = dir.File("chromium.log");
        // Everything the child needs is made before the fork: it only opens,
        // duplicates and execs.
        const std::vector<std::string> argv = {exe,
                                               "--headless",
                                               "--no-sandbox",
                                               "--disable-gpu",
                                               "--disable-dev-shm-usage",
                                               "--no-first-run",
                                               "--no-default-browser-check",
                                               "--disable-extensions",
                                               "--disable-background-networking",
                                               "--hide-scrollbars",
                                               "--window-size=1280,860",
                                               "--remote-debugging-pipe",
                                               "--user-data-dir=" + profile,
                                               "about:blank"};
        // The pointers refer to the strings in `argv`, which must therefore stay alive and
        // unchanged until the exec.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
            }
            // Copies above the descriptors to be taken; dup2 leaves 3 and 4
            // open across exec.
            const int in = fcntl(toChrome[0], F_DUPFD, 10), out = fcntl(fromChrome[1], F_DUPFD, 10);
            // The detour over copies from 10 upwards matters when a pipe end already is 3 or 4.
            // dup2 of 3 onto 3 does nothing and leaves close-on-exec set, so exec would close it;
            // and taking 3 first could close the other pipe's end before it was copied.
            dup2(in, 3);
            dup2(out, 4);
            execv(args[0], args.data());
            // Reached only if the exec failed. _exit leaves without running the test program's
            // exit handlers a second time in the child.
            _exit(127);
        }
        ::close(toChrome[0]);
        ::close(fromChrome[1]);
        // The parent keeps the opposite ends only. With its copy of the write end closed, a read
        // can report the end once Chromium's side is closed, instead of waiting for good.
        m_write = toChrome[1];
        m_read = fromChrome[0];
    }
    // Asks Chromium to close first, gives it about 3 s after that call, and only then kills it.
    // The pipes are closed last because the request still needs them.
    ~Chromium() {
        if (m_pid > 0) {
            nlohmann::json ignored;
            Call("Browser.close", {}, "", ignored, 3000);
            int status = 0;
            // A nonzero result ends the loop: the process has been collected, or there is none to
            // wait for.
            for (int i = 0; i < 300 && waitpid(m_pid, &status, WNOHANG) == 0; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            // If the loop has already collected the process this gives -1, not 0, so the pid is
            // not signalled after it may have been given to another process.
            if (waitpid(m_pid, &status, WNOHANG) == 0) {
                ::kill(m_pid, SIGKILL);
                // Blocks until the killed process is collected, so no zombie stays behind.
                waitpid(m_pid, &status, 0);
            }
        }
        if (m_write >= 0) ::close(m_write);
        if (m_read >= 0) ::close(m_read);
    }
    Chromium(const Chromium&) = delete;
    Chromium& operator=(const Chromium&) = delete;

    // Sends one command (to a page's session when `session` is given) and
    // waits up to `ms` for its answer; false on an error or no answer.
    bool Call(const std::string& method, const nlohmann::json& params, const std::string& session,
              nlohmann::json& result, int ms = 10000) {
        if (m_write < 0) return false;
        const int id = ++m_lastId;
        // An argument written as {} arrives as a JSON null; the protocol wants an object for
        // params, so it is replaced by an empty one.
        nlohmann::json msg = {{"id", id}, {"method", method}, {"params", params.is_null() ? nlohmann::json::object() : params}};
        if (!session.empty()) msg["sessionId"] = session;
        // The NUL is added as a string of length 1, since the literal "\0" would count as empty
        // and the message would never be ended.
        const std::string text = msg.dump() + std::string(1, '\0');
        // A pipe may take only part of a long message, so the rest is sent from where the last
        // write stopped.
        for (size_t sent = 0; sent < text.size();) {
            const ssize_t n = ::write(m_write, text.data() + sent, text.size() - sent);
            if (n <= 0) return false;
            sent += static_cast<size_t>(n);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            // One read can bring several messages or a part of one. Complete ones are taken off
            // the front, and an unfinished tail stays in m_buffer for the next read, even across
            // calls.
            for (auto at = m_buffer.find('\0'); at != std::string::npos; at = m_buffer.find('\0')) {
                // With exceptions switched off, text that is not JSON gives a discarded value,
                // which is then skipped like an event.
                const nlohmann::json reply = nlohmann::json::parse(m_buffer.substr(0, at), nullptr, false);
                m_buffer.erase(0, at + 1);
                if (reply.is_discarded() || reply.value("id", -1) != id) continue;  // events, other answers
                if (reply.contains("error")) {
                    m_error = reply["error"].dump();
                    return false;
                }
                result = reply.value("result", nlohmann::json::object());
                return true;
            }
            // Waits at most 50 ms at a time so that the deadline above is looked at again even
            // when nothing arrives.
            pollfd p{m_read, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::read(m_read, buf, sizeof buf);
            if (n <= 0) return false;
            m_buffer.append(buf, static_cast<size_t>(n));
        }
        m_error = method + ": no answer";
        return false;
    }
    // The value of a JavaScript expression in the page.
    nlohmann::json Eval(const std::string& session, const std::string& expression) {
        // Gives null when the call fails and when the expression is undefined. Comparisons with an
        // expected value then simply fail, which lets WaitFor try again.
        nlohmann::json r;
        if (!Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session, r)) return {};
        return r["result"].value("value", nlohmann::json());
    }
    const std::string& Error() const { return m_error; }

private:
    pid_t m_pid = -1;
    int m_write = -1;
    int m_read = -1;
    // Goes up with each command and is never reused, so a late answer to a call that timed out
    // cannot be taken for the current one.
    int m_lastId = 0;
    std::string m_buffer;
    // The last error or timeout; a later success does not clear it.
    std::string m_error;
};

// Simulated readers on one line behind a TCP server. The server works on `line` and is declared
// after it, so it is destroyed first.
struct SimLineOf {
    explicit SimLineOf(const std::vector<uint8_t>& addresses) {
        for (uint8_t a : addresses) {
            Sim::SimReaderConfig rc;
            rc.address = a;
            Sim::SimHandReader& r = line.AddReader(rc);
            r.EnrollUsers(5);
            readers.push_back(&r);
        }
        std::string error;
        // Port 0 lets the system choose a free port; Table asks the server for the one it got.
        server = Sim::SimServer::ListenTcp(line, 0, &error);
        EXPECT_TRUE(server) << error;
    }
    // Gives the TOML for this line and its readers, to be appended to the agent's configuration.
    // If the server could not start, the port is written as 0 and the constructor has already
    // recorded the failure.
    std::string Table(const std::string& name) const {
        std::string t = "[[line]]\nname = \"" + name + "\"\ntcp = \"127.0.0.1:" +
                        std::to_string(server ? server->Port() : 0) + "\"\npoll = \"200ms\"\n";
        for (const auto* r : readers) t += "[[line.reader]]\naddress = " + std::to_string(r->GetAddress()) + "\n";
        return t;
    }
    Sim::SimLine line;
    std::vector<Sim::SimHandReader*> readers;
    std::unique_ptr<Sim::SimServer> server;
};

TEST(DashboardBrowser, ListsEveryReaderAndShowsANewPunchWithoutAReload) {
    const std::string exe = CHROMIUM_PATH;
    if (exe.empty() || ::access(exe.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "Chromium is not installed (Debian package chromium; `make deps` installs it)";
    }
    SimLineOf lobby({1, 2}), dock({7});
    // The readers are given six records before the agent starts: three punches and one, the tamper
    // and the forced door. The waits for 6 below rest on this number.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(lobby.readers[0]->PunchRandomUser());
    ASSERT_TRUE(dock.readers[0]->PunchRandomUser());
    Sim::SimEvent tamper;
    tamper.kind = Sim::SimEventKind::Tamper;
    ASSERT_TRUE(dock.readers[0]->InjectEvent(tamper));
    Sim::SimEvent forced;
    forced.kind = Sim::SimEventKind::DoorForced;
    ASSERT_TRUE(lobby.readers[1]->InjectEvent(forced));
    // A line where nothing answers: its reader is listed as failing.
    const std::string gate = "[[line]]\nname = \"gate\"\ntcp = \"127.0.0.1:" + std::to_string(FreePort()) +
                             "\"\npoll = \"200ms\"\ntimeout = \"200ms\"\nretries = 1\n[[line.reader]]\naddress = 4\n";
    ApiAgent a;
    a.WriteConfig(lobby.Table("lobby") + dock.Table("dock") + gate);
    ASSERT_TRUE(a.Start()) << a.Log();
    ASSERT_TRUE(WaitFor(15000, [&] {
        const nlohmann::json j = a.Get("/api/punches?since=0&limit=100").Json();
        return !j.is_discarded() && j["punches"].size() >= 6;
    })) << a.Log();

    // The profile lies in the agent's scratch folder, so `chrome` is declared after `a` and ends
    // before it.
    Chromium chrome(exe, a.Dir());
    nlohmann::json r;
    ASSERT_TRUE(chrome.Call("Target.createTarget", {{"url", a.Url() + "/#token=" + ApiAgent::kToken}}, "", r, 30000))
        << chrome.Error() << ReadFile(a.Dir().File("chromium.log"));
    // Copied out now because the next call overwrites `r`.
    const std::string target = r.value("targetId", "");
    ASSERT_TRUE(chrome.Call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, "", r))
        << chrome.Error();
    // With flatten set, the page's messages travel on the same pipe and are told apart by this id,
    // which Call sends along as sessionId.
    const std::string page = r.value("sessionId", "");
    ASSERT_FALSE(page.empty());

    // Every reader of the store, each once, in the state the agent gives.
    const std::string readersJs =
        "JSON.stringify([...document.querySelectorAll('#readers tr')].map(r => [r.dataset.line, "
        "Number(r.dataset.address), r.querySelector('.state') ? r.querySelector('.state').textContent : '']))";
    // Declared outside the lambda so that the failure message can print the last state seen.
    nlohmann::json listed;
    ASSERT_TRUE(WaitFor(20000, [&] {
        const nlohmann::json v = chrome.Eval(page, readersJs);
        listed = v.is_string() ? nlohmann::json::parse(v.get<std::string>(), nullptr, false) : nlohmann::json();
        // The size is checked before the indexing, as an early page may have fewer rows. The
        // expected order is by line name, then address: dock, gate, lobby 1, lobby 2.
        return listed.is_array() && listed.size() == 4 && listed[0][2] == "ok" && listed[1][2] == "failing" &&
               listed[2][2] == "ok" && listed[3][2] == "ok";
    })) << listed.dump() << "\n" << a.Log();
    EXPECT_EQ(listed, nlohmann::json::parse(R"([["dock",7,"ok"],["gate",4,"failing"],["lobby",1,"ok"],["lobby",2,"ok"]])"));
    // The states in colours of their own; the token form is out of sight.
    const auto colour = [&](const std::string& state) {
        return chrome.Eval(page, "getComputedStyle(document.querySelector('#readers .state-" + state +
                                     "')).backgroundColor");
    };
    EXPECT_TRUE(colour("ok").is_string());
    EXPECT_NE(colour("ok"), colour("failing"));
    EXPECT_EQ(chrome.Eval(page, "getComputedStyle(document.getElementById('login')).display"), "none");
    EXPECT_NE(chrome.Eval(page, "getComputedStyle(document.getElementById('board')).display"), "none");
    // The events stored: the tamper and the forced door.
    EXPECT_TRUE(WaitFor(10000, [&] {
        // Sorting makes the result independent of arrival order, and the exact string also rules
        // out a duplicate row.
        return chrome.Eval(page, "[...document.querySelectorAll('#events td.kind')].map(c => c.textContent).sort().join(',')") ==
               "door-forced,tamper";
    })) << chrome.Eval(page, "document.getElementById('events').innerText");

    // The token came in the fragment: it is kept in the tab's session, gone
    // from the address and nowhere in the page.
    EXPECT_EQ(chrome.Eval(page, "location.hash"), "");
    EXPECT_EQ(chrome.Eval(page, "document.documentElement.outerHTML.includes('" + std::string(ApiAgent::kToken) + "')"),
              false);
    EXPECT_EQ(chrome.Eval(page, "sessionStorage.getItem('rdragent-token')"), ApiAgent::kToken);

    // The 0 covers a table without rows, where Math.max alone would give -Infinity, which JSON
    // cannot express.
    const std::string newestJs =
        "Math.max(0, ...[...document.querySelectorAll('#punches tr')].map(r => Number(r.dataset.id)))";
    ASSERT_TRUE(WaitFor(10000, [&] { return chrome.Eval(page, newestJs).get<int64_t>() >= 6; }));
    // Taken before the new punch, as the mark that the punch's id must exceed.
    const int64_t before = chrome.Eval(page, newestJs).get<int64_t>();

    // A mark on this page's window: a reload would wipe it.
    chrome.Eval(page, "window.loadedOnce = 'yes'");
    ASSERT_TRUE(dock.readers[0]->PunchRandomUser());
    int64_t stored = 0;
    // The store is waited for first, so a failure in the next wait lies with the page and not with
    // the collecting. Asking for an id above `before` keeps an older record from being taken for
    // the new punch.
    ASSERT_TRUE(WaitFor(15000, [&] {
        const nlohmann::json j = a.Get("/api/punches?before=9007199254740991&limit=1").Json();
        if (j.is_discarded() || j["punches"].empty()) return false;
        stored = j["punches"][0]["id"].get<int64_t>();
        return stored > before;
    })) << a.Log();
    ASSERT_TRUE(WaitFor(15000, [&] {
        return chrome.Eval(page, "document.querySelector('#punches tr[data-id=\"" + std::to_string(stored) +
                                     "\"]') !== null") == true;
    })) << "the punch stored as " << stored << " is not shown";
    // A variable set on the window does not outlive a reload, so its value shows that the row was
    // added to the same page.
    EXPECT_EQ(chrome.Eval(page, "window.loadedOnce"), "yes") << "the page was loaded again";
    // Reads the first row, so the new punch is also expected at the top, with its line's name in
    // the third cell.
    EXPECT_EQ(chrome.Eval(page, "document.querySelector('#punches tr').cells[2].textContent"), "dock");

    // A screenshot of the page as it is.
    ASSERT_TRUE(chrome.Call("Page.captureScreenshot", {{"format", "png"}}, page, r)) << chrome.Error();
    const std::string png = Base64Decode(r.value("data", ""));
    // Stops here on a missing or tiny image, before the signature is compared and a file is
    // written.
    ASSERT_GT(png.size(), 1000u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::ofstream(a.Dir().File("dashboard.png"), std::ios::binary) << png;
    if (const char* keep = std::getenv("RDR_DASHBOARD_SCREENSHOT")) {
        std::ofstream(keep, std::ios::binary) << png;
    }
    // The agent is stopped while the page is still open, and must end cleanly even so.
    EXPECT_EQ(a.Stop(), 0);
}

}  // namespace
}  // namespace Tarnwick::RdrAccess::Agent::Test
