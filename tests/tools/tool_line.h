// A simulated line served to rdrctl over a real pty or loopback TCP, and the
// line options that reach it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rdraccess/sim.h"
#include "subprocess.h"

namespace ToolTest {

enum class Transport { Pty, Tcp };

// Serves `line` into `server`; returns the tool's line options (with a short
// time-out and one attempt), or an empty list and `error` set.
inline std::vector<std::string> ServeLine(Tarnwick::RdrAccess::Sim::SimLine& line, Transport transport,
                                          std::unique_ptr<Tarnwick::RdrAccess::Sim::SimServer>& server,
                                          std::string& error) {
    using Tarnwick::RdrAccess::Sim::SimServer;
    std::vector<std::string> args;
    if (transport == Transport::Pty) {
        server = SimServer::OpenPty(line, &error);
        if (!server) return {};
        args = {"--serial", server->SlavePath()};
    } else {
        server = SimServer::ListenTcp(line, 0, &error);
        if (!server) return {};
        args = {"--tcp", "127.0.0.1:" + std::to_string(server->Port())};
    }
    args.insert(args.end(), {"--timeout", "300", "--retries", "1"});
    return args;
}

// Runs one command through `tool` (a callable taking the arguments) as text
// and with --json: both succeed, the text holds `text`, the JSON parses and
// holds the key `jsonKey` (is an array when the key is empty). Returns the JSON.
template <class Tool>
nlohmann::json ExpectTextAndJson(Tool&& tool, const std::vector<std::string>& args, const char* text,
                                 const char* jsonKey) {
    const Result plain = tool(args);
    EXPECT_EQ(plain.exitCode, 0) << args[0] << ": " << plain.err;
    EXPECT_NE(plain.out.find(text), std::string::npos) << args[0] << ":\n" << plain.out;
    std::vector<std::string> jargs = args;
    jargs.insert(jargs.begin(), "--json");
    const Result json = tool(jargs);
    EXPECT_EQ(json.exitCode, 0) << args[0] << ": " << json.err;
    const nlohmann::json j = nlohmann::json::parse(json.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << args[0] << ":\n" << json.out;
    if (*jsonKey != '\0') {
        EXPECT_TRUE(j.is_object() && j.contains(jsonKey)) << args[0] << ":\n" << json.out;
    } else {
        EXPECT_TRUE(j.is_array()) << json.out;
    }
    return j;
}

// The backup file a `users import` named on standard error ("... were saved
// to FILE"), or "" when it named none.
inline std::string SavedBackup(const std::string& err) {
    const std::string mark = " were saved to ";
    const size_t at = err.find(mark);
    if (at == std::string::npos) return {};
    const size_t from = at + mark.size();
    return err.substr(from, err.find('\n', from) - from);
}

inline std::string TransportName(Transport t) { return t == Transport::Pty ? "Pty" : "Tcp"; }

}  // namespace ToolTest
