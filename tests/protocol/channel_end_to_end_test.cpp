// Status transactions end to end over the library's own line channels: the
// serial channel opening a pseudo-terminal by its path, and the TCP channel
// connecting to a listener on 127.0.0.1, each with the scripted responder at
// the far end.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "protocol/responder.h"
#include "rdraccess/hand_reader.h"
#include "rdraccess/network.h"
#include "rdraccess/network_channel.h"
#include "rdraccess/serial.h"
#include "rdraccess/status.h"

using namespace Tarnwick::RdrAccess;
using rdrtest::Action;
using rdrtest::Bytes;

namespace {

const Bytes kStatusRequest{0xFF, 0x0A, 0x01, 0x44, 0x00, 0x38, 0xF6, 0xFF};

// A listening socket on 127.0.0.1 with a port of the system's choice.
struct Listener {
    int fd = -1;
    uint16_t port = 0;
    Listener() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd, 1) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            Close();
            return;
        }
        port = ntohs(a.sin_port);
    }
    ~Listener() { Close(); }
    void Close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

// A network on a serial or TCP channel, a hand reader at 1, and the
// responder on the far end of the line.
class ChannelLine {
public:
    explicit ChannelLine(bool tcp) {
        std::unique_ptr<CKyrComHandle> com;
        if (tcp) {
            Listener listener;
            if (listener.fd < 0) return;
            auto sock = std::make_unique<CKyrComWinsock>();
            sock->LibSetConnectTimeout(5000);
            if (sock->Connect("127.0.0.1", listener.port) != 1) return;
            m_far = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (m_far < 0) return;
            com = std::move(sock);
        } else {
            m_pty = rdrtest::MakePty();
            if (!m_pty.ok()) return;
            const char* path = ::ptsname(m_pty.device);
            if (!path) return;
            auto serial = std::make_unique<CKyrComSerial>();
            if (serial->Create(std::string(path)) != 1) return;
            com = std::move(serial);
        }
        com->SetRxTimeout(150);
        net = std::make_unique<CKyrNetwork>(std::move(com));
        reader = std::make_unique<CKyrHandReader>(net.get(), 1);
        responder = std::make_unique<rdrtest::Responder>(tcp ? m_far : m_pty.device);
    }
    ~ChannelLine() {
        if (responder) responder->Stop();
        reader.reset();
        net.reset();
        if (m_far >= 0) ::close(m_far);
    }
    bool ok() const { return responder != nullptr; }
    int32_t Status(KYR_STATUS* st = nullptr) {
        CKyrStatus codec(st);
        return reader->DoCommand(KYR_CMD_SEND_STATUS_CRC, nullptr, &codec);
    }

    std::unique_ptr<CKyrNetwork> net;
    std::unique_ptr<CKyrHandReader> reader;
    std::unique_ptr<rdrtest::Responder> responder;

private:
    rdrtest::LinePair m_pty;
    int m_far = -1;
};

}  // namespace

TEST(ChannelEndToEnd, StatusTransactionsOverSerialAndTcpChannels) {
    for (bool tcp : {false, true}) {
        SCOPED_TRACE(tcp ? "CKyrComWinsock" : "CKyrComSerial");
        ChannelLine line(tcp);
        ASSERT_TRUE(line.ok());

        // Replies as the readers send them: with and without the leading and
        // trailing FF.
        line.responder->Push(Action::Send(rdrtest::StatusReply(0x01, 0x10, 0x80)));
        line.responder->Push(Action::Send(rdrtest::HandReply(0x30, {0x02, 0x20, 0x40}, true, true)));
        for (uint8_t s0 : {uint8_t{0x01}, uint8_t{0x02}}) {
            KYR_STATUS st;
            ASSERT_EQ(line.Status(&st), 1) << line.reader->ErrorText();
            EXPECT_EQ(st.sysStat0, s0);
            EXPECT_EQ(st.sysStat1, s0 == 1 ? 0x10 : 0x20);
            EXPECT_EQ(st.monStat, s0 == 1 ? 0x80 : 0x40);
        }

        // A reply with a swapped frame check is refused; with a second
        // attempt allowed the next, sound reply is accepted.
        Bytes swapped = rdrtest::StatusReply(7, 0, 0);
        std::swap(swapped[swapped.size() - 2], swapped[swapped.size() - 1]);
        line.responder->Push(Action::Send(swapped));
        line.responder->Push(Action::Send(rdrtest::StatusReply(7, 0, 0)));
        line.reader->LibSetRetries(2);
        KYR_STATUS st;
        ASSERT_EQ(line.Status(&st), 1) << line.reader->ErrorText();
        EXPECT_EQ(st.sysStat0, 7);

        // A silent reader: both attempts run out of time.
        EXPECT_EQ(line.Status(), 0);
        EXPECT_EQ(line.reader->GetError(), KYR_ERROR_RXTIMEOUT);

        const auto frames = line.responder->Frames();
        ASSERT_EQ(frames.size(), 6u);
        for (const auto& f : frames) EXPECT_EQ(f, kStatusRequest);
        EXPECT_EQ(line.net->GetTxMsgCount(), 6);
        EXPECT_EQ(line.net->GetRxMsgCount(), 3);
        EXPECT_EQ(line.net->GetRetransCount(), 2);
        EXPECT_EQ(line.net->GetTxByteCount(), 48);
    }
}
