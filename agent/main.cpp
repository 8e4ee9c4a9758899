// rdragent: the site agent. Keeps every reader of a site collected into
// one store: one loop per line, every record committed before the next is
// asked for, the punches passed on to an MQTT broker, health over HTTP.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "config.h"
#include "api_store.h"
#include "http_server.h"
#include "line_worker.h"
#include "log.h"
#include "ownership.h"
#include "publisher.h"
#include "rdraccess/version.h"
#include "store.h"
#include "users_api.h"
#include "users_commands.h"
#include "users_table.h"

using namespace Tarnwick::RdrAccess;
using namespace Tarnwick::RdrAccess::Agent;

namespace {

constexpr const char* kUsage =
    "usage: rdragent --config FILE          collect the readers of FILE until SIGTERM or SIGINT\n"
    "       rdragent check --config FILE    check FILE: exit 0, or 2 naming every error\n"
    "       rdragent users import FILE.json --group NAME --config FILE\n"
    "       rdragent users export [FILE.json] --group NAME --config FILE\n"
    "       rdragent --version\n";

bool Load(const std::string& path, AgentConfig& config) {
    std::vector<ConfigError> errors;
    if (LoadConfig(path, config, errors)) return true;
    for (const auto& e : errors) std::fprintf(stderr, "%s\n", FormatConfigError(path, e).c_str());
    return false;
}

class SiteAgent {
public:
    explicit SiteAgent(AgentConfig config) : m_config(std::move(config)) {}

    int Run(const std::string& path, const sigset_t& signals) {
        std::string error;
        // A token file open to others is refused before anything is started.
        std::string token;
        if (!m_config.httpTokenFile.empty() && !ReadTokenFile(m_config.httpTokenFile, token, error)) {
            Log(Level::Error, error);
            return 1;
        }
        if (m_config.postgres.empty()) {
            m_store = Store::Open(m_config.sqlite, m_config.site, !m_config.mqttUrl.empty(), error);
        } else {
            // A write whose agent stops in its transaction is ended by the
            // server, so a take-over never waits on it for long.
            const OwnershipTimes times{m_config.takeoverMs};
            if (auto db = OpenPostgres(m_config.postgres, error,
                                       {{"idle_in_transaction_session_timeout", std::to_string(times.idleMs())},
                                        {"application_name", "rdragent store"}})) {
                m_store = Store::Open(std::move(db), m_config.site, !m_config.mqttUrl.empty(), error);
            }
        }
        if (!m_store) {
            Log(Level::Error, "store: " + error);
            return 1;
        }
        // The users table on a connection of its own: the line loops read
        // it between their polls.
        if (auto db = m_config.postgres.empty() ? OpenSqlite(m_config.sqlite, error)
                                                : OpenPostgres(m_config.postgres, error)) {
            m_users = std::make_unique<UsersTable>(std::move(db));
        } else {
            Log(Level::Error, "store: " + error);
            return 1;
        }
        if (!m_config.postgres.empty()) {
            m_store->Fence();
            m_ownership = std::make_unique<Ownership>(
                m_config.postgres, AgentId(), OwnershipTimes{m_config.takeoverMs},
                [this](const std::string& line, int64_t epoch) { TakeLine(line, epoch); },
                [this](const std::string& line) { GiveUpLine(line); });
            Log(Level::Info, "store " + RedactUrl(m_config.postgres) + " shared; this agent is " +
                                 m_ownership->AgentId());
        }
        if (!m_config.mqttUrl.empty()) {
            m_publisher = std::make_unique<Publisher>(*m_store, m_config.mqttHost, m_config.mqttPort,
                                                      "rdragent-" + m_config.site + "-" + std::to_string(getpid()));
            if (!m_publisher->Start(error)) {
                Log(Level::Error, error);
                return 1;
            }
        }
        if (m_config.httpPort != 0) {
            HttpOptions http;
            http.host = m_config.httpHost;
            http.port = m_config.httpPort;
            http.token = std::move(token);
            http.configured = [this] {
                std::lock_guard<std::mutex> lock(m_mutex);
                std::vector<ConfiguredReader> out;
                for (const auto& [name, w] : m_workers) {
                    for (const auto& r : w->Config().readers) out.push_back({name, r.address, r.familyName});
                }
                return out;
            };
            auto db = m_config.postgres.empty()
                          ? OpenSqlite(m_config.sqlite, error)
                          : OpenPostgres(m_config.postgres, error, {{"application_name", "rdragent api"}});
            if (!db) {
                Log(Level::Error, "http: " + error);
                return 1;
            }
            m_api = MakeApiSource(std::move(db));
            m_http = std::make_unique<HttpServer>(std::move(http), HealthSources{
                [this] {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    std::vector<std::shared_ptr<LineMetrics>> out;
                    for (const auto& [name, m] : m_metrics) out.push_back(m);
                    return out;
                },
                [this] { return m_publisher ? m_store->OutboxDepth() : int64_t{-1}; },
                m_ownership ? std::function<std::vector<OwnedLine>()>([this] { return m_ownership->Owned(); })
                            : nullptr,
                [this] { return m_store->FencedWrites(); },
                [this] {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    return m_retiredReads;
                }}, m_api.get());
            AddUserRoutes(m_http->Routes(), *m_users);
            if (!m_http->Start(error)) {
                Log(Level::Error, error);
                return 1;
            }
        }
        if (m_ownership) {
            m_ownership->SetLines(LineNames(m_config.lines));
            m_ownership->Start();
        } else {
            for (const auto& l : m_config.lines) StartLine(l);
        }
        Log(Level::Info, "rdragent " + std::string(KyrLibraryVersion()) + " started for site " + m_config.site +
                             " with " + std::to_string(m_config.lines.size()) + " line(s)");
        for (;;) {
            timespec wait{1, 0};
            const int sig = sigtimedwait(&signals, nullptr, &wait);
            if (sig == SIGTERM || sig == SIGINT) {
                Log(Level::Info, std::string("stopping on ") + (sig == SIGTERM ? "SIGTERM" : "SIGINT"));
                break;
            }
            if (sig == SIGHUP) Reload(path);
        }
        Shutdown();
        return 0;
    }

private:
    static std::vector<std::string> LineNames(const std::vector<LineConfig>& lines) {
        std::vector<std::string> names;
        for (const auto& l : lines) names.push_back(l.name);
        return names;
    }

    // "HOST-PID-RANDOM": unique among the agents of one store.
    static std::string AgentId() {
        char host[256] = {};
        if (gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "host");
        std::random_device rd;
        char tail[16];
        std::snprintf(tail, sizeof tail, "%04x", rd() & 0xffff);
        return std::string(host) + "-" + std::to_string(getpid()) + "-" + tail;
    }

    // Called by the ownership's thread: the line is this agent's now, at
    // `epoch`; its loop starts with the recovery of the reader's last get.
    void TakeLine(const std::string& name, int64_t epoch) {
        LineConfig config;
        {
            std::lock_guard<std::mutex> lock(m_configMutex);
            const auto it = std::find_if(m_config.lines.begin(), m_config.lines.end(),
                                         [&](const LineConfig& l) { return l.name == name; });
            if (it == m_config.lines.end()) return;
            config = *it;
        }
        m_store->SetEpoch(name, epoch);
        StartLine(config);
    }

    // Called by the ownership's thread before the line's lock is let go:
    // its loop has ended when this returns.
    void GiveUpLine(const std::string& name) {
        if (m_workers.count(name) == 0) {
            m_store->ClearEpoch(name);
            return;
        }
        StopLines({name}, {name});
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const LineCounters c = m_metrics[name]->Snapshot();
            m_retiredReads[name].first += c.readsWithheld;
            m_retiredReads[name].second += c.lateReads;
            m_metrics.erase(name);
        }
        m_store->ClearEpoch(name);
    }

    void StartLine(const LineConfig& l) {
        auto metrics = std::make_shared<LineMetrics>(l.name);
        auto worker = std::make_unique<LineWorker>(l, m_config.clockCheckMs, *m_store, metrics, m_users.get());
        if (m_ownership) worker->SetMayRead([o = m_ownership.get(), name = l.name] { return o->MayRead(name); });
        worker->Start();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_metrics[l.name] = metrics;
        m_workers[l.name] = std::move(worker);
    }

    // Lines added, removed or changed are started or stopped; the others
    // run on untouched.
    void Reload(const std::string& path) {
        AgentConfig next;
        if (!Load(path, next)) {
            Log(Level::Error, "SIGHUP: the configuration has errors; the running one is kept");
            return;
        }
        if (next.site != m_config.site || next.sqlite != m_config.sqlite || next.postgres != m_config.postgres || next.mqttUrl != m_config.mqttUrl ||
            next.httpHost != m_config.httpHost || next.httpPort != m_config.httpPort ||
            next.httpTokenFile != m_config.httpTokenFile) {
            Log(Level::Warn, "SIGHUP: changes to [agent], [store], [mqtt] and [http] take a restart");
        }
        if (m_ownership) {
            // The ownership's thread starts and stops the lines: changed
            // ones are handed over and taken again with the new settings.
            std::vector<std::string> changed;
            {
                std::lock_guard<std::mutex> lock(m_configMutex);
                for (const auto& l : next.lines) {
                    for (const auto& old : m_config.lines) {
                        if (old.name == l.name && !(old == l)) changed.push_back(l.name);
                    }
                }
                m_config.lines = next.lines;
            }
            m_ownership->SetLines(LineNames(next.lines));
            for (const auto& n : changed) m_ownership->Restart(n);
            Log(Level::Info, "SIGHUP: configuration reloaded (" + std::to_string(next.lines.size()) + " line(s))");
            return;
        }
        std::map<std::string, const LineConfig*> wanted;
        for (const auto& l : next.lines) wanted[l.name] = &l;
        std::vector<std::string> stop;
        std::set<std::string> changed;
        for (const auto& [name, w] : m_workers) {
            const auto it = wanted.find(name);
            if (it == wanted.end() || !(*it->second == w->Config())) stop.push_back(name);
            if (it != wanted.end() && !(*it->second == w->Config())) changed.insert(name);
        }
        // A changed line keeps its place in /health and /metrics until its
        // new loop replaces it: /health does not answer 200 in between.
        StopLines(stop, changed);
        for (const auto& l : next.lines) {
            if (m_workers.count(l.name) == 0) StartLine(l);
        }
        {
            std::lock_guard<std::mutex> lock(m_configMutex);
            m_config.lines = next.lines;
        }
        Log(Level::Info, "SIGHUP: configuration reloaded (" + std::to_string(m_workers.size()) + " line(s))");
    }

    void StopLines(const std::vector<std::string>& names, const std::set<std::string>& keepMetrics = {}) {
        for (const auto& n : names) m_workers[n]->RequestStop();
        // A command running now is given time to end (its record to be
        // committed); one still running after that is abandoned, and its
        // record recovered at the next start.
        for (const auto& n : names) {
            if (!m_workers[n]->WaitStopped(3000)) m_workers[n]->CancelCommand();
        }
        for (const auto& n : names) {
            m_workers[n]->Join();
            std::lock_guard<std::mutex> lock(m_mutex);
            m_workers.erase(n);
            if (keepMetrics.count(n) == 0) m_metrics.erase(n);
        }
    }

    void Shutdown() {
        // Every owned line is stopped and its lock let go first; all of
        // them are asked at once, so their commands end side by side.
        if (m_ownership) {
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                for (const auto& [n, w] : m_workers) w->RequestStop();
            }
            m_ownership->Stop();
        }
        std::vector<std::string> names;
        for (const auto& [n, w] : m_workers) names.push_back(n);
        for (const auto& n : names) m_workers[n]->RequestStop();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
        for (const auto& n : names) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (!m_workers[n]->WaitStopped(static_cast<uint32_t>(std::max<int64_t>(left.count(), 0)))) {
                m_workers[n]->CancelCommand();
            }
        }
        StopLines(names);
        if (m_http) m_http->Stop();
        if (m_publisher) m_publisher->Stop();
        Log(Level::Info, "stopped");
    }

    AgentConfig m_config;
    std::unique_ptr<Store> m_store;
    std::unique_ptr<UsersTable> m_users;
    std::unique_ptr<Ownership> m_ownership;
    std::mutex m_configMutex;  // guards m_config.lines against the ownership's thread
    std::unique_ptr<Publisher> m_publisher;
    std::unique_ptr<ApiSource> m_api;
    std::unique_ptr<HttpServer> m_http;
    std::mutex m_mutex;  // guards m_metrics and m_workers against the HTTP server
    std::map<std::string, std::shared_ptr<LineMetrics>> m_metrics;
    std::map<std::string, std::pair<uint64_t, uint64_t>> m_retiredReads;  // guarded by m_mutex
    std::map<std::string, std::unique_ptr<LineWorker>> m_workers;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "users") {
        signal(SIGPIPE, SIG_IGN);
        return UsersCommand(std::vector<std::string>(argv + 2, argv + argc));
    }
    std::string config;
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--version") {
            std::printf("rdragent %s\n", KyrLibraryVersion());
            return 0;
        }
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "check" && i == 1) {
            check = true;
        } else if (a == "--config" && i + 1 < argc) {
            config = argv[++i];
        } else if (a.rfind("--config=", 0) == 0) {
            config = a.substr(9);
        } else {
            std::fprintf(stderr, "rdragent: unknown argument '%s'\n%s", a.c_str(), kUsage);
            return 2;
        }
    }
    if (config.empty()) {
        std::fprintf(stderr, "rdragent: --config FILE is needed\n%s", kUsage);
        return 2;
    }
    AgentConfig cfg;
    if (!Load(config, cfg)) return 2;
    if (check) {
        // The token file is checked as the start checks it: a file others
        // can read would keep the agent from starting.
        if (!cfg.httpTokenFile.empty()) {
            std::string token;
            std::string error;
            const bool ok = ReadTokenFile(cfg.httpTokenFile, token, error);
            std::fill(token.begin(), token.end(), '\0');
            if (!ok) {
                std::fprintf(stderr, "%s: %s\n", config.c_str(), error.c_str());
                return 2;
            }
        }
        std::printf("%s: ok (%zu line(s))\n", config.c_str(), cfg.lines.size());
        return 0;
    }
    umask(077);
    // The signals are taken by the main thread alone, with sigtimedwait;
    // every thread started from here inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    SiteAgent agent(std::move(cfg));
    return agent.Run(config, signals);
}
