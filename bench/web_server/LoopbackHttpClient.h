/*
 * Callers take a port from freePort for a server, open one connection with connectTo, then call
 * exchange on it for each request; a reply's end is found from its Content-Length alone.
 */
#pragma once
// A plain loopback HTTP/1.1 client for the benchmarks: a free port, a keep-alive connection and one
// request with its whole reply.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace benchhttp {

inline uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero, so bind lets the kernel choose a free loopback port, which getsockname
    // reads back before the socket is closed.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

inline int connectTo(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends one request and reads its whole reply; false when the connection fails.
inline bool exchange(int fd, const std::string& request, std::string& buffer) {
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return false;
    buffer.clear();
    char chunk[4096];
    // npos until the header's blank line arrives.
    size_t expected = std::string::npos;
    while (expected == std::string::npos || buffer.size() < expected) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        // A closed connection or an error before the whole reply gives false.
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
        const size_t headEnd = buffer.find("\r\n\r\n");
        if (expected == std::string::npos && headEnd != std::string::npos) {
            const size_t length = buffer.find("Content-Length: ");
            if (length == std::string::npos || length > headEnd) return false;
            // Header ending at offset 100 with "Content-Length: 44" gives 100 + 4 + 44 = 148 bytes
            // expected.
            expected = headEnd + 4 + std::stoul(buffer.substr(length + 16));
        }
    }
    return true;
}

} // namespace benchhttp
