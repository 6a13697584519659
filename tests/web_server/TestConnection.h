#pragma once
// A raw client connection to 127.0.0.1 (plain or TLS) for the web server tests: sends bytes as given and
// reads replies byte for byte. Every read gives up after 5 s.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/ssl.h>

namespace WebServerTest {

struct RawResponse {
    std::string raw; // status line, headers and body as received
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    size_t count(std::string_view name) const;
    std::string header(std::string_view name) const; // first value, "" when absent
};

struct TlsOptions {
    int minVersion = TLS1_2_VERSION;
    int maxVersion = TLS1_3_VERSION;
    int securityLevel = -1;         // -1: the library's default
    std::string trustedCertificate; // when set, the server certificate must verify against it for "localhost"
};

class TestConnection {
public:
    // Connects (and for TLS completes the handshake); null on failure, with the reason in lastError().
    static std::unique_ptr<TestConnection> open(uint16_t port, bool tls, const TlsOptions& options = {});
    // A plain TCP socket made now and connected later: for a test that must hold its descriptor before
    // the process runs out of them. Null when no socket can be made.
    static std::unique_ptr<TestConnection> unconnected();
    bool connect(uint16_t port);
    static const std::string& lastError();
    ~TestConnection();

    bool send(std::string_view bytes);
    // One reply, its body delimited by Content-Length; nullopt when the connection ends or stalls first.
    std::optional<RawResponse> readResponse();
    // True when the server closes the connection within wait without sending a byte more. The default is
    // well below the server's 5 s request time-out, so it tells a deliberate close from an idle one.
    bool closesWithoutReply(std::chrono::seconds wait = std::chrono::seconds(3));
    // Bytes received but not yet taken by readResponse.
    size_t pendingBytes() const { return _pending.size(); }
    // True when bytes, or the end of the connection, have arrived that no read has taken yet; never waits.
    bool hasUnread() const;
    // Over TLS, after the end was read: true when it came with the server's close_notify, false for a
    // connection that was just cut (as a client that takes a missing close_notify for an attack sees it).
    bool endedWithCloseNotify() const;
    // The port of this end of the connection; 0 when unknown.
    uint16_t localPort() const;
    SSL* ssl() const { return _ssl; }
    // The socket, for bytes sent below TLS.
    int fd() const { return _fd; }

private:
    TestConnection() = default;
    // Appends what arrives to _pending; false on close, error or time-out.
    bool receiveMore();
    // Reads one byte: true when the connection ends instead.
    bool readsEnd();

    int _fd = -1;
    SSL_CTX* _context = nullptr;
    SSL* _ssl = nullptr;
    std::string _pending;
};

// Waits (up to 5 s) until a connection to port succeeds, so a test knows its server listens.
bool waitUntilListening(uint16_t port, bool tls);

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t freePort();

} // namespace WebServerTest
