// rdragent: the agent's one HTTP server.
#include "http_server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <map>
#include <set>

#include "api_source.h"
#include "dashboard.h"
#include "log.h"

namespace Tarnwick::RdrAccess::Agent {
namespace {

// Serves the dashboard, /health, /metrics and the JSON API from one httplib server running on its
// own thread. A request first meets the pre-routing handler, which checks the bearer token on API
// paths, then its route, and last the error handler, which gives a body to refusals that have
// none. The store routes read through ApiSource and answer through ApiJson or ApiError, so that
// they share the same headers and error shape. Start registers its handlers before it binds and
// starts the thread; Stop ends that thread and also runs from the destructor.
constexpr size_t kMaxTokenFile = 4096;
// ParsePage refuses a limit above this instead of lowering it, so a client does not mistake a
// shortened page for the last one.
constexpr size_t kMaxLimit = 1000;
constexpr size_t kDefaultLimit = 100;
// A reader not heard from for this long is shown as stale.
constexpr int kStaleSeconds = 300;

const char* StatusText(int status) {
    switch (status) {
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 411: return "Length Required";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 416: return "Range Not Satisfiable";
        default: return status >= 500 ? "Server Error" : "Refused";
    }
}

// The slash in the prefix matters: "/api/readers" is an API path and "/apix" is not. The token
// check and the JSON form of errors both hang on this test.
bool IsApiPath(const std::string& path) { return path == "/api" || path.rfind("/api/", 0) == 0; }

// A row id: decimal digits alone, 0 to 2^63 - 1.
bool ParseId(const std::string& text, int64_t& out) {
    // The limit of 19 digits keeps the sum below from overflowing: the largest such number,
    // 9999999999999999999, still fits in 64 unsigned bits. It may exceed the signed range, which
    // is tested after the loop. `out` is left alone on failure.
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    uint64_t v = 0;
    for (char c : text) v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v);
    return true;
}

// "2024-05-01T06:30:00.000Z" of `secondsAgo` seconds before now, in the
// form the store writes: such texts compare as their times do.
std::string UtcAgo(int secondsAgo) {
    const std::time_t t = std::time(nullptr) - secondsAgo;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[96];
    // The fixed width, zero padding and UTC make text order equal time order. The milliseconds are
    // always written as 000, so the result is exact to the second only.
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buf;
}

// A missing key, a null and a value that is not text all give an empty string, so callers can
// compare the result without checking the type.
std::string TextOr(const nlohmann::json& row, const char* key) {
    const auto it = row.find(key);
    return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// "ok", "failing" (the last error came after the last answer), "stale"
// (no answer for a while) or "unknown" (never heard from).
std::string ReaderState(const nlohmann::json& row, const std::string& staleBefore) {
    const std::string seen = TextOr(row, "last_seen");
    const std::string error = TextOr(row, "last_error");
    // The error text starts with the time it was recorded.
    const std::string errorAt = error.substr(0, error.find(' '));
    // Tested before staleness, so a recent error wins over an old answer. For a reader that never
    // answered `seen` is empty, and any error time sorts after it: the reader is "failing", not
    // "unknown". An error at 06:31 after an answer at 06:30 is failing; once an answer at 06:32 is
    // stored, the same error no longer counts.
    if (!error.empty() && errorAt > seen) return "failing";
    if (seen.empty()) return "unknown";
    // Reached only when the last error is no newer than the last answer. An answer exactly at the
    // limit is not yet stale.
    if (seen < staleBefore) return "stale";
    return "ok";
}

// The query of a page: `since` or `before`, and `limit`; false with the
// 400 made when a parameter is bad or unknown.
bool ParsePage(const httplib::Request& req, httplib::Response& res, PageQuery& q) {
    static const std::set<std::string> known = {"since", "before", "limit"};
    std::set<std::string> seen;
    // The names are checked before any value is used, so a misspelt parameter gets a 400 instead
    // of a page that silently ignores it.
    for (const auto& [name, value] : req.params) {
        if (known.count(name) == 0) {
            ApiBadRequest(res, name, "unknown parameter '" + name + "': since, before and limit are taken");
            return false;
        }
        // Parameters can repeat in a query, and get_param_value would return just one of them; a
        // repeat is refused rather than one value being picked for the client.
        if (!seen.insert(name).second) {
            ApiBadRequest(res, name, "'" + name + "' is given twice");
            return false;
        }
    }
    // Clears whatever the caller's query held, so the fields not set below have their defaults.
    // With neither since nor before, the page is read oldest first from the default `since`.
    q = PageQuery{};
    q.limit = kDefaultLimit;
    if (req.has_param("limit")) {
        int64_t v = 0;
        if (!ParseId(req.get_param_value("limit"), v) || v < 1 || v > static_cast<int64_t>(kMaxLimit)) {
            ApiBadRequest(res, "limit", "limit must be a whole number from 1 to " + std::to_string(kMaxLimit));
            return false;
        }
        q.limit = static_cast<size_t>(v);
    }
    if (req.has_param("since") && req.has_param("before")) {
        ApiBadRequest(res, "before", "give since (oldest first) or before (newest first), not both");
        return false;
    }
    if (req.has_param("since") && !ParseId(req.get_param_value("since"), q.since)) {
        ApiBadRequest(res, "since", "since must be a row id (a whole number from 0), as `next` gives it");
        return false;
    }
    if (req.has_param("before")) {
        if (!ParseId(req.get_param_value("before"), q.before)) {
            ApiBadRequest(res, "before", "before must be a row id (a whole number from 0), as `next` gives it");
            return false;
        }
        // The presence of `before` alone chooses the direction; PageJson relies on this flag to
        // decide what `next` means.
        q.newestFirst = true;
    }
    return true;
}

// {"NAME": [rows], "next": CURSOR}. Oldest first, `next` is the `since`
// of the following page (the last id seen, so a client polls on from it);
// newest first, the `before` of the following page, or null at the start.
std::string PageJson(const char* name, const PageQuery& q, nlohmann::json rows) {
    nlohmann::json out;
    nlohmann::json next;
    if (!q.newestFirst) {
        // An empty page hands back the client's own `since`, so a poller keeps its place until new
        // rows come.
        next = rows.empty() ? q.since : rows.back().value("id", q.since);
    } else if (rows.size() == q.limit && !rows.empty()) {
        next = rows.back().value("id", int64_t{0});
    }
    out[name] = std::move(rows);
    out["next"] = next;
    return out.dump();
}

// The common path of the punches and events routes: `read` is called only with a checked query,
// fills `rows`, and returns false with `error` set on failure. ParsePage has already written the
// answer when it returns false.
void Page(const httplib::Request& req, httplib::Response& res, const char* name,
          const std::function<bool(const PageQuery&, nlohmann::json&, std::string&)>& read) {
    PageQuery q;
    if (!ParsePage(req, res, q)) return;
    nlohmann::json rows = nlohmann::json::array();
    std::string error;
    if (!read(q, rows, error)) {
        // The store's own error text goes to the log only; the client gets a general message with
        // the 503.
        Log(Level::Error, std::string("http: /api/") + name + ": the store cannot be read: " + error);
        ApiError(res, 503, "the store cannot be read");
        return;
    }
    ApiJson(res, PageJson(name, q, std::move(rows)));
}

// Why each line of this agent is not served, by name (empty: served).
std::map<std::string, std::string> LineFailures(const HealthSources& health) {
    std::map<std::string, std::string> out;
    // With no source of lines the map is empty, and a configured reader the store does not know is
    // then shown as "unknown" rather than "failing".
    if (!health.lines) return out;
    for (const auto& l : health.lines()) {
        const LineCounters c = l->Snapshot();
        out[l->Name()] = c.up ? std::string() : (c.failure.empty() ? "not yet served" : c.failure);
    }
    return out;
}

void AddStoreRoutes(ApiRoutes& routes, ApiSource& source, const HealthSources& health,
                    const std::function<std::vector<ConfiguredReader>()>& configured) {
    // The handlers hold references to the source, the health callbacks and the configured-reader
    // callback, so all three must outlive the routes. Start passes members of the server and the
    // source it was given.
    routes.Get("/api/readers", [&source, &health, &configured](const httplib::Request& req, httplib::Response& res) {
        if (!req.params.empty()) {
            ApiBadRequest(res, req.params.begin()->first, "/api/readers takes no parameter");
            return;
        }
        nlohmann::json rows = nlohmann::json::array();
        std::string error;
        if (!source.Readers(rows, error)) {
            Log(Level::Error, "http: /api/readers: the store cannot be read: " + error);
            ApiError(res, 503, "the store cannot be read");
            return;
        }
        // Worked out once per request, so that all the rows are judged against the same limit.
        const std::string staleBefore = UtcAgo(kStaleSeconds);
        std::set<std::pair<std::string, int64_t>> stored;
        for (auto& r : rows) {
            r["state"] = ReaderState(r, staleBefore);
            // Remembers line and address together, as the same address can occur on more than one
            // line. A row without an address is filed under -1.
            stored.emplace(TextOr(r, "line"), r.value("address", int64_t{-1}));
        }
        // Configured readers the store has not heard of yet.
        const auto failures = LineFailures(health);
        bool added = false;
        for (const ConfiguredReader& c : configured ? configured() : std::vector<ConfiguredReader>{}) {
            // A stored row takes precedence over the configuration, so a reader is not listed
            // twice.
            if (stored.count({c.line, c.address}) != 0) continue;
            const auto f = failures.find(c.line);
            const std::string failure = f == failures.end() ? std::string() : f->second;
            nlohmann::json r = {{"line", c.line},          {"address", c.address},  {"family", c.family},
                                {"model", nullptr},        {"serial_number", nullptr}, {"last_seen", nullptr},
                                {"last_status", nullptr},  {"clock_drift", nullptr}, {"clock_set_at", nullptr}};
            // Such a reader has no history of its own, so the reason its line is down is shown as
            // its last error. If the line is served, or is not among this agent's lines, the error
            // is null and the state "unknown".
            r["last_error"] = failure.empty() ? nlohmann::json() : nlohmann::json(failure);
            r["state"] = failure.empty() ? "unknown" : "failing";
            rows.push_back(std::move(r));
            added = true;
        }
        // The added rows stand at the end, so the list is sorted by line and then address to put
        // them among the others. With none added, the store's order is kept.
        if (added) {
            std::sort(rows.begin(), rows.end(), [](const nlohmann::json& x, const nlohmann::json& y) {
                return std::make_pair(TextOr(x, "line"), x.value("address", int64_t{0})) <
                       std::make_pair(TextOr(y, "line"), y.value("address", int64_t{0}));
            });
        }
        ApiJson(res, nlohmann::json{{"readers", std::move(rows)}}.dump());
    });
    routes.Get("/api/punches", [&source](const httplib::Request& req, httplib::Response& res) {
        Page(req, res, "punches", [&source](const PageQuery& q, nlohmann::json& rows, std::string& error) {
            return source.Punches(q, rows, error);
        });
    });
    routes.Get("/api/events", [&source](const httplib::Request& req, httplib::Response& res) {
        Page(req, res, "events", [&source](const PageQuery& q, nlohmann::json& rows, std::string& error) {
            return source.Events(q, rows, error);
        });
    });
}

void Static(httplib::Response& res, const char* body, const char* type) {
    // The policy starts from nothing and lets in only same-origin scripts, styles, images and
    // requests, so inline code added to the page would not run. With form-action 'none' the
    // browser may not submit a form itself; the login form works because its script cancels the
    // submit.
    res.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
                   "frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-store");
    res.set_content(body, type);
}

}  // namespace

bool ReadTokenFile(const std::string& path, std::string& token, std::string& error) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link. The checks
    // that follow use fstat on this descriptor, so they apply to the very file that is read, even
    // if the path is replaced meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) {
        error = "http.token_file: " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    std::string text;
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok) {
        error = "http.token_file: " + path + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        error = "http.token_file: " + path + " is not a regular file";
        ok = false;
    } else if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = "http.token_file: " + path + " is open to group or others (mode " + mode +
                "); make it readable by its owner alone (chmod 600)";
        ok = false;
    } else {
        char buf[kMaxTokenFile + 1];
        ssize_t n = 0;
        // Reading goes on through short reads but stops once more than 4096 bytes are held, so a
        // huge file is not loaded whole.
        while (text.size() <= kMaxTokenFile && (n = ::read(fd, buf, sizeof buf)) > 0) {
            text.append(buf, static_cast<size_t>(n));
        }
        if (n < 0) {
            error = "http.token_file: " + path + ": " + std::strerror(errno);
            ok = false;
        }
    }
    ::close(fd);
    if (!ok) return false;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // Measured after the trailing line ends are removed, so a newline left by an editor does not
    // count towards the length.
    if (text.size() > kMaxTokenFile) {
        error = "http.token_file: " + path + " is too long for a token";
        return false;
    }
    if (text.size() < 16) {
        error = "http.token_file: " + path + " holds no token of at least 16 characters";
        return false;
    }
    for (char c : text) {
        // Bytes above ASCII are refused whether char is signed or not: they are either negative,
        // and so below the space, or greater than '~'. A line break inside the text is refused
        // here too, as only trailing ones were removed.
        if (c <= ' ' || c > '~') {
            error = "http.token_file: " + path + ": a token is printable characters without spaces, on one line";
            return false;
        }
    }
    // `token` is written only here, after every check, so a failed read leaves the caller's value
    // as it was.
    token = std::move(text);
    return true;
}

bool TokenEquals(std::string_view given, std::string_view expected) {
    // Every byte of `expected` is looked at whatever `given` holds.
    volatile unsigned char diff = given.size() == expected.size() ? 0 : 1;
    const size_t n = given.size();
    for (size_t i = 0; i < expected.size(); ++i) {
        // A shorter `given` is reused from its start, to keep the loop's length tied to
        // `expected`; the n == 0 case avoids a remainder by zero. Matching bytes alone do not
        // suffice: "ab" against "abab" agrees everywhere, yet the differing sizes have already set
        // diff to 1.
        const unsigned char g = n == 0 ? 0 : static_cast<unsigned char>(given[i % n]);
        diff = diff | (g ^ static_cast<unsigned char>(expected[i]));
    }
    return diff == 0;
}

void ApiJson(httplib::Response& res, const std::string& json, int status) {
    res.status = status;
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(json, "application/json");
}

void ApiError(httplib::Response& res, int status, const std::string& message, const std::string& field) {
    nlohmann::json j;
    j["error"] = message;
    if (!field.empty()) j["field"] = field;
    // A refusal may quote the request (a parameter, a path, the parser's
    // view of a body), whose bytes need not be UTF-8: those are replaced
    // rather than failing the answer.
    ApiJson(res, j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), status);
}

void ApiTooLarge(httplib::Response& res) {
    ApiError(res, 413, "the request body is larger than " + std::to_string(kMaxRequestBody) + " bytes");
}

void ApiRoutes::Get(const std::string& pattern, Handler handler) { m_server.Get(pattern, std::move(handler)); }
void ApiRoutes::Post(const std::string& pattern, Handler handler) { m_server.Post(pattern, std::move(handler)); }
void ApiRoutes::Delete(const std::string& pattern, Handler handler) { m_server.Delete(pattern, std::move(handler)); }

// The source is borrowed, not owned, and may be null, in which case Start adds no store routes.
// The server object must be built before m_routes, which is made from it.
HttpServer::HttpServer(HttpOptions options, HealthSources health, ApiSource* source)
    : m_options(std::move(options)), m_health(std::move(health)), m_source(source),
      m_server(std::make_unique<httplib::Server>()), m_routes(std::make_unique<ApiRoutes>(*m_server)) {}

// Destroying a thread that is still joinable would end the process, and the thread uses m_server,
// so it has to be joined before the members go.
HttpServer::~HttpServer() { Stop(); }

bool HttpServer::Authorized(const httplib::Request& req, httplib::Response& res) const {
    const auto refuse = [&](const std::string& why) {
        res.set_header("WWW-Authenticate", "Bearer realm=\"rdragent\"");
        // The body of a refused request is not read: the connection is
        // not used again.
        res.set_header("Connection", "close");
        ApiError(res, 401, why);
        return false;
    };
    // TokenEquals finds two empty texts equal, so an unset token has to be refused before any
    // comparison. An agent without a token thus keeps its API closed.
    if (m_options.token.empty()) return refuse("no token is set on this agent ([http] token_file)");
    if (!req.has_header("Authorization")) return refuse("an Authorization: Bearer token is needed");
    const std::string value = req.get_header_value("Authorization");
    constexpr std::string_view scheme = "bearer ";
    // The scheme is matched without regard to case, so "Bearer x" and "bearer x" are alike. The
    // length test comes first because the prefix is cut from the value afterwards.
    if (value.size() < scheme.size() ||
        strncasecmp(value.c_str(), scheme.data(), scheme.size()) != 0) {
        return refuse("an Authorization: Bearer token is needed");
    }
    std::string_view given(value);
    given.remove_prefix(scheme.size());
    while (!given.empty() && given.front() == ' ') given.remove_prefix(1);
    if (!TokenEquals(given, m_options.token)) return refuse("the token is not this agent's");
    return true;
}

bool HttpServer::Start(std::string& error) {
    httplib::Server& s = *m_server;
    s.set_payload_max_length(kMaxRequestBody);
    s.set_read_timeout(10, 0);
    // A head and a body written apart would otherwise wait on the
    // client's delayed acknowledgement.
    s.set_tcp_nodelay(true);
    s.set_write_timeout(10, 0);
    // The token is checked before the body is read, so that a request
    // without it is refused whatever it sends.
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // The HTTP library reads the body of a POST, PUT or PATCH that
        // gives neither a length nor chunks until the client closes, so
        // the client would wait the whole read time-out for a bare 400.
        if ((req.method == "POST" || req.method == "PUT" || req.method == "PATCH") &&
            !req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")) {
            res.set_header("Connection", "close");
            const std::string why = "a request body needs Content-Length or Transfer-Encoding: chunked";
            if (IsApiPath(req.path)) {
                ApiError(res, 411, why);
            } else {
                res.status = 411;
                res.set_content("411 Length Required: " + why + "\n", "text/plain; charset=utf-8");
            }
            return httplib::Server::HandlerResponse::Handled;
        }
        // Other paths go on without a token: the dashboard must load before the user can enter
        // one, and /health and /metrics are open as well.
        if (!IsApiPath(req.path)) return httplib::Server::HandlerResponse::Unhandled;
        return Authorized(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                    : httplib::Server::HandlerResponse::Handled;
    });
    // Refusals made by the server itself (no route, a body too large) get
    // a JSON body on /api/*; answers that have a body keep it.
    s.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        // Bodies written by Authorized or by a route are kept as they are; only answers that are
        // still empty are filled in here.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        // Comes before the path test, so a body that is too large gets the same JSON answer on
        // every path.
        if (res.status == 413) {
            ApiTooLarge(res);
        } else if (IsApiPath(req.path)) {
            ApiError(res, res.status, res.status == 404 ? "no such route: " + req.method + " " + req.path
                                                        : StatusText(res.status));
        } else {
            res.set_content(std::to_string(res.status) + " " + StatusText(res.status) + "\n",
                            "text/plain; charset=utf-8");
        }
        return httplib::Server::HandlerResponse::Handled;
    }));
    s.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
        std::string body;
        res.status = HealthText(m_health.lines(), body, OwnershipOf(m_health));
        res.set_content(body, "text/plain; charset=utf-8");
    });
    s.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(MetricsText(m_health.lines(), m_health.outboxDepth(), OwnershipOf(m_health)),
                        "text/plain; version=0.0.4");
    });
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
        Static(res, kDashboardHtml, "text/html; charset=utf-8");
    });
    s.Get("/dashboard.js", [](const httplib::Request&, httplib::Response& res) {
        Static(res, kDashboardJs, "text/javascript; charset=utf-8");
    });
    s.Get("/dashboard.css", [](const httplib::Request&, httplib::Response& res) {
        Static(res, kDashboardCss, "text/css; charset=utf-8");
    });
    // Without a store these paths have no route here, and a request with a valid token falls
    // through to the error handler's 404.
    if (m_source != nullptr) AddStoreRoutes(*m_routes, *m_source, m_health, m_options.configured);
    // Binding is done on the caller's thread, so a port in use is reported through `error` instead
    // of being lost in the background. On failure no thread exists, and a later Stop does nothing.
    if (!s.bind_to_port(m_options.host, m_options.port)) {
        error = "http: cannot listen on " + m_options.host + ":" + std::to_string(m_options.port);
        return false;
    }
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    return true;
}

void HttpServer::Stop() {
    // Makes Stop harmless before Start, after a failed Start, and when called twice, as it is when
    // the destructor follows an explicit Stop.
    if (!m_thread.joinable()) return;
    // Must come before the join: the thread stays in listen_after_bind until the server is told to
    // stop.
    m_server->stop();
    m_thread.join();
}

}  // namespace Tarnwick::RdrAccess::Agent
