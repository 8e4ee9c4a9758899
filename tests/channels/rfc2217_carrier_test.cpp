// The network channel in RFC 2217 mode hears of the carrier from the serial
// device server: a carrier reported present and then absent breaks the line
// (between two exchanges or inside a reply), other modem-line changes do
// not, and the line opened again works. The server is a small one of this
// test on loopback TCP: ser2net serving a pseudo-terminal reports no carrier
// at all (a pseudo-terminal has no modem-control lines), so it cannot drop
// one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rdraccess/network_channel.h"
#include "test_support.h"

using namespace Tarnwick::RdrAccess;

namespace {

// Waits up to `ms` for `done`.
bool WaitFor(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

constexpr uint8_t kIac = 255, kSb = 250, kSe = 240, kWill = 251, kDo = 253;
constexpr uint8_t kComPort = 44;
constexpr uint8_t kModemMask = 11;
constexpr uint8_t kNotifyModemState = 7 + 100;
constexpr uint8_t kCarrier = 0x80;
constexpr uint8_t kCarrierDelta = 0x08;

// The server side of RFC 2217 on 127.0.0.1, one connection at a time: it
// takes COM-PORT-OPTION and BINARY, confirms every setting, reports the
// modem lines once the client asks for them, and echoes data (0xFF doubled
// both ways).
class ComPortServer {
public:
    explicit ComPortServer(uint8_t modemState) : m_state(modemState) {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(m_listen, 4) == 0 &&
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
            m_port = ntohs(a.sin_port);
        }
        m_thread = std::thread([this] { Run(); });
    }
    ~ComPortServer() {
        m_stop = true;
        m_thread.join();
        if (m_conn >= 0) ::close(m_conn);
        ::close(m_listen);
    }
    ComPortServer(const ComPortServer&) = delete;
    ComPortServer& operator=(const ComPortServer&) = delete;

    uint16_t Port() const { return m_port; }
    int Connections() const { return m_connections.load(); }
    // Modem-state reports sent on the connection now open.
    int Reports() const { return m_reports.load(); }
    bool PeerClosed() const { return m_peerClosed.load(); }

    // The modem lines change now: reported at once (and to later connections).
    void Report(uint8_t state) {
        std::lock_guard lock(m_mutex);
        m_state = state;
        if (m_conn >= 0 && m_masked) SendReport();
    }
    // The next echo stops after `bytes` data bytes; `state` is reported
    // there and the rest of that echo never comes.
    void CutNextEcho(size_t bytes, uint8_t state) {
        std::lock_guard lock(m_mutex);
        m_cutAfter = static_cast<int>(bytes);
        m_cutState = state;
    }
    // The next echo comes whole, right behind a report of `state`, in one
    // segment: the client reads the report and the data after it at once.
    void ReportBeforeNextEcho(uint8_t state) {
        std::lock_guard lock(m_mutex);
        m_reportFirst = true;
        m_cutState = state;
    }

private:
    enum class In { Data, Iac, Verb, Sb, SbIac };

    // A client that has gone is no reason to end the test process: no SIGPIPE.
    void Send(const std::vector<uint8_t>& bytes) {
        size_t done = 0;
        for (int i = 0; i < 1000 && done < bytes.size(); ++i) {
            const ssize_t n = ::send(m_conn, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
            } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                return;
            }
        }
    }
    void SendReport() {
        Send({kIac, kSb, kComPort, kNotifyModemState, m_state, kIac, kSe});
        ++m_reports;
    }

    void Run() {
        while (!m_stop) {
            pollfd p[2] = {{m_listen, POLLIN, 0}, {m_conn, POLLIN, 0}};
            if (::poll(p, m_conn >= 0 ? 2 : 1, 20) <= 0) continue;
            if (p[0].revents & POLLIN) {
                const int c = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                std::lock_guard lock(m_mutex);
                if (m_conn >= 0) ::close(m_conn);
                m_conn = c;
                m_in = In::Data;
                m_masked = false;
                m_peerClosed = false;
                m_reports = 0;
                ++m_connections;
                Send({kIac, kDo, kComPort, kIac, kWill, 0, kIac, kDo, 0, kIac, kWill, 3});
                continue;
            }
            if (m_conn >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
                uint8_t buf[512];
                const ssize_t n = ::read(m_conn, buf, sizeof buf);
                std::lock_guard lock(m_mutex);
                if (n <= 0) {
                    ::close(m_conn);
                    m_conn = -1;
                    m_peerClosed = true;
                    continue;
                }
                Feed(buf, static_cast<size_t>(n));
            }
        }
    }

    // Reads the client's stream (m_mutex held).
    void Feed(const uint8_t* p, size_t n) {
        std::vector<uint8_t> data;
        for (size_t i = 0; i < n; ++i) {
            const uint8_t b = p[i];
            switch (m_in) {
                case In::Data:
                    if (b == kIac) {
                        m_in = In::Iac;
                    } else {
                        data.push_back(b);
                    }
                    break;
                case In::Iac:
                    if (b == kIac) {
                        data.push_back(b);
                        m_in = In::Data;
                    } else if (b == kSb) {
                        m_sub.clear();
                        m_in = In::Sb;
                    } else {
                        m_in = b >= kWill ? In::Verb : In::Data;
                    }
                    break;
                case In::Verb:  // the option of WILL, WONT, DO or DONT: taken as offered
                    m_in = In::Data;
                    break;
                case In::Sb:
                    if (b == kIac) {
                        m_in = In::SbIac;
                    } else if (m_sub.size() < 64) {
                        m_sub.push_back(b);
                    }
                    break;
                case In::SbIac:
                    if (b == kSe) {
                        Subcommand();
                        m_in = In::Data;
                    } else {
                        if (m_sub.size() < 64) m_sub.push_back(b);
                        m_in = In::Sb;
                    }
                    break;
            }
        }
        if (data.empty()) return;
        size_t echo = data.size();
        const bool cut = m_cutAfter >= 0;
        if (cut) echo = std::min(echo, static_cast<size_t>(m_cutAfter));
        std::vector<uint8_t> out;
        if (m_reportFirst) {
            m_reportFirst = false;
            m_state = m_cutState;
            out = {kIac, kSb, kComPort, kNotifyModemState, m_state, kIac, kSe};
            ++m_reports;
        }
        for (size_t i = 0; i < echo; ++i) {
            out.push_back(data[i]);
            if (data[i] == kIac) out.push_back(kIac);
        }
        Send(out);
        if (cut) {
            m_cutAfter = -1;
            m_state = m_cutState;
            SendReport();
        }
    }

    // Every COM-PORT-OPTION setting is confirmed with its value.
    void Subcommand() {
        if (m_sub.size() < 2 || m_sub[0] != kComPort) return;
        std::vector<uint8_t> answer = {kIac, kSb, kComPort, static_cast<uint8_t>(m_sub[1] + 100)};
        for (size_t i = 2; i < m_sub.size(); ++i) {
            answer.push_back(m_sub[i]);
            if (m_sub[i] == kIac) answer.push_back(kIac);
        }
        answer.insert(answer.end(), {kIac, kSe});
        Send(answer);
        if (m_sub[1] == kModemMask) {
            m_masked = true;
            SendReport();
        }
    }

    int m_listen = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_connections{0};
    std::atomic<int> m_reports{0};
    std::atomic<bool> m_peerClosed{false};
    std::mutex m_mutex;  // the connection and what follows, against the test's reports
    int m_conn = -1;
    In m_in = In::Data;
    std::vector<uint8_t> m_sub;
    bool m_masked = false;
    uint8_t m_state;
    int m_cutAfter = -1;
    uint8_t m_cutState = 0;
    bool m_reportFirst = false;
};

// Sends `payload` and reads its echo back: up to the payload's length, or
// until a read fails. True when every byte came back.
bool Exchange(CKyrComWinsock& ch, const std::vector<uint8_t>& payload, std::vector<uint8_t>* got = nullptr) {
    if (ch.TxBuf(payload.data(), static_cast<uint32_t>(payload.size())) != 1) return false;
    std::vector<uint8_t> in(payload.size());
    size_t have = 0;
    for (int reads = 0; reads < 50 && have < in.size(); ++reads) {
        if (ch.RxBuf(in.data() + have, static_cast<uint32_t>(in.size() - have)) != 1) break;
        have += ch.LibGetRxCount();
    }
    in.resize(have);
    if (got != nullptr) *got = in;
    return in == payload;
}

// A frame of 0xFF bytes and the Telnet command bytes, as data.
const std::vector<uint8_t> kPayload = {0xFF, 0x0A, 0xFF, 0xFF, 0xF0, 0xFA, 0x2C, 0x6B, 0x00, 0xFF};

enum class When { BetweenExchanges, InsideAReply, JustBeforeAReply };

struct CarrierCase {
    const char* name;
    uint8_t before;  // the modem state reported when the connection opens
    uint8_t after;   // the state reported later
    When when;
    bool breaks;
};

class Rfc2217Carrier : public ::testing::TestWithParam<CarrierCase> {};

TEST_P(Rfc2217Carrier, ReportedCarrierLossBreaksTheLine) {
    const CarrierCase& c = GetParam();
    ComPortServer server(c.before);
    ASSERT_NE(server.Port(), 0);
    CKyrComWinsock ch;
    ch.SetRfc2217(true);
    ch.LibSetConnectTimeout(3000);
    ASSERT_EQ(ch.SetRxTimeout(300), 1);
    ASSERT_EQ(ch.Connect("127.0.0.1", server.Port()), 1) << ch.ErrorText();
    ASSERT_TRUE(WaitFor([&] { return server.Reports() >= 1; }, 5000));
    ASSERT_TRUE(Exchange(ch, kPayload)) << "data goes through before the change";
    EXPECT_EQ(ch.LibGetModemState(), c.before);
    EXPECT_FALSE(ch.LibIsBroken());

    std::vector<uint8_t> got;
    if (c.when == When::BetweenExchanges) {
        server.Report(c.after);
        ASSERT_TRUE(WaitFor([&] { return server.Reports() >= 2; }, 5000));
    } else if (c.when == When::InsideAReply) {
        server.CutNextEcho(4, c.after);
    } else {
        server.ReportBeforeNextEcho(c.after);
    }
    const bool echoed = Exchange(ch, kPayload, &got);
    EXPECT_FALSE(server.PeerClosed()) << "the server keeps the connection: only its report tells";
    if (!c.breaks) {
        EXPECT_TRUE(echoed || c.when == When::InsideAReply);
        EXPECT_FALSE(ch.LibIsBroken());
        EXPECT_EQ(ch.LibGetModemState(), c.after);
        ASSERT_TRUE(Exchange(ch, kPayload)) << "the line stays usable";
        return;
    }
    EXPECT_FALSE(echoed);
    EXPECT_EQ(ch.GetError(), KYR_ERROR_NOT_CONNECTED) << ch.ErrorText();
    EXPECT_TRUE(ch.LibIsBroken());
    // A broken line stays broken until it is opened again: no read passes.
    uint8_t b = 0;
    EXPECT_EQ(ch.RxBuf(&b, 1), 0);
    EXPECT_EQ(ch.GetError(), KYR_ERROR_NOT_CONNECTED);

    // Opened again: a new connection, the carrier present again, data through.
    server.Report(c.before);
    ASSERT_EQ(ch.LibReopen(), 1) << ch.ErrorText();
    EXPECT_EQ(server.Connections(), 2);
    ASSERT_TRUE(WaitFor([&] { return server.Reports() >= 1; }, 5000));
    EXPECT_TRUE(Exchange(ch, kPayload));
    EXPECT_FALSE(ch.LibIsBroken());
}

INSTANTIATE_TEST_SUITE_P(
    Reports, Rfc2217Carrier,
    ::testing::Values(
        CarrierCase{"carrier_dropped_between_exchanges", kCarrier, kCarrierDelta, When::BetweenExchanges, true},
        CarrierCase{"carrier_dropped_inside_a_reply", kCarrier, kCarrierDelta, When::InsideAReply, true},
        // The data that came behind the report is not read either.
        CarrierCase{"carrier_dropped_just_before_a_reply", kCarrier, kCarrierDelta, When::JustBeforeAReply, true},
        // CTS changes (delta 0x01, state 0x10) with the carrier kept.
        CarrierCase{"other_lines_change", kCarrier, kCarrier | 0x10 | 0x01, When::BetweenExchanges, false},
        // A server whose device has no carrier line reports it absent throughout.
        CarrierCase{"carrier_never_present", 0x00, kCarrierDelta, When::BetweenExchanges, false}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
