// An agent started as a real process with its HTTP API on a free loopback
// port and a token file of its own, and a client of that API.
#pragma once

#include <httplib.h>
#include <poll.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <memory>
#include <string>

#include "agent_process.h"

namespace Tarnwick::RdrAccess::Agent::Test {

struct ApiReply {
    int status = -1;  // -1: no answer
    std::string body;
    httplib::Headers headers;
    nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
};

class ApiAgent {
public:
    // A token of 43 characters, as `head -c 32 /dev/urandom | base64` gives.
    static constexpr const char* kToken = "q8Vd2Lr0xWm7Tz4Kc1Nf6Hs9Pa3Jb5Ye8Gu2Ro7Di0";

    ApiAgent() {
        // A server may close on a body it will not read: a write to it
        // fails, and does not end the test.
        ::signal(SIGPIPE, SIG_IGN);
        WriteToken(kToken, 0600);
    }
    ~ApiAgent() { Stop(); }

    const ScratchDir& Dir() const { return m_dir; }
    std::string Db() const { return m_dir.File("agent.db"); }
    uint16_t Port() const { return m_port; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    void WriteToken(const std::string& text, mode_t mode) {
        const std::string path = m_dir.Write("token", text + "\n");
        ::chmod(path.c_str(), mode);
    }
    // The configuration with [http] on the port and the token file, and
    // the [[line]] tables given.
    std::string WriteConfig(const std::string& lines = "") {
        return m_dir.Write("agent.toml", "[agent]\nsite = \"hq\"\n[store]\nsqlite = \"" + Db() +
                                             "\"\n[http]\nlisten = \"127.0.0.1:" + std::to_string(m_port) +
                                             "\"\ntoken_file = \"" + m_dir.File("token") + "\"\n" + lines);
    }
    // Starts the agent on the configuration written last; false when its
    // HTTP server does not answer.
    bool Start() {
        m_agent = std::make_unique<Process>(
            std::vector<std::string>{RDRAGENT_PATH, "--config", m_dir.File("agent.toml")}, m_dir.File("agent.log"));
        return WaitFor(10000, [&] { return !m_agent->Running() || Send("GET", "/health", "").status > 0; }) &&
               m_agent->Running();
    }
    Process& Agent() { return *m_agent; }
    int Stop() { return m_agent ? m_agent->Kill(SIGTERM) : -1; }
    std::string Log() const { return ReadFile(m_dir.File("agent.log")); }

    // One request; `authorization` is the whole header value, none when
    // empty.
    ApiReply Send(const std::string& method, const std::string& path, const std::string& authorization,
                  const std::string& body = "") {
        httplib::Client client("127.0.0.1", m_port);
        client.set_connection_timeout(2, 0);
        client.set_read_timeout(10, 0);
        client.set_write_timeout(10, 0);
        httplib::Headers headers;
        if (!authorization.empty()) headers.emplace("Authorization", authorization);
        httplib::Result res = method == "GET"      ? client.Get(path, headers)
                              : method == "POST"   ? client.Post(path, headers, body, "application/json")
                              : method == "DELETE" ? client.Delete(path, headers, body, "application/json")
                                                   : client.Put(path, headers, body, "application/json");
        ApiReply r;
        if (res) {
            r.status = res->status;
            r.body = res->body;
            r.headers = res->headers;
        }
        return r;
    }
    // Sends `head` (a request line and headers) alone over a plain socket
    // and reads the answer that comes back within `ms`: its head and as
    // much body as its Content-Length gives (at most 64 KiB in all).
    std::string RawHead(const std::string& head, int ms = 5000) {
        const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(m_port);
        std::string out;
        if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            ::send(s, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
            const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            char buf[4096];
            while (out.size() < 65536 && std::chrono::steady_clock::now() < end) {
                pollfd p{s, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const ssize_t n = ::recv(s, buf, sizeof buf, 0);
                if (n <= 0) break;
                out.append(buf, static_cast<size_t>(n));
                const auto end0 = out.find("\r\n\r\n");
                if (end0 == std::string::npos) continue;
                const auto at = out.find("Content-Length: ");
                const size_t length = at == std::string::npos || at > end0 ? 0 : std::stoul(out.substr(at + 16));
                if (out.size() >= end0 + 4 + length) break;
            }
        }
        ::close(s);
        return out;
    }
    // A GET with the agent's token.
    ApiReply Get(const std::string& path) { return Send("GET", path, std::string("Bearer ") + kToken); }

private:
    ScratchDir m_dir;
    const uint16_t m_port = FreePort();
    std::unique_ptr<Process> m_agent;
};

}  // namespace Tarnwick::RdrAccess::Agent::Test
