/*
 * Listens on a loopback IPv4 TCP port on a thread of its own and hands each accepted connection to
 * a new StreamRunner over the shared emulator, dropping the runner before it. start() opens the
 * listening socket and wake pipe and only then starts the thread. stop() sets the flag, wakes the
 * poll through the pipe, joins, destroys the runner and closes the descriptors. The destructor
 * calls stop(), and stop() marks each closed descriptor -1, so a second call closes nothing twice.
 */
#include "hub_emulator/TcpHubServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hubemu {

TcpHubServer::TcpHubServer(HubEmulator& emulator, std::string address, uint16_t port)
    : emulator_(emulator), address_(std::move(address)), port_(port) {}

TcpHubServer::~TcpHubServer() {
    stop();
}

uint32_t TcpHubServer::addressNetworkOrder() const {
    in_addr a{};
    inet_pton(AF_INET, address_.c_str(), &a);
    return a.s_addr;
}

bool TcpHubServer::start(std::string* error) {
    // Records the reason and closes the listening socket, so a failed start leaves no listening
    // descriptor open.
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        if (listenFd_ >= 0) ::close(listenFd_);
        listenFd_ = -1;
        return false;
    };
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port_);
    if (inet_pton(AF_INET, address_.c_str(), &sa.sin_addr) != 1)
        return fail("not an IPv4 address: " + address_);
    if ((ntohl(sa.sin_addr.s_addr) >> 24) != 127)
        return fail("only loopback addresses (127.0.0.0/8) are served");
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return fail(std::string("socket: ") + std::strerror(errno));
    int one = 1;
    // Lets a fixed port be bound again while connections of an earlier server on it linger in
    // TIME_WAIT.
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
        return fail(std::string("bind: ") + std::strerror(errno));
    if (::listen(listenFd_, 4) != 0) return fail(std::string("listen: ") + std::strerror(errno));
    socklen_t len = sizeof sa;
    // After binding port 0 this reads back the port the kernel chose, so port() reports the real
    // one.
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // The write end is non-blocking, so the wake byte in stop() cannot block.
    if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        return fail(std::string("pipe: ") + std::strerror(errno));
    thread_ = std::thread([this] { run(); });
    return true;
}

void TcpHubServer::stop() {
    stopping_ = true;
    if (wakePipe_[1] >= 0) {
        char c = 1;
        [[maybe_unused]] ssize_t n = ::write(wakePipe_[1], &c, 1);
    }
    // The join comes before the reset, so the run thread no longer touches runner_ when it is
    // destroyed.
    if (thread_.joinable()) thread_.join();
    runner_.reset();
    for (int* fd : {&listenFd_, &wakePipe_[0], &wakePipe_[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void TcpHubServer::run() {
    while (!stopping_) {
        pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        int ready = ::poll(fds, 2, 200);
        // Any poll error other than EINTR ends the thread; a timeout, an interrupted poll or a
        // wake-pipe byte alone goes back to check stopping_.
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0 || !(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        // Disables Nagle's algorithm so the hub's short replies go out at once instead of being
        // held back to coalesce.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ++accepted_;
        // The old runner ends and closes its socket before the new one starts, so two connections
        // never drive the emulator at once.
        runner_.reset(); // one host at a time: the newest connection wins
        runner_ = std::make_unique<StreamRunner>(emulator_, fd, true);
    }
}

} // namespace hubemu
