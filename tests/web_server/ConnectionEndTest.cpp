// How the server ends a connection. Over TLS it sends close_notify first, whatever the reason (a reply with
// "Connection: close", a request time-out, a request it refuses, a stop), so that a client that takes a
// missing close_notify for a cut connection (as it must, to tell a whole reply from a truncated one) reads
// a clean end. It never waits for the peer's close_notify, and a peer that does not read holds neither a
// connection nor a stop.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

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

// Generous for a loaded machine: it only bounds a failing test.
constexpr auto kEndWait = std::chrono::seconds(15);

// Holds the requests of /wait until opened.
class ReplyGate {
public:
    void enter() {
        std::unique_lock lock(_mutex);
        ++_entered;
        _changed.notify_all();
        _changed.wait_for(lock, 60s, [&] { return _open; });
    }
    bool waitForEntered(int count) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, 30s, [&] { return _entered >= count; });
    }
    void open() {
        std::lock_guard lock(_mutex);
        _open = true;
        _changed.notify_all();
    }

private:
    std::mutex _mutex;
    std::condition_variable _changed;
    int _entered = 0;
    bool _open = false;
};

// A server with short time-outs, so a test sees them run out.
class EndingServer {
public:
    explicit EndingServer(bool tls, std::chrono::seconds timeout = 2s)
        : port(WebServerTest::freePort()), server(WebServerTest::makeServer(tls, port, 2)) {
        auto& config = WebServerTest::layerConfig(*server);
        config.timeout_request = timeout;
        config.timeout_content = timeout;
        using Text = std::function<std::string()>;
        server->addEndpoint("^/text$", "GET", EndpointDelegate([](const HttpRequest_t&) {
                                HttpResponse_t reply;
                                reply.setContent("hi");
                                return reply;
                            }),
                            HandlerDispatch::inPlace);
        server->addEndpoint("^/echo$", "PUT",
                            std::function<std::string(const std::string&, const std::string&)>(
                                [](const std::string&, const std::string& body) { return body; }));
        server->addEndpoint("^/throw$", "GET", Text([]() -> std::string { throw std::runtime_error("x"); }));
        server->addEndpoint("^/wait$", "GET", Text([this] {
                                gate.enter();
                                return std::string("waited");
                            }));
        // More than the kernel buffers of both ends together hold, so that a writer to a peer that does not
        // read is held up.
        server->addEndpoint("^/big$", "GET", Text([this] {
                                std::lock_guard lock(mutex);
                                ++bigReplies;
                                return std::string(16 * 1024 * 1024, 'x');
                            }));
        server->serverEnable(true);
    }
    ~EndingServer() {
        gate.open();
        server->serverEnable(false);
    }

    // Disables the server on another thread.
    std::future<void> stopAsync() {
        return std::async(std::launch::async, [this] { server->serverEnable(false); });
    }
    int bigRepliesMade() {
        std::lock_guard lock(mutex);
        return bigReplies;
    }
    // The server's ends of its open connections.
    size_t openConnections() {
        return helix::procstats::tcpSockets(::getpid(), port, helix::procstats::kTcpEstablished);
    }

    const uint16_t port;
    const std::shared_ptr<CorvWebServer> server;
    ReplyGate gate;
    std::mutex mutex;
    int bigReplies = 0;
};

struct EndCase {
    const char* name;
    std::string request; // sent whole after the handshake; may be empty
    int status;          // of the reply before the end; 0: none
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class TlsEndTest : public testing::TestWithParam<EndCase> {};

TEST_P(TlsEndTest, EndsWithCloseNotify) {
    const EndCase& c = GetParam();
    EndingServer server(true);
    ASSERT_TRUE(WebServerTest::waitUntilListening(server.port, false));
    auto connection = TestConnection::open(server.port, true);
    ASSERT_NE(connection, nullptr) << TestConnection::lastError();
    if (!c.request.empty()) ASSERT_TRUE(connection->send(c.request));
    if (c.status != 0) {
        const auto reply = connection->readResponse();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, c.status);
    }
    ASSERT_TRUE(connection->closesWithoutReply(kEndWait)) << connection->pendingBytes() << " bytes more";
    EXPECT_TRUE(connection->endedWithCloseNotify()) << "the connection was cut";
}

INSTANTIATE_TEST_SUITE_P(
    Reasons, TlsEndTest,
    testing::Values(EndCase{"AfterConnectionClose", get("/text", "Connection: close\r\n"), 200},
                    EndCase{"AfterHttp10Reply", "GET /text HTTP/1.0\r\n\r\n", 200},
                    EndCase{"AfterRefusedHead", "PUT /echo HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n", 413},
                    EndCase{"AfterUnparsableRequest", "NOT AN HTTP REQUEST\r\n\r\n", 0},
                    EndCase{"AfterUnclearEnd", get("/text", "Transfer-Encoding: gzip\r\n"), 0},
                    EndCase{"AfterUnmatchedGet", get("/nowhere"), 0},
                    EndCase{"AfterThrowingHandler", get("/throw"), 0},
                    EndCase{"AtRequestTimeoutBeforeAnyRequest", "", 0},
                    EndCase{"AtRequestTimeoutInTheHead", "GET /text HTTP/1.1\r\n", 0},
                    EndCase{"AtRequestTimeoutAfterAReply", get("/text"), 200},
                    EndCase{"AtContentTimeoutInTheBody", "PUT /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", 0}),
    [](const testing::TestParamInfo<EndCase>& info) { return info.param.name; });

// Many clients at once, each with a request that ends its connection, as a benchmark tool sends them: every
// one reads its reply and then a clean end.
TEST(TlsEndUnderLoadTest, EveryClientReadsACleanEnd) {
    constexpr int kClients = 8;
    constexpr int kRequests = 20;
    EndingServer server(true, 30s);
    ASSERT_TRUE(WebServerTest::waitUntilListening(server.port, false));
    std::atomic<int> clean{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&] {
            for (int r = 0; r < kRequests; ++r) {
                auto connection = TestConnection::open(server.port, true);
                if (!connection || !connection->send(get("/text", "Connection: close\r\n"))) continue;
                const auto reply = connection->readResponse();
                if (reply && reply->body == "hi" && connection->closesWithoutReply(kEndWait) &&
                    connection->endedWithCloseNotify())
                    ++clean;
            }
        });
    }
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(clean.load(), kClients * kRequests);
}

// A stop ends every connection, whatever it waits for, with close_notify; a handler still running then
// has its reply dropped.
TEST(TlsStopTest, EndsEveryConnectionWithCloseNotify) {
    EndingServer server(true, 30s);
    ASSERT_TRUE(WebServerTest::waitUntilListening(server.port, false));
    auto idle = TestConnection::open(server.port, true);
    auto afterReply = TestConnection::open(server.port, true);
    auto inHead = TestConnection::open(server.port, true);
    auto inBody = TestConnection::open(server.port, true);
    auto withHandler = TestConnection::open(server.port, true);
    for (auto* connection : {&idle, &afterReply, &inHead, &inBody, &withHandler})
        ASSERT_NE(*connection, nullptr) << TestConnection::lastError();
    ASSERT_TRUE(afterReply->send(get("/text")));
    ASSERT_TRUE(afterReply->readResponse().has_value());
    ASSERT_TRUE(inHead->send("GET /text HTTP/1.1\r\n"));
    ASSERT_TRUE(inBody->send("PUT /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"));
    ASSERT_TRUE(withHandler->send(get("/wait")));
    ASSERT_TRUE(server.gate.waitForEntered(1));

    auto stopped = server.stopAsync();
    const std::vector<std::pair<const char*, TestConnection*>> all{{"idle", idle.get()},
                                                                   {"after a reply", afterReply.get()},
                                                                   {"in the head", inHead.get()},
                                                                   {"in the body", inBody.get()},
                                                                   {"with its handler", withHandler.get()}};
    for (const auto& [name, connection] : all) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(connection->closesWithoutReply(kEndWait)) << connection->pendingBytes() << " bytes more";
        EXPECT_TRUE(connection->endedWithCloseNotify()) << "the connection was cut";
    }
    // The stop waits for the handler that still runs.
    server.gate.open();
    EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
}

// A stop that comes while a body's bytes are still arriving ends each connection with close_notify too:
// a read that got bytes just before it was cancelled, and goes on for more, is cancelled again.
TEST(TlsStopTest, EndsConnectionsWhoseBodyIsStillArrivingWithCloseNotify) {
    constexpr int kConnections = 8;
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        EndingServer server(true, 30s);
        ASSERT_TRUE(WebServerTest::waitUntilListening(server.port, false));
        std::vector<std::unique_ptr<TestConnection>> connections;
        for (int c = 0; c < kConnections; ++c) {
            auto connection = TestConnection::open(server.port, true);
            ASSERT_NE(connection, nullptr) << TestConnection::lastError();
            ASSERT_TRUE(connection->send("PUT /echo HTTP/1.1\r\nContent-Length: 1000000\r\n\r\n"));
            connections.push_back(std::move(connection));
        }
        // A byte of each body every millisecond, until the stop has begun.
        std::atomic<bool> trickling{true};
        std::vector<std::thread> senders;
        for (auto& connection : connections)
            senders.emplace_back([&trickling, to = connection.get()] {
                while (trickling && to->send("x"))
                    std::this_thread::sleep_for(1ms);
            });
        std::this_thread::sleep_for(20ms);
        auto stopped = server.stopAsync();
        std::this_thread::sleep_for(5ms);
        trickling = false;
        for (auto& sender : senders)
            sender.join();
        for (size_t c = 0; c < connections.size(); ++c) {
            EXPECT_TRUE(connections[c]->closesWithoutReply(kEndWait)) << c;
            EXPECT_TRUE(connections[c]->endedWithCloseNotify()) << c << ": the connection was cut";
        }
        EXPECT_EQ(stopped.wait_for(30s), std::future_status::ready);
    }
}

class PeerThatNeverReadsTest : public testing::TestWithParam<bool> {};

// A peer that never reads a big reply leaves the server stuck writing it; a stop still ends soon, and
// leaves nothing open.
TEST_P(PeerThatNeverReadsTest, HoldsNoStop) {
    EndingServer server(GetParam(), 300s);
    ASSERT_TRUE(WebServerTest::waitUntilListening(server.port, false));
    auto connection = TestConnection::open(server.port, GetParam());
    ASSERT_NE(connection, nullptr) << TestConnection::lastError();
    ASSERT_TRUE(connection->send(get("/big")));
    ASSERT_TRUE(helix::testwait::eventually([&] { return server.bigRepliesMade() == 1; }));
    auto stopped = server.stopAsync();
    ASSERT_EQ(stopped.wait_for(30s), std::future_status::ready) << "the stop waits for the peer";
    EXPECT_EQ(server.openConnections(), 0u);
}

// Nor does it hold the connection: once the reply's time is up, the server lets go of it.
TEST_P(PeerThatNeverReadsTest, HoldsNoConnection) {
    EndingServer server(GetParam(), 2s);
    ASSERT_TRUE(WebServerTest::waitUntilListening(server.port, false));
    auto connection = TestConnection::open(server.port, GetParam());
    ASSERT_NE(connection, nullptr) << TestConnection::lastError();
    ASSERT_TRUE(connection->send(get("/big", "Connection: close\r\n")));
    ASSERT_TRUE(helix::testwait::eventually([&] { return server.bigRepliesMade() == 1; }));
    EXPECT_TRUE(helix::testwait::eventually([&] { return server.openConnections() == 0; }))
        << server.openConnections() << " connections still open";
}

INSTANTIATE_TEST_SUITE_P(Both, PeerThatNeverReadsTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Https" : "Http"; });

} // namespace
