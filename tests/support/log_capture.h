// Test support: a scratch directory, reading a file whole, and the traffic
// log pointed into a scratch directory with the console captured.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include "rdraccess/traffic_log.h"

namespace rdrtest {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object ends. ok() is false if it could not be made.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "rdrtest") {
#ifdef _WIN32
        // No mkdtemp: a random name, made only if nothing has it yet.
        std::mt19937_64 rng(std::random_device{}() ^
                            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
        for (int attempt = 0; attempt < 100 && m_path.empty(); ++attempt) {
            const auto candidate =
                std::filesystem::temp_directory_path() / (prefix + "-" + std::to_string(rng() % 1000000000u));
            std::error_code ec;
            if (std::filesystem::create_directory(candidate, ec) && !ec) m_path = candidate;
        }
#else
        std::string templ = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (::mkdtemp(templ.data()) != nullptr) m_path = templ;
#endif
    }
    ~ScratchDir() {
        std::error_code ec;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    bool ok() const { return !m_path.empty(); }
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

// The whole content of a file as bytes ("" when it cannot be read).
inline std::string ReadFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// While it lives, the traffic log, its backup and the second diagnostic file
// lie in a scratch directory and console lines are collected. The log switch
// is left as it is (tests turn it on when they mean to); when the object ends
// the switch is off, personal data unmasked, the console back on standard
// output and the default paths restored.
class LogCapture {
public:
    explicit LogCapture(const std::string& prefix = "rdrlog") : m_dir(prefix) {
        SetPaths(log().string(), backup().string(), minbuf().string());
        Tarnwick::RdrAccess::CKyrTrafficLog::SetConsoleSink([this](std::string_view t) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_console.append(t);
        });
    }
    ~LogCapture() {
        using Tarnwick::RdrAccess::CKyrTrafficLog;
        CKyrTrafficLog::Switch = 0;
        CKyrTrafficLog::SetMaskPersonalData(false);
        CKyrTrafficLog::SetConsoleSink(nullptr);
        SetPaths(CKyrTrafficLog::kDefaultLogPath, CKyrTrafficLog::kDefaultBackupPath,
                            CKyrTrafficLog::kDefaultMinbufPath);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool ok() const { return m_dir.ok(); }
    const ScratchDir& dir() const { return m_dir; }
    std::filesystem::path log() const { return m_dir / "traffic.txt"; }
    std::filesystem::path backup() const { return m_dir / "traffic.bak.txt"; }
    std::filesystem::path minbuf() const { return m_dir / "minbuf.txt"; }
    std::string LogText() const { return ReadFile(log()); }
    std::string Console() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_console;
    }
    void ClearConsole() {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_console.clear();
    }

private:
    static void SetPaths(const std::string& log, const std::string& backup,
                                    const std::string& minbuf) {
        using Tarnwick::RdrAccess::CKyrTrafficLog;
        CKyrTrafficLog::SetLogPath(log);
        CKyrTrafficLog::SetBackupPath(backup);
        CKyrTrafficLog::SetMinbufPath(minbuf);
    }

    ScratchDir m_dir;
    std::mutex m_mutex;
    std::string m_console;
};

// The bytes a traffic log dumps, in order: the "0xNN" (or "0x**" when
// masked) that ends a dump line, each followed by a blank. Lines that print
// addresses (m_inbuf) are not dumps.
inline std::string DumpedBytes(const std::string& log) {
    std::istringstream in(log);
    std::string line, bytes;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find("m_inbuf") != std::string::npos || line.size() < 4) continue;
        const std::string tail = line.substr(line.size() - 4);
        if (tail.compare(0, 2, "0x") != 0) continue;
        bytes += tail.substr(2) + " ";
    }
    return bytes;
}

}  // namespace rdrtest
