// The real service with an emulated hub, over HTTP and HTTPS, against requests whose end a proxy or filter
// in front could place elsewhere than the service does: a GET for the version whose framing hides, behind
// it, a PUT that switches a port of the hub off. The service answers neither: it closes the connection,
// and the hidden PUT never reaches the hub.

#include "ServiceOverFakedUsb.h"
#include "ServiceRequests.h"

#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace servicetest {
namespace {

// Beside the test files' own helpers of that name (they share one translation unit in batch builds).
using servicetest::at;
using WebServerTest::TestConnection;

constexpr uint32_t kHubSerial = 0x0A170001;
const std::string kEnabledPath = "/api/v1/helixwork/0A170001/port/1/enabled";
// Port 1's "enabled" in the emulator's value table.
constexpr uint8_t kEnabledOption = 5;

const std::string kHiddenPut = requestText("PUT", kEnabledPath, R"({"value": 0})");

// A version request with these header lines (each ending in CRLF), up to the end of its head.
std::string versionHead(const std::string& fields, const std::string& version = "HTTP/1.1") {
    return "GET /api/v1/version " + version + "\r\nHost: 127.0.0.1\r\n" + fields + "\r\n";
}

struct SmugglingCase {
    const char* name;
    std::string request; // followed by kHiddenPut
};

const std::vector<SmugglingCase>& smugglingCases() {
    static const std::vector<SmugglingCase> cases{
        {"TransferCodingGzip", versionHead("Transfer-Encoding: gzip\r\n")},
        {"TransferCodingIdentity", versionHead("Transfer-Encoding: identity\r\n")},
        {"ChunkedNotLast", versionHead("Transfer-Encoding: chunked, gzip\r\n")},
        {"ChunkedTwice", versionHead("Transfer-Encoding: chunked, chunked\r\n")},
        {"GzipWithLength", versionHead("Transfer-Encoding: gzip\r\nContent-Length: 0\r\n")},
        {"TransferEncodingInHttp10",
         versionHead("Transfer-Encoding: chunked\r\nConnection: keep-alive\r\n", "HTTP/1.0") + "0\r\n\r\n"},
        {"FoldedTransferEncoding", versionHead("Transfer-Encoding:\r\n chunked\r\n") + "0\r\n\r\n"},
        {"LengthTwiceAlike", versionHead("Content-Length: 0\r\nContent-Length: 0\r\n")},
        {"LengthListAlike", versionHead("Content-Length: 0, 0\r\n")},
        {"BareLfInQuotedChunkExtension", versionHead("Transfer-Encoding: chunked\r\n") + "0;x=\"a\nb\"\r\n\r\n"},
    };
    return cases;
}

class ServiceRequestFraming : public ServiceOverFakedUsb {
protected:
    void SetUp() override {
        makeBus();
        if (HasFatalFailure() || IsSkipped()) return;
        hub = plug(hubemu::HubProfile::goldfinch(kHubSerial), 2).emu.get();
        startService(true);
        if (HasFatalFailure()) return;
        const auto enabled = readWhenAttached(port, kEnabledPath);
        ASSERT_TRUE(enabled && at(enabled->body, "/response/value") != nullptr) << service->output();
        ASSERT_EQ(at(enabled->body, "/response/value")->GetUint(), 1u);
    }

    uint32_t portEnabled() { return hub->value(hubemu::kClassPort, kEnabledOption, 1)->number; }

    hubemu::HubEmulator* hub = nullptr;
};

TEST_F(ServiceRequestFraming, HiddenRequestNeverRunsAndGetsNoReply) {
    for (const bool tls : {false, true}) {
        for (const auto& c : smugglingCases()) {
            SCOPED_TRACE(std::string(tls ? "HTTPS " : "HTTP ") + c.name);
            auto connection = TestConnection::open(tls ? httpsPort : port, tls);
            ASSERT_NE(connection, nullptr) << TestConnection::lastError();
            ASSERT_TRUE(connection->send(c.request + kHiddenPut));
            if (!connection->closesWithoutReply()) {
                ADD_FAILURE() << "the service replied";
                // The reply to the version request, then to the hidden PUT, which has run by then.
                for (int i = 0; i < 2 && connection->readResponse(); ++i) {
                }
            }
            if (portEnabled() != 1u) {
                ADD_FAILURE() << "the hidden PUT switched the port off";
                hub->setValue({hubemu::kClassPort, kEnabledOption, 1}, hubemu::Value::u8(1));
            }
        }
    }
    // Asked plainly, the same PUT does switch the port off: the hidden one would have.
    const auto enabled = jsonRequest(port, "GET", kEnabledPath);
    ASSERT_TRUE(enabled && at(enabled->body, "/response/value") != nullptr);
    EXPECT_EQ(at(enabled->body, "/response/value")->GetUint(), 1u);
    auto connection = TestConnection::open(port, false);
    ASSERT_NE(connection, nullptr);
    ASSERT_TRUE(connection->send(kHiddenPut));
    const auto put = replyOn(*connection);
    ASSERT_TRUE(put.has_value());
    EXPECT_EQ(at(put->body, "/response/errorCode"), nullptr) << put->text;
    EXPECT_EQ(portEnabled(), 0u);
}

} // namespace
} // namespace servicetest
