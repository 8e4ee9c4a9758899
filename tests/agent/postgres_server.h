// A PostgreSQL server of a test's own: a fresh cluster made with initdb in a
// scratch folder, the server started as a child process on a free loopback
// port (no Unix socket) and stopped by its pid. initdb refuses to run as
// root: a test run as root runs the server as the user "nobody".
//
//   PostgresServer pg;
//   std::string why;
//   if (!pg.Start(why)) GTEST_SKIP() << why;
//   ... "[store]\npostgres = \"" + pg.Url() + "\"" ...
#pragma once

#include <fcntl.h>
#include <glob.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "agent_process.h"
#include "sql_db.h"

namespace Tarnwick::RdrAccess::Agent::Test {

class PostgresServer {
public:
    PostgresServer() = default;
    ~PostgresServer() { Stop(); }
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Makes the cluster and starts the server; false with the reason when
    // this machine cannot run one (the test is then skipped).
    bool Start(std::string& why) {
        if (!PostgresBuilt()) {
            why = "rdragent is built without PostgreSQL (libpqxx-dev)";
            return false;
        }
        m_bin = BinDir();
        if (m_bin.empty()) {
            why = "no PostgreSQL server programs (Debian postgresql: /usr/lib/postgresql/*/bin)";
            return false;
        }
        if (geteuid() == 0) {
            const passwd* pw = getpwnam("nobody");
            if (pw == nullptr) {
                why = "run as root and no user \"nobody\" to run PostgreSQL as";
                return false;
            }
            m_uid = pw->pw_uid;
            m_gid = pw->pw_gid;
        }
        std::string tmpl = (std::filesystem::temp_directory_path() / "rdragent-pg-").string() + "aaaaaa";
        for (size_t i = tmpl.size() - 6; i < tmpl.size(); ++i) tmpl[i] = 'X';
        if (mkdtemp(tmpl.data()) == nullptr) {
            why = "no scratch folder for PostgreSQL";
            return false;
        }
        m_dir = tmpl;
        if (m_uid != static_cast<uid_t>(-1) && chown(m_dir.c_str(), m_uid, m_gid) != 0) {
            why = "cannot give the scratch folder to \"nobody\"";
            return false;
        }
        const std::string data = m_dir + "/data";
        const int initdb = RunAs({m_bin + "/initdb", "-D", data, "-U", "rdragent", "--auth=trust", "-E", "UTF8",
                                  "--no-sync", "--no-instructions"},
                                 m_dir + "/initdb.log", true);
        if (initdb != 0) {
            why = "initdb failed (" + std::to_string(initdb) + "): " + ReadFile(m_dir + "/initdb.log");
            return false;
        }
        m_port = FreePort();
        // The server runs in the foreground as a child of the test, stopped
        // by its pid (here or in the destructor).
        m_pid = RunAs({m_bin + "/postgres", "-D", data, "-p", std::to_string(m_port), "-c", "listen_addresses=127.0.0.1",
                       "-c", "unix_socket_directories=", "-c", "fsync=off", "-c", "max_connections=400", "-c",
                       "shared_buffers=32MB", "-c", "log_min_messages=warning"},
                      m_dir + "/server.log", false);
        if (m_pid <= 0) {
            why = "cannot start postgres";
            return false;
        }
        const bool up = WaitFor(30000, [&] {
            std::string error;
            return OpenPostgres(Url(), error) != nullptr;
        });
        if (!up) {
            why = "PostgreSQL did not start: " + ReadFile(m_dir + "/server.log");
            Stop();
            return false;
        }
        return true;
    }

    // Fast shutdown, then SIGKILL if it lingers; the folder is removed.
    void Stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGINT);
            if (!Reap(15000)) {
                ::kill(m_pid, SIGKILL);
                (void)Reap(5000);
            }
            m_pid = -1;
        }
        if (!m_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_dir, ec);
            m_dir.clear();
        }
    }

    uint16_t Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }
    // The database made by initdb; the user has no password.
    std::string Url(const std::string& db = "postgres") const {
        return "postgresql://rdragent@127.0.0.1:" + std::to_string(m_port) + "/" + db;
    }
    std::string Log() const { return ReadFile(m_dir + "/server.log"); }

    // A connection of the test's own, to look into the store.
    std::unique_ptr<SqlDb> Connect(const std::string& db = "postgres") const {
        std::string error;
        return OpenPostgres(Url(db), error);
    }

private:
    static std::string BinDir() {
        glob_t g{};
        std::string found;
        if (glob("/usr/lib/postgresql/*/bin/initdb", 0, nullptr, &g) == 0 && g.gl_pathc > 0) {
            found = g.gl_pathv[g.gl_pathc - 1];
            found.resize(found.size() - std::string("/initdb").size());
        }
        globfree(&g);
        return found;
    }

    bool Reap(int ms) {
        for (int i = 0; i < ms / 10 + 1; ++i) {
            int st = 0;
            if (waitpid(m_pid, &st, WNOHANG) == m_pid) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Starts `argv` as the server's user, its output into `log`; with
    // `wait`, waits (bounded) and gives the exit status, else the pid.
    int RunAs(const std::vector<std::string>& argv, const std::string& log, bool wait) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (fd >= 0) {
                dup2(fd, 1);
                dup2(fd, 2);
                if (m_uid != static_cast<uid_t>(-1)) (void)!fchown(fd, m_uid, m_gid);
            }
            if (m_uid != static_cast<uid_t>(-1)) {
                if (setgroups(0, nullptr) != 0 || setgid(m_gid) != 0 || setuid(m_uid) != 0) _exit(126);
            }
            if (chdir(m_dir.c_str()) != 0) _exit(126);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        if (pid < 0 || !wait) return pid;
        for (int i = 0; i < 12000; ++i) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return -1;
    }

    std::string m_bin;
    std::string m_dir;
    uid_t m_uid = static_cast<uid_t>(-1);
    gid_t m_gid = static_cast<gid_t>(-1);
    uint16_t m_port = 0;
    pid_t m_pid = -1;
};

}  // namespace Tarnwick::RdrAccess::Agent::Test
