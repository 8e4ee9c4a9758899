// Runs a program as a child process with its output captured, bounded in time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace ToolTest {

struct Result {
    int exitCode = -1;  // -1 when killed at the deadline or by a signal
    std::string out;
    std::string err;
};

// A child process whose standard output and error are read through pipes.
class Child {
public:
    // With `stderrFd`, the child's standard error goes there (a terminal,
    // for example) instead of to a pipe; with `stdinFd`, its standard input
    // comes from there instead of /dev/null.
    Child(const std::string& program, const std::vector<std::string>& args, int stderrFd = -1,
          int stdinFd = -1) {
        int outPipe[2], errPipe[2];
        if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) return;
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargs;
        for (auto& a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            dup2(outPipe[1], 1);
            dup2(stderrFd >= 0 ? stderrFd : errPipe[1], 2);
            const int in = stdinFd >= 0 ? stdinFd : open("/dev/null", O_RDONLY);
            if (in >= 0) dup2(in, 0);
            execv(program.c_str(), cargs.data());
            _exit(127);
        }
        close(outPipe[1]);
        close(errPipe[1]);
        m_out = outPipe[0];
        m_err = errPipe[0];
    }

    ~Child() {
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            Wait(std::chrono::milliseconds(5000));
        }
        if (m_out >= 0) close(m_out);
        if (m_err >= 0) close(m_err);
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool Started() const { return m_pid > 0; }
    const std::string& Out() const { return m_result.out; }
    const std::string& Err() const { return m_result.err; }

    // Reads what the child wrote, for at most `budget`; returns once
    // `until` appears in its output (when given) or both pipes closed.
    void Pump(std::chrono::milliseconds budget, const std::string& until = {}) {
        const auto deadline = std::chrono::steady_clock::now() + budget;
        while (m_out >= 0 || m_err >= 0) {
            if (!until.empty() && m_result.out.find(until) != std::string::npos) return;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            pollfd fds[2] = {{m_out, POLLIN, 0}, {m_err, POLLIN, 0}};
            if (poll(fds, 2, static_cast<int>(std::min<long>(left.count(), 100))) < 0) return;
            ReadFrom(fds[0], m_out, m_result.out);
            ReadFrom(fds[1], m_err, m_result.err);
        }
    }

    void Signal(int sig) {
        if (m_pid > 0 && !m_reaped) kill(m_pid, sig);
    }

    // Reads until the child ends or `budget` passes (then it is killed).
    Result Wait(std::chrono::milliseconds budget) {
        if (m_pid <= 0) return m_result;
        Pump(budget);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
        int status = 0;
        while (!m_reaped) {
            const pid_t r = waitpid(m_pid, &status, WNOHANG);
            if (r == m_pid) {
                m_reaped = true;
                m_result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                m_reaped = true;
                m_result.exitCode = -1;
                break;
            }
            usleep(2000);
        }
        return m_result;
    }

private:
    static void ReadFrom(const pollfd& p, int& fd, std::string& into) {
        if (fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            close(fd);
            fd = -1;
        }
    }

    pid_t m_pid = -1;
    int m_out = -1;
    int m_err = -1;
    bool m_reaped = false;
    Result m_result;
};

// Runs the program to its end (killed after `budget`).
inline Result Run(const std::string& program, const std::vector<std::string>& args,
                  std::chrono::milliseconds budget = std::chrono::milliseconds(60000)) {
    Child c(program, args);
    return c.Wait(budget);
}

// The same with standard input read from the file at `stdinPath`.
inline Result RunWithInput(const std::string& program, const std::vector<std::string>& args,
                           const std::string& stdinPath,
                           std::chrono::milliseconds budget = std::chrono::milliseconds(60000)) {
    const int fd = open(stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Result{};
    Result r;
    {
        Child c(program, args, -1, fd);
        r = c.Wait(budget);
    }
    close(fd);
    return r;
}

}  // namespace ToolTest
