/*
 * Runs one pipelined client connection against the loopback server and splits the reply bytes it
 * gathers into single responses. pipeline makes the socket, connects, finishes any TLS handshake
 * while the socket still blocks, then switches to non-blocking mode and works in two phases: the
 * send lambda until every request byte is taken, then the receive lambda until the connection ends
 * or the deadline passes. Both lambdas share the one PipelineResult, adding to sent, received and
 * end. Client owns the descriptor and TLS objects, so each early return releases them.
 * splitResponses works on the received bytes afterwards, apart from any connection.
 */
#include "PipelinedClient.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <strings.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace WebServerTest {

namespace {

// One connection's socket and TLS state, released with it.
struct Client {
    int fd = -1;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    // Frees the TLS session and context before closing the socket they use.
    ~Client() {
        if (ssl != nullptr) SSL_free(ssl);
        if (context != nullptr) SSL_CTX_free(context);
        if (fd >= 0) ::close(fd);
    }
};

// progress: bytes moved, so the lambda can be called again at once; wait: the socket would block,
// so the caller polls; end: the connection can go no further.
enum class Step { progress, wait, end };

} // namespace

PipelineResult pipeline(uint16_t port, bool tls, std::string_view requests, int receiveBuffer,
                        const std::function<void(uint16_t localPort)>& allSent, std::chrono::seconds limit) {
    PipelineResult result;
    ::signal(SIGPIPE, SIG_IGN);
    Client client;
    client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client.fd < 0) {
        result.end = std::string("socket: ") + std::strerror(errno);
        return result;
    }
    ::setsockopt(client.fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(client.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        result.end = std::string("connect: ") + std::strerror(errno);
        return result;
    }
    // The handshake runs before O_NONBLOCK is set, so SSL_connect completes or fails in one call.
    if (tls) {
        client.context = SSL_CTX_new(TLS_client_method());
        client.ssl = SSL_new(client.context);
        SSL_set_fd(client.ssl, client.fd);
        // Partial writes let SSL_write report part of a chunk as taken, which sent then counts; a
        // retry passes a pointer from a fresh substr.
        SSL_set_mode(client.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        if (SSL_connect(client.ssl) != 1) {
            ERR_clear_error();
            result.end = "handshake failed";
            return result;
        }
    }
    ::fcntl(client.fd, F_SETFL, ::fcntl(client.fd, F_GETFL) | O_NONBLOCK);

    // Sends some of what is left; wait when the socket takes nothing now.
    const auto send = [&]() -> Step {
        // At most 16 KiB per call: with 40000 bytes left, this call offers 16384 of them.
        const std::string_view rest = requests.substr(result.sent);
        const size_t chunk = std::min<size_t>(rest.size(), 16 * 1024);
        if (client.ssl != nullptr) {
            ERR_clear_error();
            const int n = SSL_write(client.ssl, rest.data(), static_cast<int>(chunk));
            if (n > 0) {
                result.sent += static_cast<size_t>(n);
                return Step::progress;
            }
            // The queue was cleared before SSL_write, so SSL_get_error judges this call alone.
            const int error = SSL_get_error(client.ssl, n);
            ERR_clear_error();
            // TLS may need to read in order to write, so both wants mean wait; the caller then
            // polls POLLOUT for up to 100 ms and tries again.
            if (error == SSL_ERROR_WANT_WRITE || error == SSL_ERROR_WANT_READ) return Step::wait;
            return Step::end;
        }
        const long n = ::send(client.fd, rest.data(), chunk, MSG_NOSIGNAL);
        if (n > 0) {
            result.sent += static_cast<size_t>(n);
            return Step::progress;
        }
        // A return of 0, or any other error, ends the send phase.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Step::wait;
        return Step::end;
    };
    // Reads what has come; at the end of the connection says how it ended.
    const auto receive = [&]() -> Step {
        char buffer[16384];
        if (client.ssl != nullptr) {
            ERR_clear_error();
            const int n = SSL_read(client.ssl, buffer, sizeof buffer);
            if (n > 0) {
                result.received.append(buffer, static_cast<size_t>(n));
                return Step::progress;
            }
            // errno is saved at once, since ERR_clear_error may change it.
            const int error = SSL_get_error(client.ssl, n);
            const int savedErrno = errno;
            ERR_clear_error();
            if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) return Step::wait;
            // ZERO_RETURN means the server sent close_notify; a reset shows as SSL_ERROR_SYSCALL
            // with ECONNRESET; any other end, such as a bare TCP close, counts as a cut.
            if (error == SSL_ERROR_ZERO_RETURN)
                result.end = "close_notify";
            else if (error == SSL_ERROR_SYSCALL && savedErrno == ECONNRESET)
                result.end = "reset";
            else
                result.end = "end without close_notify";
            return Step::end;
        }
        const long n = ::recv(client.fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            result.received.append(buffer, static_cast<size_t>(n));
            return Step::progress;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return Step::wait;
        // 0 is the server's orderly close; ECONNRESET is a reset; any other error keeps its
        // strerror text.
        result.end = n == 0 ? "end" : errno == ECONNRESET ? "reset" : std::strerror(errno);
        return Step::end;
    };

    // One deadline covers both phases, so a slow send phase leaves less time for reading.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // Everything is sent first; the server must take it while its replies wait in the buffers.
    while (result.sent < requests.size() && std::chrono::steady_clock::now() < deadline) {
        const Step step = send();
        // Leaving here still goes on to read, so replies already on their way are collected.
        if (step == Step::end) break; // the server has stopped reading
        if (step == Step::wait) {
            pollfd ready{client.fd, POLLOUT, 0};
            ::poll(&ready, 1, 100);
        }
    }
    // getsockname fails only leaving local zeroed, so allSent would then get port 0.
    sockaddr_in local{};
    socklen_t length = sizeof local;
    ::getsockname(client.fd, reinterpret_cast<sockaddr*>(&local), &length);
    if (allSent) allSent(ntohs(local.sin_port));
    while (std::chrono::steady_clock::now() < deadline) {
        Step step;
        // Drains everything available before polling again; an end returns at once with result.end
        // set by receive.
        while ((step = receive()) == Step::progress) {
        }
        if (step == Step::end) return result;
        pollfd ready{client.fd, POLLIN, 0};
        ::poll(&ready, 1, 100);
    }
    result.end = "time-out";
    return result;
}

// Each pass needs a full head and at least the 12 bytes of a status line such as "HTTP/1.1 200",
// whose characters 9 to 11 give the status.
std::vector<RawResponse> splitResponses(std::string_view bytes) {
    std::vector<RawResponse> responses;
    while (true) {
        const size_t headEnd = bytes.find("\r\n\r\n");
        if (headEnd == std::string_view::npos || bytes.size() < 12) return responses;
        RawResponse response;
        // The head keeps the last header's CRLF, so every header line finds its terminator.
        const std::string_view head = bytes.substr(0, headEnd + 2);
        size_t lineEnd = head.find("\r\n");
        response.status = std::atoi(std::string(head.substr(9, 3)).c_str());
        for (size_t start = lineEnd + 2; start < head.size(); start = lineEnd + 2) {
            lineEnd = head.find("\r\n", start);
            const std::string_view line = head.substr(start, lineEnd - start);
            const size_t colon = line.find(':');
            // A line without a colon yields the whole line both as name and as value.
            std::string_view value = line.substr(colon + 1);
            if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
            response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        const std::string length = response.header("Content-Length");
        // A head ending at offset 38 with Content-Length 2 spans 38 + 4 + 2 = 44 bytes; without
        // the header the body is taken as empty.
        const size_t size = headEnd + 4 + (length.empty() ? 0 : std::stoul(length));
        // A response cut short is dropped, and so is anything after it.
        if (bytes.size() < size) return responses;
        response.raw = std::string(bytes.substr(0, size));
        response.body = response.raw.substr(headEnd + 4);
        responses.push_back(std::move(response));
        bytes.remove_prefix(size);
    }
}

} // namespace WebServerTest
