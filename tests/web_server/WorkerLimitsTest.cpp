// Requests whose handlers run on workers, as device requests do: a bounded wait with a clear refusal
// beyond it, requests whose clients have left, a stop with many requests waiting, workers that end when
// idle, and connections refused when the process runs out of descriptors.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <openssl/ssl.h>
#include <rapidjson/document.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "TestConnection.h"
#include "TestServers.h"
#include "log_capture/LogCapture.h"
#include "process_stats/ProcessStats.h"
#include "software-common/CorvWebServer/CorvWebServer.h"
#include "test_wait/Eventually.h"
#include "text_match/TextMatch.h"

using namespace Corvanta::WebServer;
using namespace std::chrono_literals;
using helix::testwait::eventually;
using WebServerTest::get;
using WebServerTest::RawResponse;
using WebServerTest::TestConnection;
namespace procstats = helix::procstats;

namespace {

// Handlers that hold their request until the test opens the gate, as a slow device does. A polite one
// also gives up once its request is abandoned. The gate records every path a handler ran for, and those
// whose handler learnt that its client had left.
class Gate {
public:
    enum class Manners { waitRegardless, giveUpWhenAbandoned };

    EndpointDelegate handler(Manners manners) {
        return [this, manners](const HttpRequest_t& request) {
            std::unique_lock lock(_mutex);
            _called.push_back(request.path);
            _changed.notify_all();
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (!_open && std::chrono::steady_clock::now() < deadline) {
                if (requestAbandoned()) {
                    _sawAbandoned.insert(request.path);
                    if (manners == Manners::giveUpWhenAbandoned) break;
                }
                _changed.wait_for(lock, 5ms);
            }
            HttpResponse_t reply;
            reply.setContent("done " + request.path);
            return reply;
        };
    }
    void open() {
        std::lock_guard lock(_mutex);
        _open = true;
        _changed.notify_all();
    }
    bool waitForCalls(size_t count) {
        std::unique_lock lock(_mutex);
        return _changed.wait_for(lock, 30s, [&] { return _called.size() >= count; });
    }
    std::multiset<std::string> called() const {
        std::lock_guard lock(_mutex);
        return {_called.begin(), _called.end()};
    }
    bool sawAbandoned(const std::string& path) const {
        std::lock_guard lock(_mutex);
        return _sawAbandoned.count(path) != 0;
    }

private:
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    bool _open = false;
    std::vector<std::string> _called;
    std::set<std::string> _sawAbandoned;
};

// The server's ends of its connections in a state (this process holds both ends: the server's have the
// server's port as their local port).
size_t serverSockets(uint16_t port, int state) {
    return procstats::tcpSockets(getpid(), port, state);
}

// A TLS client says goodbye first, as a browser does; then the socket closes.
void leave(std::unique_ptr<TestConnection>& connection) {
    if (connection->ssl() != nullptr) SSL_shutdown(connection->ssl());
    connection.reset();
}

// The error object of a refusal: its code's name, or "" when the body is no such object.
std::string refusalCode(const RawResponse& reply) {
    rapidjson::Document body;
    body.Parse(reply.body.c_str());
    if (!body.IsObject() || !body.HasMember("errorCode") || !body["errorCode"].IsString() ||
        !body.HasMember("errorMessage") || !body["errorMessage"].IsString() ||
        body["errorMessage"].GetStringLength() == 0)
        return "";
    return body["errorCode"].GetString();
}

class WorkerTest : public testing::TestWithParam<bool> {
protected:
    bool tls() const { return GetParam(); }

    // A server with one I/O thread: "/block/..." waits at the gate on a worker, "/polite/..." too until
    // its request is abandoned, "/text" answers in place.
    void start(const std::function<void(Http::Config&)>& configure = {}) {
        port = WebServerTest::freePort();
        server = WebServerTest::makeServer(tls(), port, 1);
        if (configure) configure(WebServerTest::layerConfig(*server));
        server->addEndpoint("^/block/.*$", "GET", gate.handler(Gate::Manners::waitRegardless),
                            HandlerDispatch::onWorker);
        server->addEndpoint("^/polite/.*$", "GET", gate.handler(Gate::Manners::giveUpWhenAbandoned),
                            HandlerDispatch::onWorker);
        server->addEndpoint("^/text$", "GET", EndpointDelegate([](const HttpRequest_t&) {
                                HttpResponse_t reply;
                                reply.setContent("hi");
                                return reply;
                            }),
                            HandlerDispatch::inPlace);
        server->serverEnable(true);
        ASSERT_TRUE(WebServerTest::waitUntilListening(port, false));
    }

    void TearDown() override {
        gate.open();
        if (server) server->serverEnable(false);
    }

    std::unique_ptr<TestConnection> connect() { return TestConnection::open(port, tls()); }

    // Opens a connection and sends one request on it; null when either fails.
    std::unique_ptr<TestConnection> request(const std::string& path) {
        auto connection = connect();
        if (connection && !connection->send(get(path))) connection.reset();
        return connection;
    }

    // A request and its reply's body on a connection of its own; "" when there is none.
    std::string bodyOf(const std::string& path) {
        auto connection = request(path);
        const auto reply = connection ? connection->readResponse() : std::nullopt;
        return reply ? reply->body : "";
    }

    std::shared_ptr<helix::logcapture::LogCapture> capture =
        helix::logcapture::LogCapture::install({std::make_shared<spdlog::sinks::stdout_sink_mt>()});
    Gate gate;
    uint16_t port = 0;
    std::shared_ptr<CorvWebServer> server;
};

// With every worker busy and the queue full, a request is answered at once with 503 and the error object,
// and its handler never runs; the requests that found room are served once the workers are free.
TEST_P(WorkerTest, FullQueueRefusesAtOnceWith503) {
    start([](Http::Config& config) {
        config.max_handler_threads = 2;
        config.max_queued_handlers = 3;
    });
    std::vector<std::unique_ptr<TestConnection>> running;
    for (int i = 0; i < 2; ++i) {
        running.push_back(request("/block/run" + std::to_string(i)));
        ASSERT_NE(running.back(), nullptr);
    }
    ASSERT_TRUE(gate.waitForCalls(2));

    // Three find room in the queue, one does not: whichever the server reads last.
    std::vector<std::unique_ptr<TestConnection>> waiting;
    std::vector<std::future<std::optional<RawResponse>>> replies;
    for (int i = 0; i < 4; ++i) {
        waiting.push_back(request("/block/wait" + std::to_string(i)));
        ASSERT_NE(waiting.back(), nullptr);
    }
    for (auto& connection : waiting)
        replies.push_back(
            std::async(std::launch::async, [&connection] { return connection->readResponse(); }));
    const auto answered = [&] {
        std::vector<size_t> ready;
        for (size_t i = 0; i < replies.size(); ++i)
            if (replies[i].wait_for(0s) == std::future_status::ready) ready.push_back(i);
        return ready;
    };
    const bool oneRefused = eventually([&] { return !answered().empty(); }, 4s);
    const auto early = answered();
    const auto calledWhileBusy = gate.called();
    gate.open();
    ASSERT_TRUE(oneRefused) << "no request was refused while the queue was full";
    ASSERT_EQ(early.size(), 1u);
    EXPECT_EQ(calledWhileBusy.size(), 2u);

    const size_t refused = early.front();
    const auto refusal = replies[refused].get();
    ASSERT_TRUE(refusal.has_value());
    EXPECT_EQ(refusal->status, 503);
    EXPECT_EQ(refusalCode(*refusal), "oErrBusy") << refusal->body;
    EXPECT_EQ(refusal->header("Retry-After"), "1");
    EXPECT_EQ(refusal->header("Access-Control-Allow-Origin"), "*");
    EXPECT_TRUE(capture->waitFor(spdlog::level::warn, "Refused GET /block/wait"));

    std::multiset<std::string> expected = {"/block/run0", "/block/run1"};
    for (size_t i = 0; i < replies.size(); ++i) {
        if (i == refused) continue;
        const auto reply = replies[i].get();
        ASSERT_TRUE(reply.has_value()) << "wait" << i;
        EXPECT_EQ(reply->body, "done /block/wait" + std::to_string(i));
        expected.insert("/block/wait" + std::to_string(i));
    }
    for (auto& connection : running)
        EXPECT_TRUE(connection->readResponse().has_value());
    EXPECT_EQ(gate.called(), expected) << "the refused request never ran";

    // The refused request's connection serves on.
    ASSERT_TRUE(waiting[refused]->send(get("/text")));
    const auto next = waiting[refused]->readResponse();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, "hi");
}

// No worker can be made: the request is refused at once instead of running on the I/O thread, where it
// would hold up every other connection of that thread.
TEST_P(WorkerTest, NoWorkerRefusesInsteadOfBlockingTheIoThread) {
    start([](Http::Config& config) { config.max_handler_threads = 0; });
    auto connection = request("/block/x");
    ASSERT_NE(connection, nullptr);
    const auto reply = connection->readResponse();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(refusalCode(*reply), "oErrResource") << reply->body;
    EXPECT_EQ(bodyOf("/text"), "hi");
    EXPECT_TRUE(gate.called().empty());
}

// How many refusals the log has told: one for each refusal logged in full, plus the number each line says
// were left out since the line before.
size_t refusalsTold(const std::vector<std::string>& messages) {
    size_t told = 0;
    for (const auto& message : messages) {
        if (const auto inFull = helix::textmatch::matchWhole(
                message, R"(Refused .*\((\d+) more refused since the last report\))"))
            told += 1 + std::stoul(inFull->groups[1]);
        else if (const auto counted =
                     helix::textmatch::matchWhole(message, R"((\d+) more refused since the last report)"))
            told += std::stoul(counted->groups[1]);
    }
    return told;
}

// The number refused after the first line of a burst is told too once the burst is over, without waiting
// for a refusal to come after it: every refusal of the burst is accounted for.
TEST_P(WorkerTest, BurstOfRefusalsIsLoggedOnceWithItsWholeCount) {
    start([](Http::Config& config) { config.max_handler_threads = 0; });
    constexpr size_t kBurst = 40;
    size_t refused = 0;
    for (size_t i = 0; i < kBurst; ++i) {
        auto connection = request("/block/burst" + std::to_string(i));
        ASSERT_NE(connection, nullptr);
        const auto reply = connection->readResponse();
        ASSERT_TRUE(reply.has_value()) << i;
        if (reply->status == 503) ++refused;
    }
    ASSERT_EQ(refused, kBurst);
    size_t told = 0;
    EXPECT_TRUE(eventually([&] { return (told = refusalsTold(capture->messages())) >= kBurst; }))
        << "only " << told << " of " << kBurst << " refusals were told";
    EXPECT_EQ(told, kBurst);
}

// A client that gives up while its request waits for a worker: the request is dropped before its handler
// runs, and the server closes its end at once instead of keeping it in CLOSE-WAIT.
TEST_P(WorkerTest, RequestWhoseClientLeftWhileWaitingNeverRuns) {
    start([](Http::Config& config) { config.max_handler_threads = 1; });
    auto first = request("/block/first");
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(gate.waitForCalls(1));
    auto gone = request("/block/gone");
    ASSERT_NE(gone, nullptr);
    ASSERT_TRUE(eventually([&] { return serverSockets(port, procstats::kTcpEstablished) == 2; }));
    leave(gone);
    EXPECT_TRUE(eventually(
        [&] {
            return serverSockets(port, procstats::kTcpCloseWait) == 0 &&
                   serverSockets(port, procstats::kTcpEstablished) == 1;
        },
        10s))
        << "the server kept the connection of a client that left";

    gate.open();
    const auto reply = first->readResponse();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "done /block/first");
    // The one worker takes requests in order: once a later one has run, the dropped one would have too.
    EXPECT_EQ(bodyOf("/block/after"), "done /block/after");
    EXPECT_EQ(gate.called(), (std::multiset<std::string>{"/block/first", "/block/after"}));
}

// A client that gives up while its handler runs: its connection closes at once, and the handler can tell.
TEST_P(WorkerTest, RunningHandlerLearnsItsClientLeftAndTheConnectionClosesAtOnce) {
    start([](Http::Config& config) { config.max_handler_threads = 1; });
    auto gone = request("/block/gone");
    ASSERT_NE(gone, nullptr);
    ASSERT_TRUE(gate.waitForCalls(1));
    leave(gone);
    EXPECT_TRUE(eventually(
        [&] {
            return serverSockets(port, procstats::kTcpCloseWait) == 0 &&
                   serverSockets(port, procstats::kTcpEstablished) == 0;
        },
        10s))
        << "the server kept the connection of a client that left";
    EXPECT_TRUE(eventually([&] { return gate.sawAbandoned("/block/gone"); }, 10s));
    gate.open();
    EXPECT_EQ(bodyOf("/block/next"), "done /block/next");
}

// Bytes a client sends while its request runs (the next request on the connection) are no sign that it
// left: both requests are answered, in order.
TEST_P(WorkerTest, PipelinedRequestWaitsItsTurn) {
    start([](Http::Config& config) { config.max_handler_threads = 1; });
    auto client = request("/block/first");
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(gate.waitForCalls(1));
    ASSERT_TRUE(client->send(get("/text")));
    // The server's one I/O thread has seen those bytes arrive by the time it answers a request sent after
    // them.
    EXPECT_EQ(bodyOf("/text"), "hi");
    EXPECT_FALSE(gate.sawAbandoned("/block/first"));
    gate.open();
    const auto first = client->readResponse();
    ASSERT_TRUE(first.has_value()) << "the connection was closed";
    EXPECT_EQ(first->body, "done /block/first");
    const auto second = client->readResponse();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->body, "hi");
}

// A client that leaves with a request of its still unread: the bytes do not hide that it left.
TEST_P(WorkerTest, ClientLeavingBehindUnreadBytesIsNoticed) {
    start([](Http::Config& config) { config.max_handler_threads = 1; });
    auto gone = request("/block/gone");
    ASSERT_NE(gone, nullptr);
    ASSERT_TRUE(gate.waitForCalls(1));
    ASSERT_TRUE(gone->send(get("/text")));
    EXPECT_EQ(bodyOf("/text"), "hi");
    leave(gone);
    EXPECT_TRUE(eventually([&] { return gate.sawAbandoned("/block/gone"); }, 10s));
    EXPECT_TRUE(eventually(
        [&] {
            return serverSockets(port, procstats::kTcpCloseWait) == 0 &&
                   serverSockets(port, procstats::kTcpEstablished) == 0;
        },
        10s));
}

// A stop drops the requests that wait for a worker (their handlers never run) and closes every connection
// at once. The running handlers are told: those that can give up do; one that cannot outlasts the stop's
// deadline, is reported, and is waited for.
TEST_P(WorkerTest, StopDropsWaitingRequestsAndEndsPromptly) {
    constexpr size_t kPolite = 3;
    constexpr size_t kWaiting = 300;
    ASSERT_TRUE(procstats::allowDescriptors(4 * kWaiting + 256));
    start([](Http::Config& config) {
        config.max_handler_threads = kPolite + 1;
        config.max_queued_handlers = 10 * kWaiting;
        config.handler_stop_deadline = 100ms;
    });
    std::vector<std::unique_ptr<TestConnection>> connections;
    connections.push_back(request("/block/stubborn"));
    for (size_t i = 0; i < kPolite; ++i)
        connections.push_back(request("/polite/run" + std::to_string(i)));
    for (const auto& connection : connections)
        ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(gate.waitForCalls(kPolite + 1));
    for (size_t i = 0; i < kWaiting; ++i) {
        connections.push_back(request("/polite/wait" + std::to_string(i)));
        ASSERT_NE(connections.back(), nullptr);
    }
    ASSERT_TRUE(
        eventually([&] { return serverSockets(port, procstats::kTcpEstablished) == connections.size(); }));

    auto stopped = std::async(std::launch::async, [&] { server->serverEnable(false); });
    const bool reported =
        capture->waitFor(spdlog::level::warn, "GET /block/stubborn: the handler was still running when the "
                                              "server stopped");
    size_t open = 0;
    if (reported) {
        for (auto& connection : connections)
            open += !connection->closesWithoutReply();
    }
    gate.open(); // lets the stubborn handler return, and a stop that runs every waiting request finish
    const bool ended = stopped.wait_for(20s) == std::future_status::ready;
    stopped.wait();
    EXPECT_TRUE(reported) << "the stop did not go past the running handlers' deadline";
    EXPECT_EQ(open, 0u) << "connections stayed open while a handler still ran";
    EXPECT_TRUE(ended);
    EXPECT_EQ(gate.called().size(), kPolite + 1) << "requests that waited for a worker ran after the stop";
    for (size_t i = 0; i < kPolite; ++i)
        EXPECT_TRUE(gate.sawAbandoned("/polite/run" + std::to_string(i)));
}

// Workers made for a burst end once idle, so the threads go back to what a quiet server has.
TEST_P(WorkerTest, IdleWorkersEndAfterABurst) {
    constexpr size_t kBurst = 16;
    start([](Http::Config& config) { config.handler_idle_exit = 200ms; });
    const size_t quiet = procstats::threadCount(getpid());
    std::vector<std::unique_ptr<TestConnection>> connections;
    for (size_t i = 0; i < kBurst; ++i) {
        connections.push_back(request("/block/" + std::to_string(i)));
        ASSERT_NE(connections.back(), nullptr);
    }
    ASSERT_TRUE(gate.waitForCalls(kBurst));
    EXPECT_GE(procstats::threadCount(getpid()), quiet + kBurst);
    gate.open();
    for (auto& connection : connections)
        EXPECT_TRUE(connection->readResponse().has_value());
    EXPECT_TRUE(eventually([&] { return procstats::threadCount(getpid()) <= quiet; }, 10s))
        << procstats::threadCount(getpid()) << " threads, " << quiet << " before the burst";
    // A later request gets a worker again.
    EXPECT_EQ(bodyOf("/block/later"), "done /block/later");
}

// Connections beyond the server's bound are refused at once: a plain one with 503 and the error object,
// a TLS one by the close alone.
TEST_P(WorkerTest, ConnectionsBeyondTheBoundAreRefused) {
    start([](Http::Config& config) { config.max_connections = 2; });
    auto first = connect();
    auto second = connect();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(eventually([&] { return serverSockets(port, procstats::kTcpEstablished) == 2; }));
    if (tls()) {
        EXPECT_EQ(connect(), nullptr) << "a third TLS connection was served";
    } else {
        auto third = TestConnection::open(port, false);
        ASSERT_NE(third, nullptr);
        const auto refusal = third->readResponse();
        ASSERT_TRUE(refusal.has_value());
        EXPECT_EQ(refusal->status, 503);
        EXPECT_EQ(refusal->header("Connection"), "close");
        EXPECT_EQ(refusalCode(*refusal), "oErrBusy") << refusal->body;
        EXPECT_TRUE(third->closesWithoutReply());
    }
    EXPECT_TRUE(capture->waitFor(spdlog::level::warn, "Refused a connection: too many open connections"));
    first.reset();
    ASSERT_TRUE(eventually([&] { return serverSockets(port, procstats::kTcpEstablished) == 1; }));
    EXPECT_EQ(bodyOf("/text"), "hi");
}

INSTANTIATE_TEST_SUITE_P(Both, WorkerTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Https" : "Http";
                         });

// The process runs out of descriptors: clients that connect meanwhile are refused at once (503, then the
// close) instead of waiting unanswered until descriptors come free; then the server serves as before.
TEST(WorkerDescriptorTest, RunningOutOfDescriptorsRefusesWaitingConnections) {
    const auto serve = [](uint16_t port, size_t maxConnections) {
        auto server = WebServerTest::makeServer(false, port, 1);
        WebServerTest::layerConfig(*server).max_connections = maxConnections;
        server->addEndpoint("^/text$", "GET", std::function<std::string()>([] { return std::string("hi"); }));
        server->serverEnable(true);
        return server;
    };
    // The sanitizers check a dynamic type the first time they meet it with a pipe, which needs two
    // descriptors: with none left they take any object for a corrupt one. So both ways through a server,
    // served and refused, run once while there are descriptors, on servers of their own that have ended
    // (threads joined, connections gone) before the descriptors run out: nothing of theirs can run late
    // into that time, as the end of a connection or of an idle worker could on a loaded machine.
    {
        const uint16_t warmPort = WebServerTest::freePort();
        auto warm = serve(warmPort, 100);
        ASSERT_EQ(warm->waitForListening(), std::nullopt);
        auto served = TestConnection::open(warmPort, false);
        ASSERT_NE(served, nullptr);
        ASSERT_TRUE(served->send(get("/text")));
        ASSERT_TRUE(served->readResponse().has_value());
        const uint16_t refusingPort = WebServerTest::freePort();
        auto refusing = serve(refusingPort, 0);
        ASSERT_TRUE(eventually([&] {
            auto refused = TestConnection::open(refusingPort, false);
            return refused && refused->readResponse().has_value();
        }));
        refusing->serverEnable(false);
        warm->serverEnable(false);
    }
    // Listening, and no connection yet: the server does nothing until the clients below connect.
    const uint16_t port = WebServerTest::freePort();
    auto server = serve(port, 100);
    ASSERT_EQ(server->waitForListening(), std::nullopt);

    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The clients' descriptors first; then the rest of a small limit is used up.
    std::vector<std::unique_ptr<TestConnection>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(TestConnection::unconnected());
        ASSERT_NE(clients.back(), nullptr);
    }
    rlimit small = saved;
    small.rlim_cur = std::min<rlim_t>(saved.rlim_cur, procstats::openDescriptors(getpid()) + 64);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        filler.push_back(fd);
    const int exhausted = errno;

    std::vector<std::optional<RawResponse>> replies;
    std::vector<bool> closed;
    for (auto& client : clients) {
        if (!client->connect(port)) {
            replies.emplace_back();
            closed.push_back(false);
            continue;
        }
        replies.push_back(client->readResponse());
        closed.push_back(client->closesWithoutReply());
    }
    for (int fd : filler)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);

    ASSERT_EQ(exhausted, EMFILE);
    for (size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(replies[i].has_value()) << "the client waited unanswered";
        EXPECT_EQ(replies[i]->status, 503);
        EXPECT_EQ(refusalCode(*replies[i]), "oErrResource") << replies[i]->body;
        EXPECT_TRUE(closed[i]);
    }
    auto later = TestConnection::open(port, false);
    ASSERT_NE(later, nullptr);
    ASSERT_TRUE(later->send(get("/text")));
    const auto reply = later->readResponse();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "hi");
    server->serverEnable(false);
}

} // namespace
