// Requests whose end two parties could place differently (a proxy or filter in front, and this server):
// what one takes for the body of this request, another takes for a request of its own. Each such request
// is refused as one that cannot be parsed: the connection closes without a reply, the request runs
// nothing, and nothing sent after it is read, so the request hidden behind it never runs either. Requests
// whose end is plain are still served, with what follows them.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "TestConnection.h"
#include "TestServers.h"
#include "software-common/CorvWebServer/CorvWebServer.h"

using namespace Corvanta::WebServer;
using WebServerTest::TestConnection;

namespace {

// The request that a party reading the framing the other way would see next.
const std::string kHidden = "PUT /hidden HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";

// A request for /outer with these header lines (each ending in CRLF), up to the end of its head.
std::string head(const std::string& fields, const std::string& method = "PUT",
                 const std::string& version = "HTTP/1.1") {
    return method + " /outer " + version + "\r\nHost: x\r\n" + fields + "\r\n";
}

const std::string kChunked = "Transfer-Encoding: chunked\r\n";
constexpr char kNulField[] = "X-Note: a\0b\r\n";

struct FramingCase {
    const char* name;
    std::string request; // followed by kHidden on the wire
};

void PrintTo(const FramingCase& c, std::ostream* os) {
    *os << c.name;
}

const std::vector<FramingCase>& unclearCases() {
    static const std::vector<FramingCase> cases{
        // Transfer codings: only "chunked" alone marks an end this server can find.
        {"TransferCodingGzip", head("Transfer-Encoding: gzip\r\n", "GET")},
        {"TransferCodingIdentity", head("Transfer-Encoding: identity\r\n", "GET")},
        {"ChunkedNotLast", head("Transfer-Encoding: chunked, gzip\r\n", "GET")},
        {"ChunkedTwice", head("Transfer-Encoding: chunked, chunked\r\n", "GET")},
        {"CodingsInTwoFields", head("Transfer-Encoding: gzip\r\n" + kChunked) + "0\r\n\r\n"},
        {"ChunkedInTwoFields", head(kChunked + kChunked) + "0\r\n\r\n"},
        {"EmptyTransferEncoding", head("Transfer-Encoding: \r\n", "GET")},
        {"QuotedChunked", head("Transfer-Encoding: \"chunked\"\r\n") + "0\r\n\r\n"},
        {"TransferEncodingInHttp10",
         head(kChunked + "Connection: keep-alive\r\n", "PUT", "HTTP/1.0") + "0\r\n\r\n"},
        // Both framings at once, in either order and whatever the coding.
        {"GzipWithLength", head("Transfer-Encoding: gzip\r\nContent-Length: 0\r\n")},
        {"ChunkedWithLength", head(kChunked + "Content-Length: 5\r\n") + "0\r\n\r\n"},
        {"LengthWithChunked", head("Content-Length: 5\r\n" + kChunked) + "0\r\n\r\n"},
        // Content-Length: one field, decimal digits only.
        {"LengthTwiceAlike", head("Content-Length: 0\r\nContent-Length: 0\r\n")},
        {"LengthTwiceDiffering", head("Content-Length: 0\r\nContent-Length: 51\r\n")},
        {"LengthListAlike", head("Content-Length: 0, 0\r\n")},
        {"LengthListDiffering", head("Content-Length: 0, 51\r\n")},
        {"LengthWithSign", head("Content-Length: +0\r\n")},
        {"LengthNegative", head("Content-Length: -1\r\n")},
        {"LengthWithInnerBlank", head("Content-Length: 0 0\r\n")},
        {"LengthInHex", head("Content-Length: 0x0\r\n")},
        {"LengthEmpty", head("Content-Length: \r\n")},
        {"LengthBeyond64Bits", head("Content-Length: 18446744073709551616\r\n")},
        // Names that other readers take for a framing field.
        {"TransferEncodingWithUnderscore", head("Transfer_Encoding: chunked\r\nContent-Length: 0\r\n")},
        {"LengthWithUnderscore", head("Content_Length: 51\r\n")},
        {"BlankBeforeColon", head("Transfer-Encoding : chunked\r\nContent-Length: 0\r\n")},
        // Folded lines, which a reader that does not join them reads as other fields, or none.
        {"FoldedTransferEncoding", head("Transfer-Encoding:\r\n chunked\r\n") + "0\r\n\r\n"},
        {"FoldedLength", head("Content-Length:\r\n\t0\r\n")},
        {"FoldedOtherField", head("X-Note: a\r\n b\r\nContent-Length: 0\r\n")},
        {"BlankBeforeFirstField",
         "PUT /outer HTTP/1.1\r\n Transfer-Encoding: chunked\r\nHost: x\r\nContent-Length: 0\r\n\r\n"},
        // Line ends other than CRLF.
        {"BareLfBetweenFields", "PUT /outer HTTP/1.1\r\nHost: x\nContent-Length: 0\r\n\r\n"},
        {"BareLfEndsHead", "PUT /outer HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\n"},
        {"BareCrInValue", head("X-Note: a\rContent-Length: 51\r\nContent-Length: 0\r\n")},
        {"NulInValue", head(std::string(kNulField, sizeof kNulField - 1) + "Content-Length: 0\r\n")},
        // Chunk sizes, chunk lines and trailers.
        {"ChunkSizeBeyond64Bits", head(kChunked) + "10000000000000000\r\n\r\n0\r\n\r\n"},
        {"ChunkSizeThatWouldWrap", head(kChunked) + "10000000000000005\r\nhello\r\n0\r\n\r\n"},
        {"ChunkSizeWithSign", head(kChunked) + "+0\r\n\r\n"},
        {"ChunkSizeInHexNotation", head(kChunked) + "0x0\r\n\r\n"},
        {"ChunkSizeEndsInBareLf", head(kChunked) + "5\nhello\r\n0\r\n\r\n"},
        {"LastChunkEndsInBareLf", head(kChunked) + "0\n\r\n"},
        {"BareLfInQuotedExtension", head(kChunked) + "0;x=\"a\nb\"\r\n\r\n"},
        {"ControlInQuotedExtension", head(kChunked) + "5;x=\"a\x01\"\r\nhello\r\n0\r\n\r\n"},
        {"BareCrInExtension", head(kChunked) + "0;x=a\rb\r\n\r\n"},
        {"ExtensionWithoutName", head(kChunked) + "0;\r\n\r\n"},
        {"ChunkLongerThanItsSize", head(kChunked) + "3\r\nhello\r\n0\r\n\r\n"},
        {"LastChunkWithoutEnd", head(kChunked) + "0\r\n"},
        {"LengthInTrailer", head(kChunked) + "0\r\nContent-Length: 51\r\n\r\n"},
        {"TransferEncodingInTrailer", head(kChunked) + "0\r\nTransfer-Encoding: chunked\r\n\r\n"},
    };
    return cases;
}

// What the server's handlers were asked, in order.
class Calls {
public:
    void add(const std::string& call) {
        std::lock_guard lock(_mutex);
        _calls.push_back(call);
    }
    std::vector<std::string> get() const {
        std::lock_guard lock(_mutex);
        return _calls;
    }

private:
    mutable std::mutex _mutex;
    std::vector<std::string> _calls;
};

class FramingServer {
public:
    FramingServer(bool tls) : port(WebServerTest::freePort()), server(WebServerTest::makeServer(tls, port, 2)) {
        for (const std::string method : {"GET", "PUT"}) {
            server->addEndpoint("^/(outer|hidden)$", method, EndpointDelegate([this](const HttpRequest_t& request) {
                                    const std::string call = request.method + " " + request.path + " " +
                                                             std::string(request.content.begin(),
                                                                         request.content.end());
                                    calls.add(call);
                                    HttpResponse_t reply;
                                    reply.setContent(call);
                                    return reply;
                                }));
        }
        server->serverEnable(true);
    }
    ~FramingServer() { server->serverEnable(false); }

    const uint16_t port;
    const std::shared_ptr<CorvWebServer> server;
    Calls calls;
};

struct FramingParam {
    bool tls;
    const FramingCase* framing;
};

void PrintTo(const FramingParam& param, std::ostream* os) {
    *os << (param.tls ? "HTTPS " : "HTTP ") << param.framing->name;
}

std::vector<FramingParam> both(const std::vector<FramingCase>& cases) {
    std::vector<FramingParam> all;
    for (const bool tls : {false, true}) {
        for (const auto& framing : cases)
            all.push_back({tls, &framing});
    }
    return all;
}

std::string framingParamName(const testing::TestParamInfo<FramingParam>& info) {
    return std::string(info.param.tls ? "Https_" : "Http_") + info.param.framing->name;
}

class UnclearEndTest : public testing::TestWithParam<FramingParam> {};

TEST_P(UnclearEndTest, ClosesWithoutReplyAndRunsNothing) {
    FramingServer server(GetParam().tls);
    ASSERT_TRUE(WebServerTest::waitUntilListening(server.port, false));
    auto connection = TestConnection::open(server.port, GetParam().tls);
    ASSERT_NE(connection, nullptr) << TestConnection::lastError();
    ASSERT_TRUE(connection->send(GetParam().framing->request + kHidden));
    EXPECT_TRUE(connection->closesWithoutReply());
    // The server goes on serving others; nothing of the refused connection ran before or meanwhile.
    auto next = TestConnection::open(server.port, GetParam().tls);
    ASSERT_NE(next, nullptr) << TestConnection::lastError();
    ASSERT_TRUE(next->send("GET /outer HTTP/1.1\r\nHost: x\r\n\r\n"));
    const auto reply = next->readResponse();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(server.calls.get(), std::vector<std::string>{"GET /outer "});
}

INSTANTIATE_TEST_SUITE_P(Table, UnclearEndTest, testing::ValuesIn(both(unclearCases())), framingParamName);

// Many clients at once, as a proxy in front forwards them: those whose requests hide another are closed
// without a reply while the others are served, and no hidden request ever runs.
class UnclearEndUnderLoadTest : public testing::TestWithParam<bool> {};

TEST_P(UnclearEndUnderLoadTest, HiddenRequestsNeverRun) {
    constexpr int kClients = 8;
    constexpr int kRounds = 12;
    FramingServer server(GetParam());
    ASSERT_TRUE(WebServerTest::waitUntilListening(server.port, false));
    const std::vector<FramingCase>& cases = unclearCases();
    std::mutex mutex;
    std::vector<std::string> problems;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&, c] {
            const auto problem = [&](const std::string& text) {
                std::lock_guard lock(mutex);
                problems.push_back(text);
            };
            for (int r = 0; r < kRounds; ++r) {
                auto connection = TestConnection::open(server.port, GetParam());
                if (!connection) return problem("no connection: " + TestConnection::lastError());
                if (c % 2 == 0) {
                    const FramingCase& framing = cases[(c * kRounds + r) % cases.size()];
                    if (!connection->send(framing.request + kHidden)) continue; // closed while sending
                    if (!connection->closesWithoutReply()) problem(std::string("a reply to ") + framing.name);
                } else {
                    const std::string body = std::to_string(c) + "." + std::to_string(r);
                    connection->send("PUT /outer HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
                    const auto reply = connection->readResponse();
                    if (!reply || reply->body != "PUT /outer " + body) problem("no reply for " + body);
                }
            }
        });
    }
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(problems, std::vector<std::string>{});
    const auto calls = server.calls.get();
    EXPECT_EQ(calls.size(), static_cast<size_t>(kClients / 2 * kRounds));
    for (const auto& call : calls)
        EXPECT_EQ(call.rfind("PUT /outer ", 0), 0u) << call;
}

INSTANTIATE_TEST_SUITE_P(Both, UnclearEndUnderLoadTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) { return info.param ? "Https" : "Http"; });

// Framings that are plain, if unusual: the request is served with its body, then the one behind it.
const std::vector<FramingCase>& plainCases() {
    static const std::vector<FramingCase> cases{
        {"ChunkExtensions", head(kChunked) + "5;a=b ; c=\"d e\\\"\"\r\nhello\r\n0;z\r\n\r\n"},
        {"CodingNameInUpperCase", head("Transfer-Encoding: CHUNKED\r\n") + "5\r\nhello\r\n0\r\n\r\n"},
        {"ChunkSizeWithLeadingZeros", head(kChunked) + "00000000000000000005\r\nhello\r\n0000\r\n\r\n"},
        {"Trailer", head(kChunked) + "5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n"},
        {"LengthWithLeadingZeros", head("Content-Length: 005\r\n") + "hello"},
        {"BlanksAroundLength", head("Content-Length: \t 5 \t\r\n") + "hello"},
        {"FieldNamesInAnyCase", head("content-LENGTH: 5\r\n") + "hello"},
        {"Http10WithLength", head("Content-Length: 5\r\nConnection: keep-alive\r\n", "PUT", "HTTP/1.0") + "hello"},
    };
    return cases;
}

class PlainEndTest : public testing::TestWithParam<FramingParam> {};

TEST_P(PlainEndTest, ServesTheRequestAndTheNext) {
    FramingServer server(GetParam().tls);
    ASSERT_TRUE(WebServerTest::waitUntilListening(server.port, false));
    auto connection = TestConnection::open(server.port, GetParam().tls);
    ASSERT_NE(connection, nullptr) << TestConnection::lastError();
    ASSERT_TRUE(connection->send(GetParam().framing->request + kHidden));
    for (const std::string expected : {"PUT /outer hello", "PUT /hidden "}) {
        const auto reply = connection->readResponse();
        ASSERT_TRUE(reply.has_value()) << "no reply for " << expected;
        EXPECT_EQ(reply->body, expected);
    }
    EXPECT_EQ(server.calls.get(), (std::vector<std::string>{"PUT /outer hello", "PUT /hidden "}));
}

INSTANTIATE_TEST_SUITE_P(Table, PlainEndTest, testing::ValuesIn(both(plainCases())), framingParamName);

} // namespace
