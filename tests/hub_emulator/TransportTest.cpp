// The emulator behind real byte streams: a socketpair and a TCP socket on 127.0.0.1.

#include "hub_emulator/HubEmulator.h"
#include "hub_emulator/StreamRunner.h"
#include "hub_emulator/TcpHubServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace hubemu;
using namespace std::chrono_literals;

namespace {

// Reads until `count` bytes came, the peer closed, or about 5 s passed.
std::vector<uint8_t> readBytes(int fd, size_t count, bool* closed = nullptr) {
    // The deadline bounds the whole read, not each poll, so a slow trickle of bytes still ends
    // after about 5 s.
    std::vector<uint8_t> out;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        // The short 100 ms poll lets the loop recheck the deadline; a timeout simply goes round
        // again.
        if (::poll(&p, 1, 100) <= 0) continue;
        uint8_t buf[256];
        // Asks only for what is still missing, so bytes past count stay in the socket for the next
        // call.
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, count - out.size()));
        // 0 means the peer closed; a read error ends the loop the same way and is also reported
        // through closed.
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

void writeBytes(int fd, const std::vector<uint8_t>& bytes) {
    // The whole buffer must go out in one send. MSG_NOSIGNAL makes a closed peer fail this
    // assertion instead of raising SIGPIPE; the ASSERT returns only from this helper.
    ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Connects to the server's port and network-order address; on a failed connect the socket is
// closed and -1 returned.
int connectTo(const TcpHubServer& server) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(server.port());
    sa.sin_addr.s_addr = server.addressNetworkOrder();
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

TEST(StreamRunnerTest, AnswersOverASocketpairInAnyChunking) {
    HubEmulator emu(HubProfile::starling());
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The runner serves the emulator on sv[1] while the test plays the host on sv[0].
    StreamRunner runner(emu, sv[1]);
    const uint8_t a = emu.moduleAddress();

    // a ping and a model get, split across writes
    writeBytes(sv[0], {0xAD});
    // The requests are cut at odd points across three writes, so the runner must assemble messages
    // from whatever chunks arrive; the eight expected bytes are both replies back to back.
    writeBytes(sv[0], {0x00, a, 3, 3});
    writeBytes(sv[0], {0x48, 0x20});
    EXPECT_EQ(readBytes(sv[0], 8), (std::vector<uint8_t>{a, 0, a, 4, 3, 8, 0, kModelStarling}));

    // a heartbeat injected from the test thread goes out at once
    emu.sendHeartbeat(5);
    EXPECT_EQ(readBytes(sv[0], 4), (std::vector<uint8_t>{a, 2, 0, 5}));
    // The host's answer to the heartbeat. The emulator counts it on the runner's thread, so the
    // loop below waits up to 500 × 10 ms for the count.
    writeBytes(sv[0], {a, 2, 0, 7});
    for (int i = 0; i < 500 && emu.heartbeatAnswersOk() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(emu.heartbeatAnswersOk(), 1u);
    ::close(sv[0]);
}

TEST(StreamRunnerTest, DisconnectFaultClosesTheConnection) {
    HubEmulator emu(HubProfile::goldfinch());
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    StreamRunner runner(emu, sv[1]);
    // The fault makes the runner drop the link instead of answering the next request.
    emu.changeFaults([](Faults& f) { f.disconnectOnNextRequest = true; });
    writeBytes(sv[0], {0xAD, 0x00});
    bool closed = false;
    // No reply arrives; read sees end of file, which sets closed.
    EXPECT_TRUE(readBytes(sv[0], 2, &closed).empty());
    EXPECT_TRUE(closed);
    // The runner ends on its own thread, so finished() is polled rather than checked once.
    for (int i = 0; i < 500 && !runner.finished(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(runner.finished());
    ::close(sv[0]);
}

TEST(StreamRunnerTest, EndsWhenThePeerCloses) {
    HubEmulator emu(HubProfile::goldfinch());
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    StreamRunner runner(emu, sv[1]);
    ::close(sv[0]);
    // Closing the host end is the only signal here; the runner must notice it by itself.
    for (int i = 0; i < 500 && !runner.finished(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(runner.finished());
}

TEST(StreamRunnerTest, ServesAPairOfPipes) {
    HubEmulator emu(HubProfile::nuthatch());
    int toHub[2], fromHub[2];
    ASSERT_EQ(::pipe(toHub), 0);
    ASSERT_EQ(::pipe(fromHub), 0);
    // With separate descriptors, the runner reads requests from toHub[0] and writes replies to
    // fromHub[1].
    StreamRunner runner(emu, toHub[0], fromHub[1]);
    ASSERT_EQ(::write(toHub[1], "\xAD\x00", 2), 2);
    EXPECT_EQ(readBytes(fromHub[0], 2), (std::vector<uint8_t>{emu.moduleAddress(), 0}));
    runner.stop();
    ::close(toHub[1]);
    ::close(fromHub[0]);
}

TEST(TcpHubServerTest, ServesOneHostAtATimeOnLoopback) {
    HubEmulator emu(HubProfile::goldfinch());
    // Bound to loopback; port() is read only after start succeeds and must then be nonzero.
    TcpHubServer server(emu, "127.0.0.1");
    std::string error;
    ASSERT_TRUE(server.start(&error)) << error;
    ASSERT_NE(server.port(), 0);
    const uint8_t a = emu.moduleAddress();

    int first = connectTo(server);
    ASSERT_GE(first, 0);
    writeBytes(first, {0xAD, 0x00});
    EXPECT_EQ(readBytes(first, 2), (std::vector<uint8_t>{a, 0}));

    // a second host replaces the first, as a reconnecting link does
    int second = connectTo(server);
    ASSERT_GE(second, 0);
    bool closed = false;
    // Accepting the second host closes the first connection on the server side, so the first
    // socket reads end of file.
    readBytes(first, 1, &closed);
    EXPECT_TRUE(closed);
    writeBytes(second, {a, 3, 3, 0x48, 0x20});
    EXPECT_EQ(readBytes(second, 6), (std::vector<uint8_t>{a, 4, 3, 8, 0, kModelGoldfinch}));
    // The replaced connection counts too, so two were accepted.
    EXPECT_EQ(server.connectionsAccepted(), 2u);
    ::close(first);
    ::close(second);
}

TEST(TcpHubServerTest, RefusesAddressesOutsideLoopback) {
    HubEmulator emu(HubProfile::goldfinch());
    // A wildcard address, a non-loopback address and unparsable text must each fail to start and
    // leave an error message.
    for (const char* address : {"0.0.0.0", "10.1.2.3", "not-an-address"}) {
        TcpHubServer server(emu, address);
        std::string error;
        EXPECT_FALSE(server.start(&error)) << address;
        EXPECT_FALSE(error.empty());
    }
}
