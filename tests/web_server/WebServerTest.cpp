/*
 * Runs CorvWebServer end to end on loopback, over plain HTTP and over TLS. A table of raw request
 * bytes is sent, one case per fresh TestConnection, and the checks cover status lines, bodies,
 * headers and whether the connection then closes or keeps serving. Further tests cover replacing
 * and removing routes, the thread a handler runs on, logging of failures, and the enable/disable
 * lifecycle, including a port in use and zero threads. The binder tests check that an
 * AbstractBinder removes only the routes the server accepted, using a fake server that records
 * removals. The last tests check which TLS versions are accepted and that HTTPS creation fails on
 * unusable key or certificate files.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <openssl/pem.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "TestConnection.h"
#include "TestServers.h"
#include "log_capture/LogCapture.h"
#include "software-common/CorvWebServer/AbstractBinder.h"
#include "software-common/CorvWebServer/CertificateGen.h"
#include "software-common/CorvWebServer/CorvWebServer.h"
#include "test_wait/Eventually.h"

using namespace Corvanta::WebServer;
using WebServerTest::credentials;
using WebServerTest::get;
using WebServerTest::makeServer;
using WebServerTest::RawResponse;
using WebServerTest::TestConnection;
namespace fs = std::filesystem;

namespace {

// Captures the registry's output and passes it on to standard output, where a failing test shows it.
std::shared_ptr<helix::logcapture::LogCapture> installLogCapture() {
    return helix::logcapture::LogCapture::install({std::make_shared<spdlog::sinks::stdout_sink_mt>()});
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// The routes every exchange case runs against. "^/a/b$" is added before "^/a/(.*)$", yet "(" sorts first.
void addRoutes(CorvWebServer& server) {
    using Text = std::function<std::string()>;
    using PathText = std::function<std::string(const std::string&)>;
    using BodyText = std::function<std::string(const std::string&, const std::string&)>;
    // RouteOrderIsPatternByteOrder expects "wild:/a/b", not "exact", for "/a/b". Routes are tried
    // in pattern byte order, and "(" (0x28) sorts before "b" (0x62).
    server.addEndpoint("^/a/b$", "GET", Text([] { return std::string("exact"); }));
    // The handler receives the whole request path, prefix included: "/a/b" gives "wild:/a/b".
    server.addEndpoint("^/a/(.*)$", "GET", PathText([](const std::string& path) { return "wild:" + path; }));
    // There is no "$" anchor, yet PartialPathIsNoMatch shows that "/api/v1/versionx" is not
    // served, so the whole path must match. QueryIgnored shows the query string is not part of the
    // matched path.
    server.addEndpoint("^/api/v1/version/?", "GET", Text([] { return std::string("version"); }));
    server.addEndpoint("^/text$", "GET", Text([] { return std::string("hi"); }));
    // Echoes the request body unchanged; the first argument is the path and is ignored.
    server.addEndpoint("^/echo$", "PUT",
                       BodyText([](const std::string&, const std::string& body) { return body; }));
    // Sets its own lower-case origin header. HandlerHeaderWinsOverCors expects the server's
    // default "Access-Control-Allow-Origin" to be absent, so a handler header replaces the default
    // of the same name regardless of case.
    server.addEndpoint("^/cors$", "GET", EndpointDelegate([](const HttpRequest_t&) {
                           HttpResponse_t reply;
                           reply.status = 201;
                           reply.setContent("custom");
                           reply.headers.emplace("access-control-allow-origin", "example");
                           reply.headers.emplace("X-Custom", "1");
                           return reply;
                       }));
    // HandlerContentLengthKept expects only this lower-case header, with no second Content-Length
    // added by the server.
    server.addEndpoint("^/length$", "GET", EndpointDelegate([](const HttpRequest_t&) {
                           HttpResponse_t reply;
                           reply.setContent("abc");
                           reply.headers.emplace("content-length", "3");
                           return reply;
                       }));
    server.addEndpoint("^/status/([0-9]+)$", "GET", EndpointDelegate([](const HttpRequest_t& request) {
                           HttpResponse_t reply;
                           // substr(8) skips the 8 characters of "/status/", so "/status/422" sets
                           // status 422; the body is left empty.
                           reply.status = std::stoi(request.path.substr(8));
                           return reply;
                       }));
    // Header lookup by "x-twice" finds both "X-Twice" and "x-twice". The values are sorted, so the
    // request's "2" then "1" comes out as "1 2". request.path has no query, so "/headers?q" shows
    // as "/headers".
    server.addEndpoint("^/headers$", "GET", EndpointDelegate([](const HttpRequest_t& request) {
                           HttpResponse_t reply;
                           std::string text = request.method + " " + request.path;
                           const auto range = request.headers.equal_range("x-twice");
                           std::vector<std::string> values;
                           for (auto it = range.first; it != range.second; ++it)
                               values.push_back(it->second);
                           std::sort(values.begin(), values.end());
                           for (const auto& value : values)
                               text += " " + value;
                           reply.setContent(text);
                           return reply;
                       }));
    // ThrowingHandlerClosesAtOnce expects the connection to close with no reply at all.
    server.addEndpoint("^/throw$", "GET",
                       Text([]() -> std::string { throw std::runtime_error("handler failed"); }));
}

// The JSON a PUT to an unknown path gets back, compared byte for byte. Routes appear sorted by
// pattern, each with its methods in brackets.
const std::string kListing = R"({
    "message": "The endpoint you are looking for does not exist.",
    "registered_endpoints": [
        "[ GET ] ^/a/(.*)$",
        "[ GET ] ^/a/b$",
        "[ GET ] ^/api/v1/version/?",
        "[ GET ] ^/cors$",
        "[ PUT ] ^/echo$",
        "[ GET ] ^/headers$",
        "[ GET ] ^/length$",
        "[ GET ] ^/status/([0-9]+)$",
        "[ GET ] ^/text$",
        "[ GET ] ^/throw$"
    ]
})";

// Default CORS headers that the server adds to every reply unless the handler sets one of the same
// name.
const Headers kCors = {{"Access-Control-Allow-Origin", "*"},
                       {"Access-Control-Allow-Methods", "PUT, POST, GET, OPTIONS"},
                       {"Access-Control-Allow-Headers", "X-PINGOTHER, Content-Type"},
                       {"Access-Control-Max-Age", "86400"}};

// Sorts by name, then by value, so a comparison of header lists ignores the order the server wrote
// them in.
Headers sorted(Headers headers) {
    std::sort(headers.begin(), headers.end());
    return headers;
}

// Builds the default CORS headers plus the given extras, sorted so they can be compared with
// sorted() of a reply's headers.
Headers corsAnd(const Headers& more) {
    Headers all = kCors;
    all.insert(all.end(), more.begin(), more.end());
    return sorted(all);
}

// One expected reply. The status line and the body must match exactly.
struct Expected {
    std::string statusLine;
    std::string body;
    std::optional<Headers> headers = std::nullopt; // when set: exactly these, in any order
};

struct ExchangeCase {
    const char* name;
    std::string request;           // sent whole on a fresh connection
    std::vector<Expected> replies; // answered in this order
    bool closes;                   // the server then closes (at once), else the connection serves on
};

// 2 MiB, or 2097152 bytes. DeclaredBodyTooLarge only declares that length, SentBodyTooLarge also
// sends it, and ChunkedBodyTooLarge sends one chunk of 0x200000 bytes, the same number in hex; all
// three expect 413. Slices of it build oversized heads, chunk extensions and trailers. They also
// build paths: "/a/" plus 4093 bytes makes a 4096-byte path that is still served, while 30003
// bytes draws 414.
const std::string kBig(2 * 1024 * 1024, 'x');

// Built once per program: every case's parameter points into it, as some requests are megabytes long and
// the test framework copies each parameter several times at every start of the program.
const std::vector<ExchangeCase>& exchangeCases() {
    const std::string ok = "HTTP/1.1 200 OK";
    // Cases with no replies and closes set expect the server to drop the connection in silence.
    // These are an unmatched GET, a lower-case method, POST where only GET is routed, status 1000,
    // a throwing handler and unparsable input. A PUT to an unknown path, unlike GET or POST, is
    // answered with the 404 listing.
    static const std::vector<ExchangeCase> cases{
        {"RouteOrderIsPatternByteOrder", get("/a/b"), {{ok, "wild:/a/b"}}, false},
        {"WholePathMatches", get("/api/v1/version"), {{ok, "version"}}, false},
        {"PartialPathIsNoMatch", get("/api/v1/versionx"), {}, true},
        {"QueryIgnored", get("/api/v1/version?x=1&y=/a/b"), {{ok, "version"}}, false},
        {"MethodCaseMatters", "get /text HTTP/1.1\r\nHost: x\r\n\r\n", {}, true},
        {"MethodWithoutRouteGetsNothing", "POST /text HTTP/1.1\r\nContent-Length: 0\r\n\r\n", {}, true},
        {"UnmatchedGetClosesWithoutReply", get("/nowhere"), {}, true},
        {"UnmatchedPutListsRoutes",
         "PUT /nowhere HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
         {{"HTTP/1.1 404 Not Found", kListing, Headers{{"Content-Length", std::to_string(kListing.size())}}}},
         false},
        {"CorsHeadersAndLengthOnly", get("/text"), {{ok, "hi", corsAnd({{"Content-Length", "2"}})}}, false},
        {"HandlerHeaderWinsOverCors",
         get("/cors"),
         {{"HTTP/1.1 201 Created", "custom",
           sorted({{"access-control-allow-origin", "example"},
                   {"Access-Control-Allow-Methods", "PUT, POST, GET, OPTIONS"},
                   {"Access-Control-Allow-Headers", "X-PINGOTHER, Content-Type"},
                   {"Access-Control-Max-Age", "86400"},
                   {"X-Custom", "1"},
                   {"Content-Length", "6"}})}},
         false},
        {"HandlerContentLengthKept",
         get("/length"),
         {{ok, "abc", corsAnd({{"content-length", "3"}})}},
         false},
        {"ReasonPhrases",
         get("/status/301") + get("/status/400") + get("/status/403") + get("/status/404") +
             get("/status/422"),
         {{"HTTP/1.1 301 Moved Permanently", ""},
          {"HTTP/1.1 400 Bad Request", ""},
          {"HTTP/1.1 403 Forbidden", ""},
          {"HTTP/1.1 404 Not Found", ""},
          {"HTTP/1.1 422 Unprocessable Entity", ""}},
         false},
        {"StatusOutOfRangeClosesWithoutReply", get("/status/1000"), {}, true},
        {"RequestHeadersReachHandler",
         get("/headers?q", "X-Twice: 2\r\nx-twice: 1\r\n"),
         {{ok, "GET /headers 1 2"}},
         false},
        {"KeepAliveServesPipelinedRequests",
         get("/text") + get("/api/v1/version"),
         {{ok, "hi"}, {ok, "version"}},
         false},
        {"ConnectionCloseHonoured", get("/text", "Connection: close\r\n"), {{ok, "hi"}}, true},
        {"Http10ClosesByDefault", "GET /text HTTP/1.0\r\n\r\n", {{ok, "hi"}}, true},
        {"Http10KeepAlive", "GET /text HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {{ok, "hi"}}, false},
        {"FixedLengthBody", "PUT /echo HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", {{ok, "abcde"}}, false},
        {"ChunkedBody",
         "PUT /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
         {{ok, "hello world"}},
         false},
        {"ThrowingHandlerClosesAtOnce", get("/throw"), {}, true},
        {"DeclaredBodyTooLarge",
         "PUT /echo HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n",
         {{"HTTP/1.1 413 Payload Too Large", ""}},
         true},
        {"SentBodyTooLarge",
         "PUT /echo HTTP/1.1\r\nContent-Length: 2097152\r\n\r\n" + kBig,
         {{"HTTP/1.1 413 Payload Too Large", ""}},
         true},
        {"ChunkedBodyTooLarge",
         "PUT /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n200000\r\n" + kBig.substr(0, 0x200000) +
             "\r\n0\r\n\r\n",
         {{"HTTP/1.1 413 Payload Too Large", ""}},
         true},
        // A chunk header or trailer that never ends must not grow the read buffer without bound.
        {"EndlessChunkExtension",
         "PUT /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;x=" + kBig.substr(0, 300000),
         {{"HTTP/1.1 413 Payload Too Large", ""}},
         true},
        {"EndlessTrailer",
         "PUT /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-Trailer: " + kBig.substr(0, 300000),
         {{"HTTP/1.1 413 Payload Too Large", ""}},
         true},
        {"HeadTooLarge",
         get("/text", "X-Big: " + kBig.substr(0, 100000) + "\r\n"),
         {{"HTTP/1.1 413 Payload Too Large", ""}},
         true},
        // Matching recurses once per byte of the path: a long path must be refused before it is matched.
        {"LongestPathServed",
         get("/a/" + kBig.substr(0, 4093)),
         {{ok, "wild:/a/" + kBig.substr(0, 4093)}},
         false},
        {"PathTooLong", get("/a/" + kBig.substr(0, 30000)), {{"HTTP/1.1 414 URI Too Long", ""}}, true},
        {"UnparsableRequestClosed", "NOT AN HTTP REQUEST\r\n\r\n", {}, true},
    };
    // The static vector lives for the whole program, which the pointers that allExchanges hands
    // out depend on.
    return cases;
}

// tls chooses both the server kind and the client kind; exchange points into the vector that
// exchangeCases() returns.
struct ExchangeParam {
    bool tls;
    const ExchangeCase* exchange;
};

// What CTest shows beside each case, in place of the struct's bytes.
void PrintTo(const ExchangeParam& param, std::ostream* os) {
    *os << (param.tls ? "HTTPS " : "HTTP ") << param.exchange->name;
}

// Produces test names such as "Https_ChunkedBody"; case names must therefore consist of letters,
// digits and underscores only.
std::string paramName(const testing::TestParamInfo<ExchangeParam>& info) {
    return std::string(info.param.tls ? "Https_" : "Http_") + info.param.exchange->name;
}

// Every case appears twice, the plain run first and then TLS, so there are twice as many
// parameters as table rows.
std::vector<ExchangeParam> allExchanges() {
    std::vector<ExchangeParam> all;
    for (const bool tls : {false, true}) {
        for (const auto& exchange : exchangeCases())
            all.push_back({tls, &exchange});
    }
    return all;
}

class ExchangeTest : public testing::TestWithParam<ExchangeParam> {
protected:
    // Routes are added before enabling, and the case starts only once waitUntilListening reports
    // the port, so the first connection cannot race the listener.
    void SetUp() override {
        port = WebServerTest::freePort();
        server = makeServer(GetParam().tls, port, 2);
        addRoutes(*server);
        server->serverEnable(true);
        ASSERT_TRUE(WebServerTest::waitUntilListening(port, false));
    }
    // Runs even after a failed assertion, so no server is left running into the next case.
    void TearDown() override { server->serverEnable(false); }

    uint16_t port = 0;
    std::shared_ptr<CorvWebServer> server;
};

TEST_P(ExchangeTest, RepliesAsExpected) {
    const bool tls = GetParam().tls;
    const ExchangeCase& exchange = *GetParam().exchange;
    auto connection = TestConnection::open(port, tls);
    ASSERT_NE(connection, nullptr) << TestConnection::lastError();
    // The whole request goes out in one send, so pipelined requests reach the server together.
    ASSERT_TRUE(connection->send(exchange.request));
    for (const auto& expected : exchange.replies) {
        const auto reply = connection->readResponse();
        ASSERT_TRUE(reply.has_value()) << "no reply for " << expected.statusLine;
        // The status line is everything in the raw reply before the first CRLF.
        EXPECT_EQ(reply->raw.substr(0, reply->raw.find("\r\n")), expected.statusLine);
        EXPECT_EQ(reply->body, expected.body);
        if (expected.headers) {
            EXPECT_EQ(sorted(reply->headers), *expected.headers);
        }
    }
    // For a closing case, nothing more may arrive before the close. Otherwise a further GET /text
    // on the same connection must be answered, which proves the connection stayed usable.
    if (exchange.closes) {
        EXPECT_TRUE(connection->closesWithoutReply());
    } else {
        ASSERT_TRUE(connection->send(get("/text")));
        const auto next = connection->readResponse();
        ASSERT_TRUE(next.has_value()) << "the connection did not stay open";
        EXPECT_EQ(next->body, "hi");
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ExchangeTest, testing::ValuesIn(allExchanges()), paramName);

class ServerTest : public testing::TestWithParam<bool> {
protected:
    bool tls() const { return GetParam(); }
};

TEST_P(ServerTest, ExactReplyBytes) {
    const uint16_t port = WebServerTest::freePort();
    auto server = makeServer(tls(), port, 1);
    server->addEndpoint("^/text$", "GET", EndpointDelegate([](const HttpRequest_t&) {
                            HttpResponse_t reply;
                            reply.setContent("hi");
                            // The handler's "Access-Control-Max-Age: 5" replaces the default
                            // 86400, and only one Max-Age line may appear.
                            reply.headers.emplace("Access-Control-Max-Age", "5");
                            return reply;
                        }));
    server->serverEnable(true);
    ASSERT_TRUE(WebServerTest::waitUntilListening(port, false));
    auto connection = TestConnection::open(port, tls());
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(connection->send(get("/text")));
    const auto reply = connection->readResponse();
    ASSERT_TRUE(reply.has_value());
    // The only unordered part is the header lines; put them in a fixed order and compare every byte.
    const auto headEnd = reply->raw.find("\r\n\r\n");
    std::vector<std::string> lines;
    // The loop starts after the status line, and each header is taken with its CRLF. When the last
    // header's CRLF begins at headEnd, start becomes headEnd + 2 and the loop stops.
    for (size_t start = reply->raw.find("\r\n") + 2; start < headEnd + 2;) {
        const size_t end = reply->raw.find("\r\n", start);
        lines.push_back(reply->raw.substr(start, end - start + 2));
        start = end + 2;
    }
    std::sort(lines.begin(), lines.end());
    // The result is the status line, then the sorted header lines, then everything from headEnd +
    // 2: the blank line's CRLF followed by the body.
    std::string normalised = reply->raw.substr(0, reply->raw.find("\r\n") + 2);
    for (const auto& line : lines)
        normalised += line;
    normalised += reply->raw.substr(headEnd + 2);
    // These are exact bytes, so the server must add no other header (no Date, Server, Connection
    // or Content-Type) to this reply.
    EXPECT_EQ(normalised, "HTTP/1.1 200 OK\r\n"
                          "Access-Control-Allow-Headers: X-PINGOTHER, Content-Type\r\n"
                          "Access-Control-Allow-Methods: PUT, POST, GET, OPTIONS\r\n"
                          "Access-Control-Allow-Origin: *\r\n"
                          "Access-Control-Max-Age: 5\r\n"
                          "Content-Length: 2\r\n"
                          "\r\n"
                          "hi");
    server->serverEnable(false);
}

TEST_P(ServerTest, ReplaceAndRemoveRoutesWithListing) {
    const uint16_t port = WebServerTest::freePort();
    auto server = makeServer(tls(), port, 1);
    using Text = std::function<std::string()>;
    server->addEndpoint("^/x$", "GET", Text([] { return std::string("first"); }));
    // A second registration of the same pattern and method replaces the first handler; the request
    // below expects "second".
    server->addEndpoint("^/x$", "GET", Text([] { return std::string("second"); }));
    // A PUT under the same pattern joins the GET, and the listing shows "[ GET, PUT ]".
    server->addEndpoint("^/x$", "PUT", Text([] { return std::string("put"); }));
    server->addEndpoint("^/gone$", "GET", Text([] { return std::string("gone"); }));
    server->addEndpoint("^/api/v1/(.*)$", "GET", Text([] { return std::string("api"); }));
    // The pattern stays listed with an empty method list "[  ]". A GET for it is then treated like
    // an unmatched GET and closed without a reply.
    server->removeEndpoint("^/gone$", "GET");
    // Removing a route that was never added throws out_of_range. A malformed pattern throws
    // regex_error at once, so patterns are compiled when they are added.
    EXPECT_THROW(server->removeEndpoint("^/never$", "GET"), std::out_of_range);
    EXPECT_THROW(server->addEndpoint("^/bad($", "GET", Text([] { return std::string(); })), std::regex_error);

    // An empty prefix lists every pattern, sorted.
    EXPECT_EQ(server->getEndpoints(""), R"({
    "message": "The endpoint you are looking for does not exist.",
    "registered_endpoints": [
        "[ GET ] ^/api/v1/(.*)$",
        "[  ] ^/gone$",
        "[ GET, PUT ] ^/x$"
    ]
})");
    // The prefix applies from the pattern's second character on; a pattern with "(" is always listed.
    EXPECT_EQ(server->getEndpoints("/x"), R"({
    "message": "The endpoint you are looking for does not exist.",
    "registered_endpoints": [
        "[ GET ] ^/api/v1/(.*)$",
        "[ GET, PUT ] ^/x$"
    ]
})");

    server->serverEnable(true);
    ASSERT_TRUE(WebServerTest::waitUntilListening(port, false));
    auto connection = TestConnection::open(port, tls());
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(connection->send(get("/x")));
    auto reply = connection->readResponse();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "second");
    ASSERT_TRUE(connection->send(get("/gone")));
    EXPECT_TRUE(connection->closesWithoutReply());
    server->serverEnable(false);
}

TEST_P(ServerTest, ThrowingHandlerReportsThroughErrorCallback) {
    const uint16_t port = WebServerTest::freePort();
    auto server = makeServer(tls(), port, 1);
    const EndpointDelegate throwing = [](const HttpRequest_t&) -> HttpResponse_t {
        throw std::runtime_error("x");
    };
    // The same throwing handler is registered under both dispatch modes; each must log its failure
    // and close the connection.
    server->addEndpoint("^/throw$", "GET", throwing, HandlerDispatch::onWorker);
    server->addEndpoint("^/throwInPlace$", "GET", throwing, HandlerDispatch::inPlace);
    server->addEndpoint("^/text$", "GET", std::function<std::string()>([] { return std::string("hi"); }));
    server->serverEnable(true);
    ASSERT_TRUE(WebServerTest::waitUntilListening(port, false));
    for (const std::string path : {"/throw", "/throwInPlace"}) {
        SCOPED_TRACE(path);
        // A fresh capture for each path means waitFor matches only lines logged during this round.
        auto capture = installLogCapture();
        auto connection = TestConnection::open(port, tls());
        ASSERT_NE(connection, nullptr);
        // The query string is sent but must not appear in the error line, which reads "GET /throw
        // failed".
        ASSERT_TRUE(connection->send(get(path + "?q=1")));
        EXPECT_TRUE(connection->closesWithoutReply());
        EXPECT_TRUE(capture->waitFor(spdlog::level::err, "GET " + path + " failed"));
        // ECANCELED is formatted in hex, followed by ", ", as it appears in the warning from
        // on_error.
        EXPECT_TRUE(capture->waitFor(spdlog::level::warn, fmt::format("Server.on_error: {:x}, ", ECANCELED)));
        // The server goes on serving.
        auto next = TestConnection::open(port, tls());
        ASSERT_NE(next, nullptr);
        ASSERT_TRUE(next->send(get("/text")));
        const auto reply = next->readResponse();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, "hi");
    }
    server->serverEnable(false);
}

// A handler that answers at once runs in place, on the I/O thread of its connection: every request of one
// connection on the same thread, and the connections spread over the server's threads.
TEST_P(ServerTest, InPlaceHandlersRunOnTheirConnectionsIoThread) {
    // Two I/O threads serve four connections, with five requests on each.
    constexpr size_t kThreads = 2;
    constexpr int kConnections = 4;
    constexpr int kRequests = 5;
    const uint16_t port = WebServerTest::freePort();
    auto server = makeServer(tls(), port, kThreads);
    std::mutex mutex;
    std::map<std::string, std::vector<std::thread::id>> threadsByConnection;
    // Each connection c only ever asks for "/where/c", so the path identifies the connection. The
    // mutex is needed because handlers run on both I/O threads.
    server->addEndpoint("^/where/([0-9]+)$", "GET", EndpointDelegate([&](const HttpRequest_t& request) {
                            std::lock_guard lock(mutex);
                            threadsByConnection[request.path].push_back(std::this_thread::get_id());
                            HttpResponse_t reply;
                            reply.setContent("here");
                            return reply;
                        }),
                        HandlerDispatch::inPlace);
    server->serverEnable(true);
    ASSERT_TRUE(WebServerTest::waitUntilListening(port, false));
    std::vector<std::unique_ptr<TestConnection>> connections;
    for (int c = 0; c < kConnections; ++c) {
        connections.push_back(TestConnection::open(port, tls()));
        ASSERT_NE(connections.back(), nullptr);
    }
    // The connections are served in turn, each reply read before the next request, so every
    // handler call has recorded its thread before the map is read.
    for (int r = 0; r < kRequests; ++r) {
        for (int c = 0; c < kConnections; ++c) {
            ASSERT_TRUE(connections[c]->send(get("/where/" + std::to_string(c))));
            const auto reply = connections[c]->readResponse();
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->body, "here");
        }
    }
    server->serverEnable(false);
    std::set<std::thread::id> used;
    ASSERT_EQ(threadsByConnection.size(), static_cast<size_t>(kConnections));
    for (const auto& [path, threads] : threadsByConnection) {
        SCOPED_TRACE(path);
        ASSERT_EQ(threads.size(), static_cast<size_t>(kRequests));
        // All five requests of a connection must have run on the same thread.
        EXPECT_EQ(std::set<std::thread::id>(threads.begin(), threads.end()).size(), 1u);
        used.insert(threads.front());
        // The handler must not run on the test's own thread.
        EXPECT_NE(threads.front(), std::this_thread::get_id());
    }
    // The four connections must use both I/O threads, not just one.
    EXPECT_EQ(used.size(), kThreads);
}

TEST_P(ServerTest, ClientClosingItsConnectionIsNoWarning) {
    auto capture = installLogCapture();
    const uint16_t port = WebServerTest::freePort();
    auto server = makeServer(tls(), port, 1);
    server->addEndpoint("^/text$", "GET", std::function<std::string()>([] { return std::string("hi"); }));
    server->serverEnable(true);
    ASSERT_TRUE(WebServerTest::waitUntilListening(port, false));
    // Collects every captured line that reports a connection's end through on_error.
    const auto closeReports = [&] {
        std::vector<helix::logcapture::LogLine> found;
        for (const auto& line : capture->lines())
            if (line.message.find("Server.on_error: ") != std::string::npos) found.push_back(line);
        return found;
    };
    // Ended after a served request, and with nothing asked at all: both are normal ends of a connection.
    for (int requests : {2, 0}) {
        capture->take();
        auto connection = TestConnection::open(port, tls());
        ASSERT_NE(connection, nullptr);
        for (int i = 0; i < requests; ++i) {
            ASSERT_TRUE(connection->send(get("/text")));
            ASSERT_TRUE(connection->readResponse().has_value());
        }
        // A TLS client says goodbye first, as a browser does.
        if (connection->ssl() != nullptr) SSL_shutdown(connection->ssl());
        connection.reset();
        // First wait until the server logs the close, then require every such report to sit below
        // warning level.
        ASSERT_TRUE(helix::testwait::eventually([&] { return !closeReports().empty(); }))
            << "the server notices the close (" << requests << " requests)";
        for (const auto& line : closeReports()) {
            EXPECT_LT(line.level, spdlog::level::warn) << line.message << " (" << requests << " requests)";
        }
    }
    server->serverEnable(false);
}

TEST_P(ServerTest, SilentPeerIsClosedAfterRequestTimeout) {
    const uint16_t port = WebServerTest::freePort();
    auto server = makeServer(tls(), port, 1);
    server->serverEnable(true);
    ASSERT_TRUE(WebServerTest::waitUntilListening(port, false));
    // A raw TCP connection that never sends a byte (for HTTPS: never starts the handshake).
    auto connection = TestConnection::open(port, false);
    ASSERT_NE(connection, nullptr);
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    // Checks for a close in one-second slices for at most 15 seconds, so the server's request
    // timeout must end within that time.
    while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(15)) {
        closed = connection->closesWithoutReply(std::chrono::seconds(1));
    }
    EXPECT_TRUE(closed);
    server->serverEnable(false);
}

TEST_P(ServerTest, PortInUseLeavesOtherServerServing) {
    auto capture = installLogCapture();
    // Hold a port with a listener of our own.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address carries port 0, so the kernel picks a free port; getsockname then reads
    // which one.
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(holder, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const uint16_t takenPort = ntohs(address.sin_port);

    // Enabling this server on the taken port must log an error and a critical line rather than
    // throw, and must leave the second server free to serve.
    auto blocked = makeServer(tls(), takenPort, 1);
    const uint16_t freePort = WebServerTest::freePort();
    auto serving = makeServer(tls(), freePort, 1);
    serving->addEndpoint("^/text$", "GET", std::function<std::string()>([] { return std::string("hi"); }));
    blocked->serverEnable(true);
    serving->serverEnable(true);
    EXPECT_TRUE(capture->waitFor(spdlog::level::err, "Web Server Exception: "));
    EXPECT_TRUE(capture->waitFor(spdlog::level::critical,
                                 "Unable to enable _server->  Address is likely already taken"));

    ASSERT_TRUE(WebServerTest::waitUntilListening(freePort, false));
    auto connection = TestConnection::open(freePort, tls());
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(connection->send(get("/text")));
    const auto reply = connection->readResponse();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, "hi");
    blocked->serverEnable(false);
    serving->serverEnable(false);
    ::close(holder);
}

TEST_P(ServerTest, StopClosesConnectionsAndEnableServesAgain) {
    const uint16_t port = WebServerTest::freePort();
    auto server = makeServer(tls(), port, 2);
    server->addEndpoint("^/text$", "GET", std::function<std::string()>([] { return std::string("hi"); }));
    server->serverEnable(false); // never enabled: nothing to stop
    for (int round = 0; round < 2; ++round) {
        server->serverEnable(true);
        ASSERT_TRUE(WebServerTest::waitUntilListening(port, false)) << "round " << round;
        auto connection = TestConnection::open(port, tls());
        ASSERT_NE(connection, nullptr);
        ASSERT_TRUE(connection->send(get("/text")));
        const auto reply = connection->readResponse();
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->body, "hi");
        server->serverEnable(false);
        // Disabling closes open connections and the listener alike: a plain open to the port must
        // fail.
        EXPECT_TRUE(connection->closesWithoutReply());
        EXPECT_EQ(TestConnection::open(port, false), nullptr) << "still listening after stop";
        // A second disable after a stop must be harmless, and the next round re-enables on the
        // same port.
        server->serverEnable(false);
    }
}

TEST_P(ServerTest, ZeroThreadsBindsButNeverAnswers) {
    auto capture = installLogCapture();
    const uint16_t port = WebServerTest::freePort();
    auto server = makeServer(tls(), port, 0);
    server->addEndpoint("^/text$", "GET", std::function<std::string()>([] { return std::string("hi"); }));
    server->serverEnable(true);
    // With zero threads the port is bound, yet the instance reports at info level that it stopped.
    EXPECT_TRUE(capture->waitFor(spdlog::level::info, "Server instance stopped"));
    // The kernel accepts into the backlog, but nothing ever reads or answers.
    auto connection = TestConnection::open(port, false);
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(connection->send(get("/text")));
    // No close within one second and no pending bytes: the request is neither read nor answered.
    EXPECT_FALSE(connection->closesWithoutReply(std::chrono::seconds(1)));
    EXPECT_EQ(connection->pendingBytes(), 0u);
    server->serverEnable(false);
    EXPECT_EQ(TestConnection::open(port, false), nullptr) << "still listening after stop";
}

TEST_P(ServerTest, EnableTwiceKeepsOneServer) {
    const uint16_t port = WebServerTest::freePort();
    auto server = makeServer(tls(), port, 1);
    server->addEndpoint("^/text$", "GET", std::function<std::string()>([] { return std::string("hi"); }));
    server->serverEnable(true);
    // The second enable must leave the first server serving on the port.
    server->serverEnable(true);
    ASSERT_TRUE(WebServerTest::waitUntilListening(port, false));
    auto connection = TestConnection::open(port, tls());
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(connection->send(get("/text")));
    EXPECT_TRUE(connection->readResponse().has_value());
    server.reset(); // the destructor disables
    // Once the server is destroyed, nothing listens on the port any more.
    EXPECT_EQ(TestConnection::open(port, false), nullptr);
}

TEST_P(ServerTest, ConcurrentClientsOnFourThreads) {
    const uint16_t port = WebServerTest::freePort();
    auto server = makeServer(tls(), port, 4);
    std::atomic<int> calls{0};
    // substr(7) drops the 7 characters of "/count/". Calls are counted atomically because four
    // threads run handlers.
    server->addEndpoint("^/count/([0-9]+)$", "GET",
                        std::function<std::string(const std::string&)>([&](const std::string& path) {
                            ++calls;
                            return path.substr(7);
                        }));
    server->serverEnable(true);
    ASSERT_TRUE(WebServerTest::waitUntilListening(port, false));
    constexpr int kClients = 6;
    constexpr int kRequests = 20;
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            auto connection = TestConnection::open(port, tls());
            if (!connection) return;
            for (int r = 0; r < kRequests; ++r) {
                // Ids are unique across clients: client 2, request 7 is "2007".
                const std::string id = std::to_string(c * 1000 + r);
                // A client thread stops at its first failure, so the counts fall short instead of
                // the test hanging.
                if (!connection->send(get("/count/" + id))) return;
                const auto reply = connection->readResponse();
                if (!reply || reply->body != id) return;
                ++answered;
            }
        });
    }
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(answered.load(), kClients * kRequests);
    EXPECT_EQ(calls.load(), kClients * kRequests);
    server->serverEnable(false);
}

// A handler that waits (a device exchange) holds up only its own request: with one I/O thread, another
// request is answered while it waits, and its own reply goes out when it returns.
TEST_P(ServerTest, WaitingHandlerHoldsUpOnlyItsOwnRequest) {
    // A single I/O thread, so "meanwhile" can only come back if the waiting handler does not hold
    // that thread.
    const uint16_t port = WebServerTest::freePort();
    auto server = makeServer(tls(), port, 1);
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false, released = false, returned = false;
    server->addEndpoint("^/wait$", "GET", std::function<std::string()>([&] {
                            std::unique_lock lock(mutex);
                            waiting = true;
                            changed.notify_all();
                            // The wait is capped at 30 seconds; after that the handler answers
                            // "never released", which fails the test instead of hanging it.
                            changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
                            returned = true;
                            return std::string(released ? "waited" : "never released");
                        }));
    server->addEndpoint("^/other$", "GET", std::function<std::string()>([&] {
                            std::lock_guard lock(mutex);
                            // Answers "meanwhile" only while the waiting handler has not yet
                            // returned.
                            return std::string(returned ? "after the waiting one" : "meanwhile");
                        }));
    server->serverEnable(true);
    ASSERT_TRUE(WebServerTest::waitUntilListening(port, false));
    auto slow = TestConnection::open(port, tls());
    ASSERT_NE(slow, nullptr);
    ASSERT_TRUE(slow->send(get("/wait")));
    {
        std::unique_lock lock(mutex);
        // The second connection is opened only once the waiting handler is running, so the order
        // of the two requests is certain.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return waiting; }));
    }
    auto other = TestConnection::open(port, tls());
    ASSERT_NE(other, nullptr);
    ASSERT_TRUE(other->send(get("/other")));
    const auto otherReply = other->readResponse();
    ASSERT_TRUE(otherReply.has_value());
    EXPECT_EQ(otherReply->body, "meanwhile");

    {
        std::lock_guard lock(mutex);
        // released is set under the mutex before notifying, so the handler's predicate cannot miss
        // it.
        released = true;
    }
    changed.notify_all();
    const auto slowReply = slow->readResponse();
    ASSERT_TRUE(slowReply.has_value());
    EXPECT_EQ(slowReply->body, "waited");
    server->serverEnable(false);
}

INSTANTIATE_TEST_SUITE_P(Both, ServerTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Https" : "Http";
                         });

// A binder's routes live exactly as long as the binder.
class SampleBinder : public AbstractBinder {
public:
    // Registers one pattern under two methods, so the listing shows "[ GET, PUT ] ^/one$" while
    // the binder lives.
    explicit SampleBinder(const std::shared_ptr<CorvWebServer>& server) : AbstractBinder(server) {
        registerEndpoint("^/one$", "GET", [](const HttpRequest_t&) { return HttpResponse_t{}; });
        registerEndpoint("^/one$", "PUT", [](const HttpRequest_t&) { return HttpResponse_t{}; });
    }
};

TEST(AbstractBinderTest, RemovesItsRoutesWhenDestroyed) {
    // The server is never enabled; the listing is read without serving anything.
    auto server = createHTTPServer("127.0.0.1", WebServerTest::freePort(), 1);
    {
        SampleBinder binder(server);
        EXPECT_NE(server->getEndpoints("").find("[ GET, PUT ] ^/one$"), std::string::npos);
    }
    // After the binder is gone the pattern remains listed with no methods.
    EXPECT_NE(server->getEndpoints("").find("\"[  ] ^/one$\""), std::string::npos);
    SampleBinder withoutServer(nullptr); // registers nothing, and must not crash
}

// Registers one GET route at a time, so a test can keep the binder after a registration failed.
class StepBinder : public AbstractBinder {
public:
    using AbstractBinder::AbstractBinder;
    void add(const std::string& pattern, const std::string& body) {
        // body is captured by value, so each handler keeps its own copy after add returns.
        registerEndpoint(pattern, "GET", [body](const HttpRequest_t&) {
            HttpResponse_t reply;
            reply.setContent(body);
            return reply;
        });
    }
};

// Its second route is refused, so building it fails and unwinds the first.
class SecondRouteRefusedBinder : public StepBinder {
public:
    SecondRouteRefusedBinder(const std::shared_ptr<CorvWebServer>& server, const std::string& refused)
        : StepBinder(server) {
        add("^/first$", "first");
        add(refused, "never");
    }
};

// Builds the same JSON text that getEndpoints returns, with a comma before every entry but the
// first. For {"a", "b"} the entries come out as "\n        \"a\",\n        \"b\"".
std::string listing(const std::vector<std::string>& routes) {
    std::string text = "{\n    \"message\": \"The endpoint you are looking for does not exist.\",\n"
                       "    \"registered_endpoints\": [";
    for (size_t i = 0; i < routes.size(); ++i)
        text += std::string(i ? "," : "") + "\n        \"" + routes[i] + "\"";
    return text + "\n    ]\n}";
}

// A route refused by the server was never there, so the binder must not try to remove it when it goes
// (the real server throws on that, which ends the process inside the destructor).
TEST(AbstractBinderTest, RefusedRouteLeavesEarlierRouteServingUntilDestroyed) {
    const uint16_t port = WebServerTest::freePort();
    auto server = createHTTPServer("127.0.0.1", port, 1);
    server->addEndpoint("^/other$", "GET", std::function<std::string()>([] { return std::string("other"); }));
    auto binder = std::make_unique<StepBinder>(server);
    binder->add("^/first$", "first");
    // The malformed pattern throws, but the binder object survives and keeps its first route.
    EXPECT_THROW(binder->add("^/bad($", "never"), std::regex_error);

    server->serverEnable(true);
    ASSERT_TRUE(WebServerTest::waitUntilListening(port, false));
    auto connection = TestConnection::open(port, false);
    ASSERT_NE(connection, nullptr);
    for (const std::string path : {"/first", "/other"}) {
        ASSERT_TRUE(connection->send(get(path)));
        const auto reply = connection->readResponse();
        ASSERT_TRUE(reply.has_value()) << path;
        EXPECT_EQ(reply->body, path.substr(1));
    }
    server->serverEnable(false);

    // Destroying the binder removes only "^/first$" GET, which leaves it listed with no methods;
    // the refused pattern never shows up.
    binder.reset();
    EXPECT_EQ(server->getEndpoints(""), listing({"[  ] ^/first$", "[ GET ] ^/other$"}));
}

TEST(AbstractBinderTest, FailedConstructionUnwindsOnlyTheAddedRoute) {
    auto server = createHTTPServer("127.0.0.1", WebServerTest::freePort(), 1);
    // The constructor throws on its second route. In C++ the AbstractBinder base, already
    // constructed, is then destroyed, and that destruction takes the first route away.
    EXPECT_THROW(SecondRouteRefusedBinder(server, "^/bad[$"), std::regex_error);
    EXPECT_EQ(server->getEndpoints(""), listing({"[  ] ^/first$"}));
}

// Refuses one pattern with an error of its own, and records every removal.
class RefusingServer : public CorvWebServer {
public:
    explicit RefusingServer(std::string refused) : refused(std::move(refused)) {}
    void serverEnable(bool) override {}
    void addEndpoint(const std::string& pattern, const std::string& method,
                     std::function<std::string()>) override {
        add(pattern, method);
    }
    void addEndpoint(const std::string& pattern, const std::string& method,
                     std::function<std::string(const std::string&)>) override {
        add(pattern, method);
    }
    void addEndpoint(const std::string& pattern, const std::string& method,
                     std::function<std::string(const std::string&, const std::string&)>) override {
        add(pattern, method);
    }
    void addEndpoint(const std::string& pattern, const std::string& method, EndpointDelegate) override {
        add(pattern, method);
    }
    void removeEndpoint(const std::string& pattern, const std::string& method) override {
        // erase returns 0 for a route that is not present, so a removal of a route that was never
        // added is recorded with " (never added)".
        removed.push_back(pattern + " " + method + (routes.erase({pattern, method}) ? "" : " (never added)"));
    }
    std::string getEndpoints(std::string) override { return {}; }
    void _registerDefaultEndpoints() override {}

    std::set<std::pair<std::string, std::string>> routes;
    std::vector<std::string> removed;

private:
    void add(const std::string& pattern, const std::string& method) {
        // Throws before storing anything, so a refused pattern never enters routes.
        if (pattern == refused) throw std::runtime_error("refused");
        routes.emplace(pattern, method);
    }
    std::string refused;
};

TEST(AbstractBinderTest, AnyRefusalFromTheServerIsNotRecorded) {
    auto server = std::make_shared<RefusingServer>("^/refused$");
    EXPECT_THROW(SecondRouteRefusedBinder(server, "^/refused$"), std::runtime_error);
    // Only the first route is removed; no removal is attempted for the refused one.
    EXPECT_EQ(server->removed, std::vector<std::string>{"^/first$ GET"});
    EXPECT_TRUE(server->routes.empty());
}

struct TlsVersionCase {
    const char* name;
    // minVersion, maxVersion and securityLevel go into the client's TlsOptions.
    int minVersion;
    int maxVersion;
    int securityLevel;
    bool accepted;
};

void PrintTo(const TlsVersionCase& c, std::ostream* os) {
    *os << c.name;
}

class TlsVersionTest : public testing::TestWithParam<TlsVersionCase> {};

TEST_P(TlsVersionTest, OnlyTls12IsServed) {
    const auto& c = GetParam();
    const uint16_t port = WebServerTest::freePort();
    auto server = makeServer(true, port, 1);
    server->serverEnable(true);
    ASSERT_TRUE(WebServerTest::waitUntilListening(port, false));
    WebServerTest::TlsOptions options;
    options.minVersion = c.minVersion;
    options.maxVersion = c.maxVersion;
    options.securityLevel = c.securityLevel;
    auto connection = TestConnection::open(port, true, options);
    if (c.accepted) {
        ASSERT_NE(connection, nullptr) << TestConnection::lastError();
        // The client may offer up to TLS 1.3, but TLS 1.2 must be the version negotiated.
        EXPECT_EQ(SSL_version(connection->ssl()), TLS1_2_VERSION);
    } else {
        EXPECT_EQ(connection, nullptr);
        // Refused by the server (a protocol version alert), not by the client's own settings.
        EXPECT_NE(TestConnection::lastError().find("version"), std::string::npos)
            << TestConnection::lastError();
    }
    server->serverEnable(false);
}

// Only the Tls12 and AnyUpTo13 cases expect a connection; the rest must be refused by the server.
INSTANTIATE_TEST_SUITE_P(Versions, TlsVersionTest,
                         testing::Values(TlsVersionCase{"Tls12", TLS1_2_VERSION, TLS1_2_VERSION, -1, true},
                                         TlsVersionCase{"AnyUpTo13", TLS1_VERSION, TLS1_3_VERSION, 0, true},
                                         TlsVersionCase{"Tls13Only", TLS1_3_VERSION, TLS1_3_VERSION, -1,
                                                        false},
                                         TlsVersionCase{"Tls11", TLS1_1_VERSION, TLS1_1_VERSION, 0, false},
                                         TlsVersionCase{"Tls10", TLS1_VERSION, TLS1_VERSION, 0, false}),
                         [](const testing::TestParamInfo<TlsVersionCase>& info) { return info.param.name; });

TEST(HttpsCreationTest, UnloadableFilesFailCreation) {
    const auto& pair = credentials();
    const std::string missing = (pair.dir / "missing.pem").string();
    // Port 1 is never enabled: creation alone loads the files and throws system_error when they
    // cannot be used.
    EXPECT_THROW(createHTTPSServer("127.0.0.1", 1, 1, pair.certificate.string(), missing), std::system_error);
    EXPECT_THROW(createHTTPSServer("127.0.0.1", 1, 1, missing, pair.key.string()), std::system_error);
    // Files that exist but hold the wrong thing.
    EXPECT_THROW(createHTTPSServer("127.0.0.1", 1, 1, pair.key.string(), pair.key.string()),
                 std::system_error);
    EXPECT_THROW(createHTTPSServer("127.0.0.1", 1, 1, pair.certificate.string(), pair.certificate.string()),
                 std::system_error);
    // The argument order is certificate, then key.
    EXPECT_NO_THROW(createHTTPSServer("127.0.0.1", 1, 1, pair.certificate.string(), pair.key.string()));
}

// A key protected by a pass phrase cannot be loaded: the server never asks anyone for one. Standard input
// holds the right phrase, so a server that fell back to reading it would load the key.
TEST(HttpsCreationTest, EncryptedKeyFailsCreationWithoutAskingForAPassPhrase) {
    const auto& pair = credentials();
    const fs::path encryptedKey = pair.dir / "encrypted.key";
    {
        // The certificate's own key, so that nothing but the pass phrase stands in the way.
        FILE* plain = std::fopen(pair.key.c_str(), "r");
        ASSERT_NE(plain, nullptr);
        // The null callback and argument read the plain key without any pass phrase.
        EVP_PKEY* key = PEM_read_PrivateKey(plain, nullptr, nullptr, nullptr);
        std::fclose(plain);
        ASSERT_NE(key, nullptr);
        FILE* stream = std::fopen(encryptedKey.c_str(), "w");
        ASSERT_NE(stream, nullptr);
        char phrase[] = "secret";
        // With a null callback, OpenSSL uses the last argument as the pass phrase, so the key is
        // written encrypted under "secret".
        EXPECT_EQ(PEM_write_PrivateKey(stream, key, EVP_aes_256_cbc(), nullptr, 0, nullptr, phrase), 1);
        std::fclose(stream);
        EVP_PKEY_free(key);
    }
    int input[2];
    // The pipe holds "secret\n" and its write end is closed, so a reader gets the phrase and then
    // end of file.
    ASSERT_EQ(::pipe(input), 0);
    ASSERT_EQ(::write(input[1], "secret\n", 7), 7);
    ::close(input[1]);
    // Standard input is saved, replaced by the pipe and restored afterwards, so later tests keep
    // the original.
    const int savedStdin = ::dup(STDIN_FILENO);
    ::dup2(input[0], STDIN_FILENO);
    ::close(input[0]);
    EXPECT_THROW(createHTTPSServer("127.0.0.1", 1, 1, pair.certificate.string(), encryptedKey.string()),
                 std::system_error);
    ::dup2(savedStdin, STDIN_FILENO);
    ::close(savedStdin);
}

} // namespace
