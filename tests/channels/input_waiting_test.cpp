// LibInputWaiting: the non-waiting check the engine makes for a reply before
// its read blocks. It sees buffered and pending input and a line that ended,
// and takes nothing.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "channels/test_support.h"
#include "rdraccess/handle_channel.h"

using namespace Tarnwick::RdrAccess;

namespace {

// Both ends of a line: the channel's descriptor and the far end.
struct Ends {
    int near = -1;
    int far = -1;
    ~Ends() {
        if (near >= 0) ::close(near);
        if (far >= 0) ::close(far);
    }
};

bool MakePty(Ends& e) {
    termios tio{};
    ::cfmakeraw(&tio);
    return ::openpty(&e.far, &e.near, nullptr, &tio, nullptr) == 0;
}

bool MakeSocketPair(Ends& e) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
    e.near = sv[0];
    e.far = sv[1];
    return true;
}

// Waits (bounded) until the check sees input.
bool SeesInput(CKyrComHandle& ch) {
    for (int i = 0; i < 2000; ++i) {
        if (ch.LibInputWaiting()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

TEST(InputWaiting, SeesPendingAndBufferedInputAndTakesNothing) {
    struct Case {
        const char* name;
        bool (*make)(Ends&);
        ConnectionType type;
    };
    for (const Case& c : {Case{"pty", MakePty, SERIAL}, Case{"socket", MakeSocketPair, TCP}}) {
        SCOPED_TRACE(c.name);
        Ends e;
        ASSERT_TRUE(c.make(e));
        CKyrComHandle ch(c.type, e.near);
        ch.SetRxTimeout(200);
        EXPECT_FALSE(ch.LibInputWaiting());

        ASSERT_TRUE(chantest::WriteAll(e.far, {0x0A, 0xFF, 0x30}));
        ASSERT_TRUE(SeesInput(ch));
        EXPECT_TRUE(ch.LibInputWaiting());  // asking again takes nothing

        // The bytes are all still there for the reads, first from the line,
        // then from the receive buffer.
        uint8_t b = 0;
        ASSERT_EQ(ch.RxByte(b), 1);
        EXPECT_EQ(b, 0x0A);
        EXPECT_TRUE(ch.LibInputWaiting());
        const uint32_t buffered = ch.LibGetRxBuffered();
        for (uint8_t want : {uint8_t{0xFF}, uint8_t{0x30}}) {
            ASSERT_EQ(ch.RxByte(b), 1);
            ASSERT_EQ(ch.LibGetRxCount(), 1u);
            EXPECT_EQ(b, want);
        }
        EXPECT_EQ(buffered + 1, 3u);  // one arrival
        EXPECT_FALSE(ch.LibInputWaiting());
    }
}

TEST(InputWaiting, LineThatEndedOrNoLineIsLeftToTheNextRead) {
    Ends e;
    ASSERT_TRUE(MakeSocketPair(e));
    CKyrComHandle ch(TCP, e.near);
    ch.SetRxTimeout(200);
    ::close(e.far);
    e.far = -1;
    EXPECT_TRUE(ch.LibInputWaiting());
    uint8_t b = 0;
    EXPECT_EQ(ch.RxByte(b), 0);
    EXPECT_EQ(ch.GetError(), KYR_ERROR_NOT_CONNECTED);

    CKyrComHandle none(TCP);
    EXPECT_TRUE(none.LibInputWaiting());
    EXPECT_EQ(none.RxByte(b), 0);
    EXPECT_EQ(none.GetError(), KYR_ERROR_NOT_CONFIGURED);
}
