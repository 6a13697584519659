// What a client of the real service meets when the service ends its connection, over HTTP and HTTPS: every
// reply sent before the end arrives, however much the client has pipelined behind it (the service reads
// and drops the rest instead of closing on it, which would reset the connection and destroy the replies
// still on their way), the end is clean (over TLS with close_notify), and the last reply says
// "Connection: close". And a client that waits for "100 Continue" before sending its body gets it.

#include "PipelinedClient.h"
#include "ServiceProcess.h"
#include "TestConnection.h"
#include "process_stats/ProcessStats.h"
#include "test_wait/Eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace servicetest {
namespace {

using WebServerTest::RawResponse;
using WebServerTest::TestConnection;

const std::string kVersion = "GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

std::string repeated(const std::string& request, size_t times) {
    std::string text;
    text.reserve(request.size() * times);
    for (size_t i = 0; i < times; ++i)
        text += request;
    return text;
}

// A service with both servers on loopback, for the tests of one file.
class ServiceConnectionEnd : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        service.emplace(scratch.path(),
                        std::vector<std::string>{"-d", loopbackConfiguration(httpPort, httpsPort)});
        ASSERT_TRUE(service->start());
        ASSERT_TRUE(service->waitUntilRunning()) << service->output();
        ASSERT_TRUE(WebServerTest::waitUntilListening(httpPort, false));
        ASSERT_TRUE(WebServerTest::waitUntilListening(httpsPort, true));
    }
    void TearDown() override {
        if (!service) return;
        service->signal(SIGTERM);
        EXPECT_EQ(service->waitForExit(), 0) << service->output();
    }
    bool tls() const { return GetParam(); }
    uint16_t port() const { return tls() ? httpsPort : httpPort; }
    std::string cleanEnd() const { return tls() ? "close_notify" : "end"; }
    // Whether the service's end of the client's connection is open both ways (its socket established).
    bool serviceHasItOpen(uint16_t clientPort) const {
        bool open = false;
        helix::procstats::forEachTcpSocket(service->pid(), [&](const helix::procstats::TcpSocket& socket) {
            open = open || (socket.localPort == port() && socket.remotePort == clientPort &&
                            socket.state == helix::procstats::kTcpEstablished);
        });
        return open;
    }

    ScratchDirectory scratch;
    const uint16_t httpPort = WebServerTest::freePort();
    const uint16_t httpsPort = WebServerTest::freePort();
    std::optional<ServiceProcess> service;
};

std::string protocolName(const testing::TestParamInfo<bool>& info) {
    return info.param ? "Https" : "Http";
}

struct LastRequestCase {
    const char* name;
    std::string request; // after 29 version requests; the service ends the connection with it
    size_t replies;      // all that must arrive: 29, or 30 when the last request has one
    int lastStatus;      // of the last reply
};

// A client with a 4 KiB receive buffer pipelines 29 version requests, then one after which the service
// closes, then 2,000 more. All replies the service wrote must arrive, followed by a clean end, even
// though most of them still wait in the service's send buffer when it has decided to close.
TEST_P(ServiceConnectionEnd, RepliesBeforeTheEndAllArriveWhateverTheClientSentAfter) {
    const std::vector<LastRequestCase> cases{
        {"unmatched GET", "GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 29, 200},
        {"Connection: close", "GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
         30, 200},
        {"HTTP/1.0", "GET /api/v1/version HTTP/1.0\r\n\r\n", 30, 200},
        {"unclear end",
         "GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n",
         29, 200},
        {"head too large (413)",
         "GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70 * 1024, 'a') +
             "\r\n\r\n",
         30, 413},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string requests = repeated(kVersion, 29) + c.request + repeated(kVersion, 2000);
        // Once the service has taken the requests, and has decided to end the connection while most of
        // its replies still wait for the client to read them.
        bool decided = false;
        const auto result = WebServerTest::pipeline(port(), tls(), requests, 4096, [&](uint16_t clientPort) {
            decided = helix::testwait::eventually([&] { return !serviceHasItOpen(clientPort); });
        });
        EXPECT_TRUE(decided) << "the service did not end the connection";
        const auto replies = WebServerTest::splitResponses(result.received);
        EXPECT_EQ(replies.size(), c.replies)
            << "the connection ended with " << result.end << " after " << result.received.size()
            << " bytes received, " << result.sent << " of " << requests.size() << " sent";
        EXPECT_EQ(result.end, cleanEnd());
        for (size_t i = 0; i < replies.size(); ++i) {
            const bool last = i + 1 == c.replies;
            EXPECT_EQ(replies[i].status, last ? c.lastStatus : 200) << "reply " << i;
            // Only the last says the connection ends.
            EXPECT_EQ(replies[i].header("Connection"), last && c.replies == 30 ? "close" : "")
                << "reply " << i;
        }
    }
}

// Every reply after which the service closes says "Connection: close", so a client sends nothing more on
// that connection; a reply to a request that keeps its connection says nothing of the kind.
TEST_P(ServiceConnectionEnd, AReplyAfterWhichTheConnectionEndsSaysSo) {
    struct Case {
        const char* name;
        std::string request;
        bool closes;
    };
    const std::vector<Case> cases{
        {"Connection: close", "GET /api/v1/version HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", true},
        {"Connection: Close", "GET /api/v1/version HTTP/1.1\r\nHost: a\r\nConnection: Close\r\n\r\n", true},
        {"HTTP/1.0", "GET /api/v1/version HTTP/1.0\r\n\r\n", true},
        {"HTTP/1.0 with keep-alive", "GET /api/v1/version HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
        {"HTTP/1.1", "GET /api/v1/version HTTP/1.1\r\nHost: a\r\n\r\n", false},
        {"PUT with Connection: close",
         "PUT /api/v1/helixwork/0A170001/port/1/enabled HTTP/1.1\r\nHost: a\r\nConnection: close\r\n"
         "Content-Length: 12\r\n\r\n{\"value\": 1}",
         true},
        {"unknown PUT with Connection: close",
         "PUT /nope HTTP/1.1\r\nHost: a\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = TestConnection::open(port(), tls());
        ASSERT_NE(connection, nullptr) << TestConnection::lastError();
        ASSERT_TRUE(connection->send(c.request));
        const auto reply = connection->readResponse();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->count("Connection"), c.closes ? 1u : 0u) << reply->raw;
        if (c.closes) {
            EXPECT_EQ(reply->header("Connection"), "close");
            EXPECT_TRUE(connection->closesWithoutReply(std::chrono::seconds(30)));
            if (tls()) EXPECT_TRUE(connection->endedWithCloseNotify());
        } else {
            // The connection serves the next request.
            ASSERT_TRUE(connection->send(kVersion));
            const auto next = connection->readResponse();
            ASSERT_TRUE(next.has_value());
            EXPECT_EQ(next->status, 200);
        }
    }
}

// A client that sends "Expect: 100-continue" and waits for the 100 before its body gets it at once, then
// the reply to the whole request. A head that already decides the reply (a declared body over the limit)
// gets that reply instead of the 100.
TEST_P(ServiceConnectionEnd, AClientThatWaitsForContinueGetsItThenItsReply) {
    struct Case {
        const char* name;
        std::string head;
        std::string body;
        int status;
    };
    const std::string body = R"({"value": 1})";
    const std::vector<Case> cases{
        {"UEI write",
         "PUT /api/v1/helixwork/0A170001/port/1/enabled HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
         "Content-Length: 12\r\n\r\n",
         body, 200},
        {"unknown path",
         "PUT /nope HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\nContent-Length: 12\r\n\r\n", body, 404},
        {"chunked body",
         "PUT /api/v1/helixwork/0A170001/port/1/enabled HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n"
         "Transfer-Encoding: chunked\r\n\r\n",
         "c\r\n" + body + "\r\n0\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto connection = TestConnection::open(port(), tls());
        ASSERT_NE(connection, nullptr) << TestConnection::lastError();
        ASSERT_TRUE(connection->send(c.head));
        // The client's own wait would decide after about a second; a read gives up after 5 s.
        const auto interim = connection->readResponse();
        ASSERT_TRUE(interim.has_value()) << "no 100 Continue";
        EXPECT_EQ(interim->raw, "HTTP/1.1 100 Continue\r\n\r\n");
        ASSERT_TRUE(connection->send(c.body));
        const auto reply = connection->readResponse();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, c.status) << reply->raw;
        // The connection goes on.
        ASSERT_TRUE(connection->send(kVersion));
        const auto next = connection->readResponse();
        ASSERT_TRUE(next.has_value());
        EXPECT_EQ(next->status, 200);
    }
    {
        SCOPED_TRACE("declared body over the limit");
        auto connection = TestConnection::open(port(), tls());
        ASSERT_NE(connection, nullptr) << TestConnection::lastError();
        ASSERT_TRUE(connection->send("PUT /api/v1/helixwork/0A170001/port/0/name HTTP/1.1\r\nHost: a\r\n"
                                     "Expect: 100-continue\r\nContent-Length: 2000000\r\n\r\n"));
        const auto reply = connection->readResponse();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 413);
        EXPECT_EQ(reply->header("Connection"), "close");
    }
}

INSTANTIATE_TEST_SUITE_P(Both, ServiceConnectionEnd, testing::Bool(), protocolName);

} // namespace
} // namespace servicetest
