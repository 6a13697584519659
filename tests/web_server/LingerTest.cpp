// After the last reply of a connection it ends, the server stops sending and reads and drops what the
// peer still sends, so that closing does not reset the connection and destroy replies the peer has not
// read yet. That linger is bounded (in all, between reads, in bytes: settings of the server), counts
// against the connection limit, and a stop cuts it at once.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "TestConnection.h"
#include "TestServers.h"
#include "process_stats/ProcessStats.h"
#include "software-common/CorvWebServer/CorvWebServer.h"
#include "test_wait/Eventually.h"

using namespace Corvanta::WebServer;
using namespace std::chrono_literals;
using WebServerTest::get;
using WebServerTest::TestConnection;

namespace {

// A server whose lingering and goodbye take as long as a test sets.
class LingeringServer {
public:
    LingeringServer(bool tls, const std::function<void(Http::Config&)>& configure)
        : port(WebServerTest::freePort()), server(WebServerTest::makeServer(tls, port, 2)) {
        auto& config = WebServerTest::layerConfig(*server);
        configure(config);
        server->addEndpoint("^/text$", "GET", std::function<std::string()>([] { return std::string("hi"); }));
        server->serverEnable(true);
    }
    ~LingeringServer() { server->serverEnable(false); }

    // Whether the server still holds its end of the client's connection, in any state.
    bool holds(uint16_t clientPort) const {
        bool found = false;
        helix::procstats::forEachTcpSocket(::getpid(), [&](const helix::procstats::TcpSocket& socket) {
            found = found || (socket.localPort == port && socket.remotePort == clientPort);
        });
        return found;
    }

    const uint16_t port;
    const std::shared_ptr<CorvWebServer> server;
};

// A connection whose request ends it, answered, with a request pipelined behind it (a peer that has
// sent nothing more is closed on at once); the client has not closed its end.
std::unique_ptr<TestConnection> endedByTheServer(const LingeringServer& server, bool tls) {
    auto connection = TestConnection::open(server.port, tls);
    if (!connection) return nullptr;
    if (!connection->send(get("/text", "Connection: close\r\n") + get("/text"))) return nullptr;
    const auto reply = connection->readResponse();
    if (!reply || reply->body != "hi") return nullptr;
    if (!connection->closesWithoutReply(15s)) return nullptr;
    return connection;
}

class LingerTest : public testing::TestWithParam<bool> {
protected:
    bool tls() const { return GetParam(); }
};

struct BoundCase {
    const char* name;
    std::function<void(Http::Config&)> bound; // the only bound short enough to end the linger in the test
    bool keepsSending;                        // the client sends on after the end
    size_t chunk;                             // bytes per send
};

void PrintTo(const BoundCase& c, std::ostream* os) {
    *os << c.name;
}

// Each bound ends the linger by itself: the server lets go of a client that has not closed its end.
TEST_P(LingerTest, EachBoundEndsIt) {
    const std::vector<BoundCase> cases{
        {"in all", [](Http::Config& c) { c.linger_timeout = 500ms; }, true, 1},
        {"between reads", [](Http::Config& c) { c.linger_read_timeout = 500ms; }, false, 0},
        {"in bytes", [](Http::Config& c) { c.linger_max_bytes = 64 * 1024; }, true, 4096},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LingeringServer server(tls(), [&](Http::Config& config) {
            config.linger_timeout = 3600s;
            config.linger_read_timeout = 3600s;
            c.bound(config);
        });
        ASSERT_TRUE(WebServerTest::waitUntilListening(server.port, false));
        auto connection = endedByTheServer(server, tls());
        ASSERT_NE(connection, nullptr) << TestConnection::lastError();
        const uint16_t clientPort = connection->localPort();
        const std::string bytes(c.chunk, 'x');
        // Raw bytes, below TLS too: what lingers is only read and dropped. The server lets go once the
        // bound is reached; a send after that meets a reset.
        const bool released = helix::testwait::eventually([&] {
            if (!server.holds(clientPort)) return true;
            if (c.keepsSending) {
                ::send(connection->fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                std::this_thread::sleep_for(5ms);
            }
            return false;
        });
        EXPECT_TRUE(released) << "the server still holds the connection";
    }
}

// While it lingers a connection counts against the limit; a stop cuts it at once, without waiting for its
// goodbye time (an hour here).
TEST_P(LingerTest, CountsAgainstTheConnectionLimitAndAStopCutsIt) {
    LingeringServer server(tls(), [](Http::Config& config) {
        config.max_connections = 1;
        config.linger_timeout = 3600s;
        config.linger_read_timeout = 3600s;
        config.close_timeout = 3600s;
    });
    ASSERT_TRUE(WebServerTest::waitUntilListening(server.port, false));
    // waitUntilListening's connection may still be counted for a moment.
    std::unique_ptr<TestConnection> lingering;
    ASSERT_TRUE(helix::testwait::eventually(
        [&] { return (lingering = endedByTheServer(server, tls())) != nullptr; }));
    const uint16_t clientPort = lingering->localPort();
    ASSERT_TRUE(server.holds(clientPort));

    auto refused = TestConnection::open(server.port, false);
    ASSERT_NE(refused, nullptr) << TestConnection::lastError();
    if (!tls()) {
        const auto reply = refused->readResponse();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 503);
    }
    EXPECT_TRUE(refused->closesWithoutReply(15s));

    auto stopped = std::async(std::launch::async, [&] { server.server->serverEnable(false); });
    EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready)
        << "the stop waits for a lingering connection";
    EXPECT_FALSE(server.holds(clientPort));
}

INSTANTIATE_TEST_SUITE_P(Both, LingerTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Https" : "Http";
                         });

} // namespace
