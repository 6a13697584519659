// The real service over HTTPS ends each connection with close_notify: after a reply with "Connection:
// close", at the request time-out, and at its stop. A client that takes a missing close_notify for a cut
// connection (as it must, to tell a whole reply from a truncated one) reads a clean end each time.

#include "ServiceProcess.h"
#include "TestConnection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

namespace servicetest {
namespace {

using WebServerTest::TestConnection;

// Well beyond the service's request time-out of 5 s; it only bounds a failing test.
constexpr auto kEndWait = std::chrono::seconds(30);

TEST(ServiceTlsEnd, EveryEndComesWithCloseNotify) {
    ScratchDirectory scratch;
    const uint16_t httpsPort = WebServerTest::freePort();
    ServiceProcess service(scratch.path(), {"-d", loopbackConfiguration(0, httpsPort)});
    ASSERT_TRUE(service.start());
    ASSERT_TRUE(service.waitUntilRunning()) << service.output();
    ASSERT_TRUE(WebServerTest::waitUntilListening(httpsPort, true));
    const auto expectCleanEnd = [](TestConnection& connection) {
        EXPECT_TRUE(connection.closesWithoutReply(kEndWait)) << connection.pendingBytes() << " bytes more";
        EXPECT_TRUE(connection.endedWithCloseNotify()) << "the connection was cut";
    };

    {
        SCOPED_TRACE("after a reply with Connection: close");
        auto connection = TestConnection::open(httpsPort, true);
        ASSERT_NE(connection, nullptr) << TestConnection::lastError();
        ASSERT_TRUE(
            connection->send("GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        const auto reply = connection->readResponse();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 200);
        expectCleanEnd(*connection);
    }
    {
        SCOPED_TRACE("at the request time-out");
        auto connection = TestConnection::open(httpsPort, true);
        ASSERT_NE(connection, nullptr) << TestConnection::lastError();
        ASSERT_TRUE(connection->send("GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        ASSERT_TRUE(connection->readResponse().has_value());
        expectCleanEnd(*connection);
    }
    {
        SCOPED_TRACE("at the stop");
        auto connection = TestConnection::open(httpsPort, true);
        ASSERT_NE(connection, nullptr) << TestConnection::lastError();
        // Half a body: only the content time-out of 300 s, or the stop, ends the wait for the rest.
        ASSERT_TRUE(connection->send("PUT /api/v1/helixwork/0A170001/port/1/enabled HTTP/1.1\r\n"
                                     "Host: 127.0.0.1\r\nContent-Length: 100\r\n\r\n{"));
        ASSERT_TRUE(service.signal(SIGTERM));
        expectCleanEnd(*connection);
    }
    EXPECT_EQ(service.waitForExit(), 0) << service.output();
}

} // namespace
} // namespace servicetest
