// Network channel: a TCP connection to the reader line's network adaptor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "rdraccess/event.h"
#include "rdraccess/handle_channel.h"

namespace Tarnwick::RdrAccess {

namespace Rfc2217 {
class Decoder;
}  // namespace Rfc2217

enum ConnectionState : int32_t {
    NOT_ATTEMPTED = 1,
    NOT_REACHABLE = 2,
    SUCCESSFULLY_PINGED = 3,
    CONNECTED = 4,
};

// A line of readers reached over TCP (port 3001 unless changed), carrying the
// same frames as a serial line. Once connected the socket is the handle of
// the handle channel, so transfers have its buffering, fail-safe time-outs
// and cancellation.
//
// Connect hands the attempt to the channel's connect thread and waits for it
// through the wait object. The attempt is a non-blocking connect bounded by
// its own time-out (SetConnectTimeout; the default bounds it at
// kDefaultAttemptMs). Connect returns 1 only in state CONNECTED; it clears
// the error before an attempt, fails with KYR_ERROR_NOT_CONFIGURED (sending
// nothing) when no address was ever set, and returns 1 at once when already
// connected. A failed attempt closes its socket; the next one makes a new
// socket. The socket is the channel's handle only while it is open.
//
// Ping sends ICMP echo requests through a raw socket, or, where raw sockets
// are refused, an unprivileged ICMP datagram socket. One ping runs at a time
// in the process. A ping leaves a connected channel CONNECTED.
//
// Disposal ends and joins the connect thread before it closes the socket.
//
// For hosts: SetHost, Connect (with the port of the channel's own),
// Disconnect, Ping, EnablePing/DisablePing, GetConnectionState,
// SetConnectTimeout, SetDataRate and SetRxTimeout; SetPortA/GetPort for the
// process-wide default. LibSocket, LibShutdown, LibCloseSocket, the address
// accessors and the echo helpers are internal (the channel's and its tests').
class CKyrComWinsock : public CKyrComHandle {
public:
    // Bound of a connection attempt while no connect time-out is set.
    static constexpr uint32_t kDefaultAttemptMs = 30000;
    static constexpr size_t kEchoRequestSize = 40;

    CKyrComWinsock();
    ~CKyrComWinsock() override;

    // Stores the text and converts it: four decimal numbers 0..255 separated
    // by dots, nothing else. A text that is not such an address (or is
    // 255.255.255.255 or 0.0.0.0) records KYR_ERROR_BAD_IP_ADDR, sets the
    // address to 0xFFFFFFFF and keeps the socket address in use. Otherwise
    // the socket address becomes the address and the port: this channel's
    // own port once one was given with SetHost(host, port), else the
    // class-wide port as it is now.
    [[nodiscard]] int32_t SetHost(const std::string& host);
    // The same with a port of this channel alone (1 to 65535; 0 records
    // KYR_ERROR_INVALID_PARAMETER and changes nothing). The class-wide port
    // no longer applies to this channel, so channels to adaptors on several
    // ports can be used side by side from any threads.
    [[nodiscard]] int32_t SetHost(const std::string& host, uint16_t port);
    std::string GetHost() const;
    // "host:port" of the adaptor, for ErrorText.
    std::string ErrorSubject() const override;

    // The class-wide default port (3001) of channels that were given no port
    // of their own; a change takes effect at their next SetHost. Set it
    // before channels are made: it is shared by the whole process.
    static void SetPortA(uint16_t port) noexcept;
    static uint16_t GetPort() noexcept;

    [[nodiscard]] int32_t Connect();
    // SetHost(host), then Connect(); a refused host text fails at once with
    // KYR_ERROR_BAD_IP_ADDR (the address in use is another host's).
    [[nodiscard]] int32_t Connect(const std::string& host);
    // SetHost(host, port), then Connect().
    [[nodiscard]] int32_t Connect(const std::string& host, uint16_t port);
    // Shuts the connection down and closes the socket; 1 when it closed
    // without error.
    int32_t Disconnect();
    // Disconnect() when CONNECTED (its result), else 0.
    int32_t ResetSocket();

    // One echo attempt; 1 when answered.
    int32_t Ping();
    // Returns the number of attempts answered.
    int32_t Ping(int32_t nMaxAttempts);
    void EnablePing() noexcept { bPingEnabled.store(1); }
    void DisablePing() noexcept { bPingEnabled.store(0); }

    ConnectionState GetConnectionState() const noexcept { return mConnectState.load(); }
    int32_t IsConnected() override;
    // Closes the connection and makes a new one to the same address, bounded
    // by the connect time-out (an adaptor that restarted).
    int32_t LibReopen() override;
    // Bounds each connection attempt (Connect, LibReopen); returns 1.
    // LibSetConnectTimeout is the same setting under its older name.
    int32_t SetConnectTimeout(uint32_t ms) { return LibSetConnectTimeout(ms); }
    // The data rate of the readers' line behind the adaptor: the wait for a
    // reply counts from the end of the command's wire time at this rate.
    // The same as LibSetDataRate; returns 1.
    int32_t SetDataRate(uint32_t rate) { return LibSetDataRate(rate); }
    int32_t LibSetConnectTimeout(uint32_t ms);
    // Stores the value as the receive time-out and the receive fail-safe time-out.
    int32_t SetRxTimeout(uint32_t ms) override;

    // Creates the socket when there is none; 1 when a socket exists afterwards.
    int32_t LibSocket();
    // Shuts both directions down (in states SUCCESSFULLY_PINGED and CONNECTED).
    int32_t LibShutdown();
    // Closes the socket, clears the handle, state NOT_ATTEMPTED.
    int32_t LibCloseSocket();

    // The adaptor's address (network order; 0xFFFFFFFF after a refused host
    // text) and the socket address a connection uses (network-order address,
    // host-order port).
    uint32_t LibGetInaddr() const noexcept { return inaddr.load(); }
    uint32_t LibGetSocketAddress() const;
    uint16_t LibGetSocketPort() const;

    static int32_t GetInstanceCount() noexcept { return mInstanceCount.load(); }
    static KYR_ERROR GetStaticError() noexcept { return staticError.load(); }

    // Strict dotted-decimal IPv4 text -> network-order address.
    static bool LibParseHost(const std::string& text, uint32_t& address) noexcept;
    // The 40-byte echo request: type 8, code 0, checksum, identifier and
    // sequence number in host byte order, 32 payload characters.
    static void LibBuildEchoRequest(std::span<uint8_t, kEchoRequestSize> out, uint16_t id,
                                    uint16_t seq) noexcept;
    // Internet checksum of 16-bit words as the host reads them (a trailing odd
    // byte added as its own value), carries folded, complemented.
    static uint16_t LibInternetChecksum(std::span<const uint8_t> data) noexcept;
    // Whether `datagram` (with or without its IP header) is an echo reply
    // carrying `id` and `seq`; never reads past its length.
    static bool LibIsEchoReply(std::span<const uint8_t> datagram, bool withIpHeader, uint16_t id,
                               uint16_t seq) noexcept;

    // RFC 2217 mode (Telnet COM Port Control), for serial device servers that
    // let the host set their serial side; set before Connect. Connect then
    // offers COM-PORT-OPTION and BINARY, waits (bounded by the connect
    // time-out, at most kRfc2217AnswerMs) for the server to take
    // COM-PORT-OPTION and sets the serial side: the channel's data rate,
    // 8 data bits, no parity, 1 stop bit, no flow control, DTR off, RTS on,
    // carrier changes reported. A server that refuses the option fails the
    // connection with KYR_ERROR_RESPONSE (code 44), one that does not answer
    // with KYR_ERROR_RXTIMEOUT (code 44). Data bytes 0xFF are doubled on the
    // way out and undoubled on the way in; Telnet commands in the input are
    // answered and never reach the caller. LibSetDataRate sets the server's
    // rate when it differs from the one set. A carrier that the server
    // reported present and then absent breaks the line (KYR_ERROR_NOT_CONNECTED).
    static constexpr uint32_t kRfc2217AnswerMs = 5000;
    void SetRfc2217(bool on);
    bool IsRfc2217() const noexcept { return m_rfc2217.load(); }
    // SET-CONTROL with `value` (flow control 1 none, 2 XON/XOFF, 3 hardware;
    // DTR 8 on, 9 off; RTS 11 on, 12 off); 1 when sent. RFC 2217 mode only
    // (else KYR_ERROR_WRONG_STATE).
    int32_t SetLineControl(uint8_t value);
    // The rate the server last confirmed (0: none yet), the modem-state byte
    // it last reported. For the thread that transfers.
    uint32_t LibGetServerRate();
    uint8_t LibGetModemState();

    using CKyrComHandle::RxBuf;
    using CKyrComHandle::RxByte;
    using CKyrComHandle::TxBuf;
    int32_t TxBuf(const uint8_t* data, uint32_t len) override;
    int32_t RxBuf(uint8_t* data, uint32_t maxlen) override;
    int32_t RxByte(uint8_t& b) override;
    int32_t PurgeRx() override;
    int32_t LibDiscardInput() override;
    bool LibIsBroken() override;
    int32_t LibSetDataRate(uint32_t rate) override;

    void Dispose() override;

private:
    // RFC 2217: the opening negotiation and settings after a connection;
    // raw writes and reads through the handle channel.
    int32_t StartRfc2217();
    int32_t SendRaw(const std::vector<uint8_t>& bytes);
    // One raw read that waits at most `ms` (0: the read's own time-out);
    // fed to the decoder. >0 bytes read, 0 nothing, -1 failure.
    int64_t ReadRaw(uint32_t ms);
    void DrainRaw(uint32_t waitMs);

    int32_t SetHostPort(const std::string& host, uint16_t port);
    void ConnectThread();
    void Attempt();
    int32_t SocketLocked();
    int32_t ShutdownLocked();
    int32_t CloseSocketLocked();
    void SetStateUnlessConnected(ConnectionState state) noexcept;

    static inline std::atomic<uint16_t> wPort{3001};
    static inline std::atomic<int32_t> mInstanceCount{0};
    static inline std::atomic<KYR_ERROR> staticError{KYR_ERROR_NONE};

    std::atomic<KyrNativeHandle> refSocket{kKyrNoHandle};
    std::atomic<uint32_t> inaddr{0};
    std::atomic<int32_t> bPingEnabled{1};
    std::atomic<uint32_t> connectTimeout{0xFFFFFFFFu};
    std::atomic<ConnectionState> mConnectState{NOT_ATTEMPTED};

    mutable std::mutex m_addrMutex;  // guards mpHost and the socket address
    std::string mpHost;
    bool m_addrValid{false};
    uint32_t m_sockAddr{0};   // network order
    uint16_t m_sockPort{0};   // host order
    uint16_t m_ownPort{0};    // this channel's own port; 0: the class-wide one

    // Held by a connection attempt and by every operation on the socket.
    std::mutex m_sockMutex;

    CKyrEvent pEventStart{false};
    CKyrEvent pEventDtor{false};
    CKyrEvent pEventDone{false};
    std::thread pThread;
    bool m_disposed{false};
    // The connect thread runs only while attempts come: the first starts it
    // and it ends after an idle time.
    std::mutex m_threadMutex;
    bool m_threadRunning{false};  // guarded by m_threadMutex

    std::atomic<bool> m_rfc2217{false};
    std::atomic<bool> m_carrierLost{false};
    std::atomic<uint32_t> m_lineRate{0};  // the rate last sent to the server
    std::recursive_mutex m_rfcMutex;      // guards the decoder and the decoded input
    std::shared_ptr<Rfc2217::Decoder> m_rfc;
    std::vector<uint8_t> m_rfcData;  // decoded input not yet read
    size_t m_rfcHead{0};
};

}  // namespace Tarnwick::RdrAccess
