/*
 * Implements the raw test client. Each TestConnection owns a socket and, over TLS, its context and
 * session; open builds it through unconnected and connect, then runs the handshake. Reads go
 * through receiveMore into _pending, which readResponse parses and trims and which readsEnd and
 * closesWithoutReply extend or check. Failures leave their text in a thread-local string that
 * lastError returns. waitUntilListening and freePort are the helpers tests use to start a server.
 */
#include "TestConnection.h"

#include "free_port/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <strings.h>
#include <thread>

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace WebServerTest {

namespace {

// thread_local, so each thread sees only its own last failure.
thread_local std::string lastErrorText;

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::string opensslErrors() {
    std::string text;
    // Drains the thread's whole OpenSSL error queue, joining entries with "; ".
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text;
}

} // namespace

size_t RawResponse::count(std::string_view name) const {
    size_t n = 0;
    for (const auto& [key, value] : headers)
        n += key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0;
    return n;
}

// Same matching as count, but stops at the first match.
std::string RawResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    }
    return {};
}

const std::string& TestConnection::lastError() {
    return lastErrorText;
}

std::unique_ptr<TestConnection> TestConnection::unconnected() {
    std::unique_ptr<TestConnection> connection(new TestConnection);
    connection->_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connection->_fd < 0) {
        lastErrorText = std::strerror(errno);
        return nullptr;
    }
    // The 5 s send and receive time-outs make a blocking call give up instead of hanging a test;
    // TCP_NODELAY sends small requests at once.
    const timeval timeout{5, 0};
    ::setsockopt(connection->_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(connection->_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const int one = 1;
    ::setsockopt(connection->_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return connection;
}

bool TestConnection::connect(uint16_t port) {
    const auto address = loopback(port);
    if (::connect(_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        lastErrorText = std::strerror(errno);
        return false;
    }
    return true;
}

std::unique_ptr<TestConnection> TestConnection::open(uint16_t port, bool tls, const TlsOptions& options) {
    auto connection = unconnected();
    // On a failed connect the unique_ptr closes the socket as null is returned.
    if (!connection || !connection->connect(port)) return nullptr;
    if (!tls) return connection;

    // OpenSSL writes to the socket without MSG_NOSIGNAL: a server that closes the connection (one that
    // refuses it, say) must end this handshake with an error, not end the test program with SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    ERR_clear_error();
    connection->_context = SSL_CTX_new(TLS_client_method());
    SSL_CTX* context = connection->_context;
    if (options.securityLevel >= 0) SSL_CTX_set_security_level(context, options.securityLevel);
    SSL_CTX_set_min_proto_version(context, options.minVersion);
    SSL_CTX_set_max_proto_version(context, options.maxVersion);
    // Only with a trusted certificate does the client set SSL_VERIFY_PEER and, below, check the
    // host name; SNI is always "localhost".
    if (!options.trustedCertificate.empty()) {
        SSL_CTX_load_verify_locations(context, options.trustedCertificate.c_str(), nullptr);
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
    }
    connection->_ssl = SSL_new(context);
    SSL_set_fd(connection->_ssl, connection->_fd);
    SSL_set_tlsext_host_name(connection->_ssl, "localhost");
    if (!options.trustedCertificate.empty()) SSL_set1_host(connection->_ssl, "localhost");
    // On failure the error text is kept, and the destructor frees the session, context and socket.
    if (SSL_connect(connection->_ssl) != 1) {
        lastErrorText = opensslErrors();
        return nullptr;
    }
    return connection;
}

TestConnection::~TestConnection() {
    if (_ssl != nullptr) SSL_free(_ssl);
    if (_context != nullptr) SSL_CTX_free(_context);
    if (_fd >= 0) ::close(_fd);
}

bool TestConnection::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // A send time-out or a closed peer gives n <= 0 and false; EINTR is retried only on a
        // plain socket.
        const long n = _ssl != nullptr ? SSL_write(_ssl, bytes.data(), static_cast<int>(bytes.size()))
                                       : ::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && _ssl == nullptr && errno == EINTR) continue; // a signal, e.g. a fuzzer's alarm
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool TestConnection::receiveMore() {
    char buffer[16384];
    long n;
    do {
        n = _ssl != nullptr ? SSL_read(_ssl, buffer, sizeof buffer) : ::recv(_fd, buffer, sizeof buffer, 0);
    } while (n < 0 && _ssl == nullptr && errno == EINTR); // a signal, e.g. a fuzzer's alarm
    // Close, error and the 5 s time-out all return false.
    if (n <= 0) return false;
    _pending.append(buffer, static_cast<size_t>(n));
    return true;
}

std::optional<RawResponse> TestConnection::readResponse() {
    size_t headEnd;
    // Reads until a whole head is present, keeping any bytes past it in _pending.
    while ((headEnd = _pending.find("\r\n\r\n")) == std::string::npos) {
        if (!receiveMore()) return std::nullopt;
    }
    RawResponse response;
    const std::string head = _pending.substr(0, headEnd + 2);
    size_t lineEnd = head.find("\r\n");
    const std::string statusLine = head.substr(0, lineEnd);
    // A status line shorter than 12 characters fails, leaving _pending as it was.
    if (statusLine.size() < 12) return std::nullopt;
    response.status = std::stoi(statusLine.substr(9, 3));
    size_t contentLength = 0;
    for (size_t start = lineEnd + 2; start < head.size(); start = lineEnd + 2) {
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd - start);
        const size_t colon = line.find(':');
        std::string value = line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.erase(0, 1);
        response.headers.emplace_back(line.substr(0, colon), value);
    }
    const std::string length = response.header("Content-Length");
    if (!length.empty()) contentLength = std::stoul(length);
    // A head ending at offset 38 with Content-Length 2 needs 44 buffered bytes.
    while (_pending.size() < headEnd + 4 + contentLength) {
        if (!receiveMore()) return std::nullopt;
    }
    response.raw = _pending.substr(0, headEnd + 4 + contentLength);
    response.body = response.raw.substr(headEnd + 4);
    // Only this reply is removed, so a pipelined reply behind it stays for the next call.
    _pending.erase(0, response.raw.size());
    return response;
}

bool TestConnection::hasUnread() const {
    // SSL_pending counts decrypted bytes held inside OpenSSL, which poll on the socket cannot see;
    // a zero time-out never waits, and POLLIN also reports an end.
    if (!_pending.empty() || (_ssl != nullptr && SSL_pending(_ssl) > 0)) return true;
    pollfd ready{_fd, POLLIN, 0};
    return ::poll(&ready, 1, 0) > 0;
}

bool TestConnection::endedWithCloseNotify() const {
    // The flag is set only once the session has read the server's close_notify.
    return _ssl != nullptr && (SSL_get_shutdown(_ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
}

uint16_t TestConnection::localPort() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

bool TestConnection::closesWithoutReply(std::chrono::seconds wait) {
    // A byte already buffered means the server sent more, so the answer is false at once.
    if (!_pending.empty()) return false;
    // The receive time-out is set to wait for one read, then put back to 5 s.
    const timeval shortTimeout{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &shortTimeout, sizeof shortTimeout);
    const bool closed = readsEnd();
    const timeval timeout{5, 0};
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return closed;
}

bool TestConnection::readsEnd() {
    char byte;
    if (_ssl != nullptr) {
        const int n = SSL_read(_ssl, &byte, 1);
        if (n > 0) {
            // A byte that does arrive is kept for readResponse, and the read counts as no end.
            _pending.push_back(byte);
            return false;
        }
        const int error = SSL_get_error(_ssl, n);
        ERR_clear_error();
        // A closed connection reads as a clean end or an end without close_notify; a time-out wants more.
        return error != SSL_ERROR_WANT_READ;
    }
    const long n = ::recv(_fd, &byte, 1, 0);
    if (n > 0) _pending.push_back(byte);
    // 0 is an orderly close; an error other than the time-out (a reset, say) also counts as an
    // end.
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool waitUntilListening(uint16_t port, bool tls) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        // The probe connection closes as soon as its unique_ptr is dropped; failures are retried
        // every 20 ms.
        if (TestConnection::open(port, tls)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

uint16_t freePort() { return testports::freePort(); }

} // namespace WebServerTest
