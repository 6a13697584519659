// The serial stream over a pseudo-terminal: the test holds the master side, the stream opens the slave.
#include "stream/oStreamSerial.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

// Opens a pseudo-terminal master; grantpt and unlockpt must succeed before the slave named by
// ptsname can be opened by the keeper or the stream.
class StreamSerialTest : public testing::Test {
protected:
    void SetUp() override {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slavePath = ptsname(master);
        // Keep the slave open so the master never sees a hang-up between opens.
        keeper = open(slavePath.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(keeper, 0);
        // A non-blocking master lets fromMaster's read return at once when nothing is pending, so
        // its deadline loop can poll.
        ASSERT_EQ(fcntl(master, F_SETFL, O_NONBLOCK), 0);
    }
    void TearDown() override {
        // Stream stays null when a test's creation failed.
        if (stream != nullptr) oStream_Destroy(&stream);
        close(keeper);
        close(master);
    }
    // Bytes the stream wrote, as the master reads them (waits up to 5 s for count bytes).
    std::string fromMaster(size_t count) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        // Reads one byte at a time and sleeps 1 ms when none is there; on timeout it returns fewer
        // than count bytes, so the comparison fails and shows what did arrive.
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            char c;
            if (read(master, &c, 1) == 1) {
                got.push_back(c);
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
        return got;
    }
    // Bytes the stream's get delivers, waiting up to 5 s for count bytes.
    std::string fromStream(size_t count) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
            uint8_t byte;
            const oErr result = oStream_Read(stream, &byte, 1);
            if (result == oErrNone) {
                got.push_back(static_cast<char>(byte));
            } else {
                // oErrNotReady only means no byte yet; any other result fails the test, though
                // polling goes on until the deadline.
                EXPECT_EQ(result, oErrNotReady);
                std::this_thread::sleep_for(1ms);
            }
        }
        return got;
    }
    int master = -1;
    int keeper = -1;
    std::string slavePath;
    oStream* stream = nullptr;
};

TEST_F(StreamSerialTest, OpensRawAt230400Baud) {
    // The keeper shares the slave terminal, so its tcgetattr sees the settings the stream applied;
    // speed argument 7 gives 230400 baud, as 2 gives 9600 below.
    ASSERT_EQ(oStream_CreateSerial(slavePath.c_str(), 7, false, 0, 0, &stream), oErrNone);
    termios t{};
    ASSERT_EQ(tcgetattr(keeper, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B230400));
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B230400));
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u);
    // VMIN 0 lets a read on the port return with no bytes instead of blocking.
    EXPECT_EQ(t.c_cc[VMIN], 0);
}

TEST_F(StreamSerialTest, SettingsFollowTheArguments) {
    ASSERT_EQ(oStream_CreateSerial(slavePath.c_str(), 2, true, 1, 1, &stream), oErrNone);
    termios t{};
    ASSERT_EQ(tcgetattr(keeper, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
    EXPECT_NE(t.c_cflag & CSTOPB, 0u);
    EXPECT_NE(t.c_iflag & IGNPAR, 0u);
    // A pseudo-terminal always keeps 8 data bits without parity, so those two cannot be seen here.
}

TEST_F(StreamSerialTest, ExchangesBytesAndNeverWaits) {
    // Pending input is flushed by the open, so the first read below finds nothing.
    ASSERT_EQ(write(master, "stale", 5), 5); // pending before the open: discarded
    ASSERT_EQ(oStream_CreateSerial(slavePath.c_str(), 6, false, 0, 0, &stream), oErrNone);
    uint8_t byte;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(oStream_Read(stream, &byte, 1), oErrNotReady);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    // Drop the keeper's echo of the stale bytes.
    char echo[64];
    // Draining until the non-blocking master reports nothing keeps the stale echo out of
    // fromMaster(5).
    while (read(master, echo, sizeof echo) > 0) {
    }
    const uint8_t packet[5] = {0x04, 0x03, 0x0A, 0x0B, 0x0C};
    EXPECT_EQ(oStream_Write(stream, packet, sizeof packet), oErrNone);
    EXPECT_EQ(fromMaster(5), std::string("\x04\x03\x0A\x0B\x0C", 5));
    // The explicit length 2 keeps the zero byte that a C-string length would cut off.
    ASSERT_EQ(write(master, "\x02\x00", 2), 2);
    EXPECT_EQ(fromStream(2), std::string("\x02\x00", 2));
}

TEST_F(StreamSerialTest, DestroyRestoresTheSettings) {
    termios before{};
    ASSERT_EQ(tcgetattr(keeper, &before), 0);
    ASSERT_EQ(oStream_CreateSerial(slavePath.c_str(), 0, false, 0, 0, &stream), oErrNone);
    ASSERT_EQ(oStream_Destroy(&stream), oErrNone);
    termios after{};
    ASSERT_EQ(tcgetattr(keeper, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
}

TEST(StreamSerial, RefusesBadArgumentsAndMissingPorts) {
    oStream* stream = nullptr;
    EXPECT_EQ(oStream_CreateSerial(nullptr, 6, false, 0, 0, &stream), oErrResource);
    // Speed argument 8 is refused, while 0, 2, 6 and 7 are accepted above.
    EXPECT_EQ(oStream_CreateSerial("/dev/null", 8, false, 0, 0, &stream), oErrResource);
    // The arguments are checked before the device is opened: /dev/null gets past them only when
    // they are valid, and then fails with oErrIO.
    EXPECT_EQ(oStream_CreateSerial("/dev/null", 6, false, 2, 0, &stream), oErrResource);
    EXPECT_EQ(oStream_CreateSerial("/dev/null", 6, false, 0, 2, &stream), oErrResource);
    EXPECT_EQ(oStream_CreateSerial("/dev/null", 6, false, 0, 0, nullptr), oErrResource);
    EXPECT_EQ(oStream_CreateSerial("/nonexistent/tty", 6, false, 0, 0, &stream), oErrNotFound);
    // Not a terminal: its settings cannot be read.
    EXPECT_EQ(oStream_CreateSerial("/dev/null", 6, false, 0, 0, &stream), oErrIO);
    // None of the failed calls leaves a stream behind.
    EXPECT_EQ(stream, nullptr);
}

} // namespace
