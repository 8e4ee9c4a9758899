// rdragent: the agent's one HTTP server. /health and /metrics for anyone
// who reaches the listen address; the dashboard page at /; the JSON API
// under /api/, every request of it carrying the bearer token of
// `[http] token_file`.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "health.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace Tarnwick::RdrAccess::Agent {

class ApiSource;

// The largest request body taken; a larger one is refused with 413.
constexpr size_t kMaxRequestBody = 1 << 20;

// The token of a token file: the file must be a regular file readable by
// its owner alone, and hold one token (printable, no spaces; a trailing
// newline is dropped). False with `error` naming the file otherwise.
bool ReadTokenFile(const std::string& path, std::string& token, std::string& error);

// True when `given` equals `expected`; the time taken depends on the
// lengths alone, not on where the two differ.
bool TokenEquals(std::string_view given, std::string_view expected);

// The answers every /api/* handler gives: JSON bodies, an error naming
// the field at fault.
void ApiJson(httplib::Response& res, const std::string& json, int status = 200);
// {"error": MESSAGE, "field": FIELD}; FIELD left out when empty.
void ApiError(httplib::Response& res, int status, const std::string& message, const std::string& field = "");
inline void ApiBadRequest(httplib::Response& res, const std::string& field, const std::string& message) {
    ApiError(res, 400, message, field);
}
void ApiTooLarge(httplib::Response& res);

// Where routes of the API are added, each with one call. A handler runs
// only for a request that carried the token and a body within
// kMaxRequestBody; it answers with ApiJson or ApiError.
class ApiRoutes {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    explicit ApiRoutes(httplib::Server& server) : m_server(server) {}
    // `pattern` is a path under /api/, a regular expression as cpp-httplib
    // takes it ("/api/users/([0-9A-Za-z_-]+)": req.matches[1]).
    void Get(const std::string& pattern, Handler handler);
    void Post(const std::string& pattern, Handler handler);
    void Delete(const std::string& pattern, Handler handler);

private:
    httplib::Server& m_server;
};

// A reader of a line this agent serves, as configured.
struct ConfiguredReader {
    std::string line;
    uint32_t address = 0;
    std::string family;
};

struct HttpOptions {
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    // Empty: no token is set, and every /api/* request is refused.
    std::string token;
    // The readers of the lines this agent serves: /api/readers lists them
    // also before the store has heard of them (a line that never opened).
    std::function<std::vector<ConfiguredReader>()> configured;
};

class HttpServer {
public:
    // `source` (may be null: no store routes) must outlive the server.
    HttpServer(HttpOptions options, HealthSources health, ApiSource* source);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // The routes of the API; add to them before Start.
    ApiRoutes& Routes() { return *m_routes; }
    bool Start(std::string& error);
    void Stop();

private:
    // False (the response made) when the request has not the token.
    bool Authorized(const httplib::Request& req, httplib::Response& res) const;

    HttpOptions m_options;
    HealthSources m_health;
    ApiSource* m_source;
    std::unique_ptr<httplib::Server> m_server;
    std::unique_ptr<ApiRoutes> m_routes;
    std::thread m_thread;
};

}  // namespace Tarnwick::RdrAccess::Agent
