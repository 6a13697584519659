// The TCP stream against a listener on 127.0.0.1.
#include "stream/oStreamSocket.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// Binds to port zero so the system picks a free loopback port, and getsockname then reads that
// port back into *port. If bind or listen fails, the socket is closed and -1 is returned. The
// backlog defaults to 8, and the last test passes 0 to make the queue fill at once.
int listenOn(uint16_t* port, int backlog = 8) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = kLoopback;
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, backlog) != 0) {
        close(fd);
        return -1;
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    *port = ntohs(address.sin_port);
    return fd;
}

// Waits up to limit for a pending connection before accepting it. A time-out or poll error returns
// -1, so callers can look for a connection in a loop without blocking inside accept.
int acceptWithin(int listener, std::chrono::milliseconds limit) {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1) return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

// Closing with a zero linger time resets the connection instead of ending it.
void resetConnection(int fd) {
    // The option must be set before close for the close to send a reset.
    const linger abort{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close(fd);
}

// Calls get until it answers something other than oErrNotReady, for up to 5 s.
oErr getWithin(oStream* stream, uint8_t* byte) {
    // Each attempt reads one byte, with a 2 ms pause between tries. Any answer other than
    // oErrNotReady, success or failure, ends the wait. On time-out the last oErrNotReady is
    // returned.
    const auto deadline = Clock::now() + 5s;
    oErr result = oErrNotReady;
    while (Clock::now() < deadline) {
        result = oStream_Read(stream, byte, 1);
        if (result != oErrNotReady) break;
        std::this_thread::sleep_for(2ms);
    }
    return result;
}

class StreamSocketTest : public testing::Test {
protected:
    // The listener comes first so that the stream's connect finds it, and the stream's connection
    // is then accepted as peer. A failed ASSERT here leaves listener or peer at -1, and TearDown
    // skips those.
    void SetUp() override {
        listener = listenOn(&port);
        ASSERT_GE(listener, 0);
        ASSERT_EQ(oStream_CreateSocket(kLoopback, port, &stream), oErrNone);
        peer = acceptWithin(listener, 5000ms);
        ASSERT_GE(peer, 0);
    }
    // Tests that close peer or listener themselves set it to -1, so it is not closed a second time
    // here.
    void TearDown() override {
        if (stream != nullptr) oStream_Destroy(&stream);
        if (peer >= 0) close(peer);
        if (listener >= 0) close(listener);
    }
    // Collects up to count bytes on the peer side, polling in 100 ms slices until 5 s pass. It
    // stops early when recv reports end of data or an error, so the result can be shorter than
    // count.
    std::string receive(size_t count) {
        std::string got;
        const auto deadline = Clock::now() + 5s;
        while (got.size() < count && Clock::now() < deadline) {
            char buffer[256];
            pollfd p{peer, POLLIN, 0};
            if (poll(&p, 1, 100) != 1) continue;
            const ssize_t n = recv(peer, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }
    uint16_t port = 0;
    int listener = -1;
    int peer = -1;
    oStream* stream = nullptr;
};

TEST_F(StreamSocketTest, ExchangesBytes) {
    uint8_t byte = 0;
    // Nothing has been sent yet, so the first read answers oErrNotReady at once instead of
    // blocking.
    EXPECT_EQ(oStream_Read(stream, &byte, 1), oErrNotReady);
    const uint8_t packet[4] = {0x06, 0x02, 0x00, 0x07};
    ASSERT_EQ(oStream_Write(stream, packet, sizeof packet), oErrNone);
    EXPECT_EQ(receive(4), std::string("\x06\x02\x00\x07", 4));
    ASSERT_EQ(send(peer, "\x0A\x00", 2, 0), 2);
    ASSERT_EQ(getWithin(stream, &byte), oErrNone);
    EXPECT_EQ(byte, 0x0A);
    ASSERT_EQ(getWithin(stream, &byte), oErrNone);
    EXPECT_EQ(byte, 0x00);
}

TEST_F(StreamSocketTest, WriteOfALargeBlockArrivesWhole) {
    // A 256 KiB block is larger than typical socket buffers. The reader thread drains the peer
    // while the write runs, so the write can go on past what the buffers hold.
    std::vector<uint8_t> block(256 * 1024);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(i * 7);
    std::string got;
    std::thread reader([&] { got = receive(block.size()); });
    EXPECT_EQ(oStream_Write(stream, block.data(), static_cast<uint32_t>(block.size())), oErrNone);
    reader.join();
    EXPECT_EQ(got, std::string(block.begin(), block.end()));
}

TEST_F(StreamSocketTest, PeerThatClosesIsReportedAsAClosedConnection) {
    // This is an orderly close from the peer, which the stream reports as oErrConnection rather
    // than reconnecting.
    close(peer);
    peer = -1;
    uint8_t byte;
    EXPECT_EQ(getWithin(stream, &byte), oErrConnection);
    // And it stays so, for reads and writes alike, without waiting.
    EXPECT_EQ(oStream_Read(stream, &byte, 1), oErrConnection);
    EXPECT_EQ(oStream_Write(stream, &byte, 1), oErrConnection);
}

TEST_F(StreamSocketTest, ResetConnectionIsReestablished) {
    // A reset rather than an orderly close: here the stream is expected to connect again to the
    // listener, which is still open.
    resetConnection(peer);
    peer = -1;
    uint8_t byte;
    // The get that meets the reset connects again and finds nothing yet on the new connection.
    const auto deadline = Clock::now() + 5s;
    // Each pass makes one read, which must answer oErrNotReady even while reconnecting. It then
    // looks for the new connection for 5 ms, and the loop ends once that connection is accepted.
    while (peer < 0 && Clock::now() < deadline) {
        ASSERT_EQ(oStream_Read(stream, &byte, 1), oErrNotReady);
        peer = acceptWithin(listener, 5ms);
    }
    ASSERT_GE(peer, 0);
    ASSERT_EQ(send(peer, "\x0C", 1, 0), 1);
    ASSERT_EQ(getWithin(stream, &byte), oErrNone);
    EXPECT_EQ(byte, 0x0C);
    // The reply must go out over the new connection, so the freshly accepted peer receives it.
    const uint8_t reply = 0x42;
    EXPECT_EQ(oStream_Write(stream, &reply, 1), oErrNone);
    EXPECT_EQ(receive(1), "\x42");
}

TEST_F(StreamSocketTest, ReaderAndWriterReconnectTogether) {
    // A link reads on one thread and writes on another; both meet each reset and reconnect.
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop) {
            uint8_t byte;
            const oErr result = oStream_Read(stream, &byte, 1);
            // oErrEOF is allowed too, since a read can meet a reset before the stream has
            // reconnected.
            EXPECT_TRUE(result == oErrNone || result == oErrNotReady || result == oErrEOF) << result;
            std::this_thread::sleep_for(1ms);
        }
    });
    std::thread writer([&] {
        const uint8_t ping[2] = {0xAD, 0x00};
        while (!stop) {
            const oErr result = oStream_Write(stream, ping, sizeof ping);
            // oErrWrite is allowed because a write that races a reset may fail before the
            // reconnection.
            EXPECT_TRUE(result == oErrNone || result == oErrWrite) << result;
            std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<int> accepted;
    for (int round = 0; round < 5; ++round) {
        // Each round resets the current peer and then waits up to 5 s for a reconnection.
        resetConnection(peer);
        peer = acceptWithin(listener, 5000ms);
        ASSERT_GE(peer, 0) << round;
        // Each side may have reconnected; keep any further connection open until the end.
        for (int extra; (extra = acceptWithin(listener, 20ms)) >= 0;) {
            accepted.push_back(peer);
            peer = extra;
        }
        // MSG_NOSIGNAL keeps a send to a connection that is already gone from raising SIGPIPE. Its
        // result is ignored for the same reason.
        send(peer, "\x02\x00", 2, MSG_NOSIGNAL);
    }
    // Both threads are joined before the spare connections are closed.
    stop = true;
    reader.join();
    writer.join();
    for (int fd : accepted)
        close(fd);
}

TEST_F(StreamSocketTest, RefusedReconnectionEndsTheStream) {
    // With the listener closed first, the reconnection that follows the reset is refused.
    close(listener);
    listener = -1;
    resetConnection(peer);
    peer = -1;
    uint8_t byte;
    // After the refused reconnection, the stream answers oErrConnection from then on, for reads
    // and writes alike.
    EXPECT_EQ(getWithin(stream, &byte), oErrConnection);
    EXPECT_EQ(oStream_Read(stream, &byte, 1), oErrConnection);
    EXPECT_EQ(oStream_Write(stream, &byte, 1), oErrConnection);
}

TEST(StreamSocket, RefusedConnectionGivesResourceError) {
    uint16_t port = 0;
    int fd = listenOn(&port);
    ASSERT_GE(fd, 0);
    close(fd); // nobody listens on the port any more
    // Preset to a non-null value so the test can see that a failed create writes nullptr back. The
    // value is never dereferenced.
    oStream* stream = reinterpret_cast<oStream*>(0x1);
    EXPECT_EQ(oStream_CreateSocket(kLoopback, port, &stream), oErrResource);
    EXPECT_EQ(stream, nullptr);
    // A null out pointer on the refused port also yields oErrResource.
    EXPECT_EQ(oStream_CreateSocket(kLoopback, port, nullptr), oErrResource);
}

TEST(StreamSocket, ConnectingToAListenerThatNeverAnswersIsBounded) {
    // A listener whose accept queue is full drops further connection requests, so a connect to it
    // would wait for the system's own time-out (minutes).
    uint16_t port = 0;
    // A backlog of 0, together with the four connects below that are never accepted, fills the
    // listener's queue.
    int listener = listenOn(&port, 0);
    ASSERT_GE(listener, 0);
    std::vector<int> fillers;
    for (int i = 0; i < 4; ++i) {
        // Non-blocking, so each filler connect returns at once instead of waiting on the queue.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = kLoopback;
        address.sin_port = htons(port);
        connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        fillers.push_back(fd);
    }
    // Gives the filler handshakes time to settle before the measured connect.
    std::this_thread::sleep_for(100ms);
    oStream* stream = nullptr;
    const auto start = Clock::now();
    const oErr result = oStream_CreateSocket(kLoopback, port, &stream);
    const auto elapsed = Clock::now() - start;
    // Stream creation must give up well before the system's own connect time-out.
    EXPECT_LT(elapsed, 20s);
    // If the system completed the handshake anyway, the bounded path never ran, so the test is
    // skipped.
    if (result == oErrNone) {
        oStream_Destroy(&stream);
        GTEST_SKIP() << "the system accepted a connection beyond the listener's queue";
    }
    EXPECT_EQ(result, oErrResource);
    EXPECT_EQ(stream, nullptr);
    for (int fd : fillers)
        close(fd);
    close(listener);
}

} // namespace
