#include "stream/oStreamSocket.h"

#include "support/oTime.h"

#include <arpa/inet.h>
#include <cerrno>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <new>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr uint16_t kSocketCheck = 0xDEAD;
constexpr uint32_t kConnected = 1u << 0;
constexpr int kWriteTries = 10;
constexpr uint32_t kWriteRetryPauseMs = 60;
constexpr uint32_t kClosePauseMs = 10;

struct SocketStream {
    uint16_t port; // host order
    sockaddr_in address;
    int fd;
    uint32_t flags;
    uint16_t check;
    // The reader and the writer may both meet a reset connection and reconnect; the socket is swapped
    // under this lock. Socket calls never wait, so it is held only briefly (a reconnect at most
    // oSOCKET_CONNECT_TIMEOUT_MS).
    std::mutex lock;
    // Bytes taken from the socket in one call and handed out one by one: one system call per arrival
    // instead of two per byte. Only the reader uses them; a new connection starts empty.
    uint8_t received[512];
    uint32_t receivedCount;
    uint32_t receivedPosition;
};

bool isConnected(const SocketStream& s) {
    return (s.flags & kConnected) != 0;
}

bool connectionLost(int error) {
    return error == ECONNRESET || error == ENOTCONN || error == ETIMEDOUT;
}

void closeSocket(SocketStream& s) {
    s.flags &= ~kConnected;
    s.receivedCount = 0;
    s.receivedPosition = 0;
    if (s.fd >= 0) {
        close(s.fd);
        s.fd = -1;
        oTime_MSSleep(kClosePauseMs);
    }
}

// Waits for a non-blocking connect to finish, at most oSOCKET_CONNECT_TIMEOUT_MS; returns its errno.
int finishConnect(int fd) {
    const uint64_t deadline = oTime_GetMSTicks() + oSOCKET_CONNECT_TIMEOUT_MS;
    for (;;) {
        const uint64_t now = oTime_GetMSTicks();
        if (now >= deadline) return ETIMEDOUT;
        pollfd p{fd, POLLOUT, 0};
        const int ready = poll(&p, 1, static_cast<int>(deadline - now));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return errno;
        if (ready == 0) return ETIMEDOUT;
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
        return error;
    }
}

// Closes any old connection and connects again.
oErr reset(SocketStream& s) {
    closeSocket(s);
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) return oErrIO;
    // Non-blocking from the start, so that the connect is bounded in time and reads never wait.
    int on = 1;
    if (ioctl(s.fd, FIONBIO, &on) != 0) {
        closeSocket(s);
        return oErrIO;
    }
    int error = 0;
    if (connect(s.fd, reinterpret_cast<const sockaddr*>(&s.address), sizeof s.address) != 0) {
        error = errno == EINPROGRESS ? finishConnect(s.fd) : errno;
    }
    if (error != 0) {
        closeSocket(s);
        const bool refused =
            error == EAGAIN || error == ECONNRESET || error == ETIMEDOUT || error == ECONNREFUSED;
        return refused ? oErrConnection : oErrIO;
    }
    s.flags |= kConnected;
    const timeval noTimeout{0, 0};
    const linger abortOnClose{1, 0};
    if (setsockopt(s.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
        setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &noTimeout, sizeof noTimeout) != 0 ||
        setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &abortOnClose, sizeof abortOnClose) != 0) {
        closeSocket(s);
        return oErrIO;
    }
    return oErrNone;
}

enum class Receive { Bytes, Empty, Closed, Lost, Failed };

// Takes what the socket has, up to the buffer's size, without waiting.
Receive receive(SocketStream& s) {
    const ssize_t n = recv(s.fd, s.received, sizeof s.received, MSG_DONTWAIT);
    if (n > 0) {
        s.receivedCount = static_cast<uint32_t>(n);
        s.receivedPosition = 0;
        return Receive::Bytes;
    }
    if (n == 0) return Receive::Closed;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Receive::Empty;
    return connectionLost(errno) ? Receive::Lost : Receive::Failed;
}

oErr socketGet(uint8_t* byte, void* reference) {
    auto& s = *static_cast<SocketStream*>(reference);
    std::lock_guard guard(s.lock);
    if (s.receivedPosition < s.receivedCount) {
        *byte = s.received[s.receivedPosition++];
        return oErrNone;
    }
    if (!isConnected(s)) return oErrConnection;
    Receive state = receive(s);
    if (state == Receive::Lost) {
        // The connection was reset: connect again and look once more on the new connection.
        if (reset(s) != oErrNone) return oErrConnection;
        state = receive(s);
    }
    switch (state) {
    case Receive::Bytes:
        *byte = s.received[s.receivedPosition++];
        return oErrNone;
    case Receive::Empty:
        return oErrNotReady;
    case Receive::Closed:
        // The peer closed its end: no byte will ever come on this connection.
        closeSocket(s);
        return oErrConnection;
    case Receive::Lost:
    case Receive::Failed:
        break;
    }
    return oErrConnection;
}

// Reads never wait, so the link's reader sleeps here until the socket has something for it.
oErr socketWait(void* reference, int wakeFd, uint32_t timeoutMs) {
    auto& s = *static_cast<SocketStream*>(reference);
    int fd;
    {
        std::lock_guard guard(s.lock);
        // Bytes already taken are there at once; without a connection the get reports the loss.
        if (s.receivedPosition < s.receivedCount || !isConnected(s)) return oErrNone;
        fd = s.fd;
    }
    // Polled without the lock, so the writer can reconnect meanwhile; a descriptor closed under the
    // poll reports at once and the next get sees the new connection.
    return oStream_PollDescriptor(fd, wakeFd, timeoutMs);
}

oErr socketWrite(const uint8_t* data, uint32_t length, void* reference, oStream*) {
    auto& s = *static_cast<SocketStream*>(reference);
    uint32_t sent = 0;
    int tries = 0;
    for (;;) {
        {
            std::lock_guard guard(s.lock);
            if (!isConnected(s)) return oErrConnection;
            const ssize_t n = send(s.fd, data + sent, length - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
                    const oErr reconnected = reset(s);
                    if (reconnected != oErrNone) return reconnected;
                    tries++;
                } else if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                    tries++;
                } else {
                    return oErrIO;
                }
            } else {
                sent += static_cast<uint32_t>(n);
                if (sent < length) tries = 1;
            }
        }
        if (sent >= length || tries >= kWriteTries) break;
        oTime_MSSleep(kWriteRetryPauseMs);
    }
    // Ten tries without getting everything out: the peer does not take our data.
    return sent == length ? oErrNone : oErrWrite;
}

oErr socketPut(uint8_t byte, void* reference) {
    return socketWrite(&byte, 1, reference, nullptr);
}

oErr socketDelete(void* reference) {
    auto* s = static_cast<SocketStream*>(reference);
    if (s == nullptr || s->check != kSocketCheck) return oErrParam;
    closeSocket(*s);
    s->check = 0;
    delete s;
    return oErrNone;
}

} // namespace

oErr oStream_CreateSocket(uint32_t address, uint16_t port, oStream** stream) {
    if (stream == nullptr) return oErrResource;
    *stream = nullptr;
    auto* s = new (std::nothrow) SocketStream{};
    if (s == nullptr) return oErrResource;
    s->port = port;
    s->address.sin_family = AF_INET;
    s->address.sin_port = htons(port);
    s->address.sin_addr.s_addr = address;
    s->fd = -1;
    s->check = kSocketCheck;
    if (reset(*s) != oErrNone) {
        socketDelete(s);
        return oErrResource;
    }
    *stream = oStream_Create(socketGet, socketPut, socketWrite, socketDelete, s);
    if (*stream == nullptr) {
        socketDelete(s);
        return oErrResource;
    }
    (*stream)->wait = socketWait;
    return oErrNone;
}
