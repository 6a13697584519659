#include "free_port/FreePort.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <random>

namespace testports {
namespace {

// The lowest ephemeral port, as the kernel is set up; its usual default otherwise.
uint16_t lowestEphemeralPort() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    unsigned low = 0, high = 0;
    if (range >> low >> high && low > 1024 && low <= 65535) return static_cast<uint16_t>(low);
    return 32768;
}

bool bindable(uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // Without SO_REUSEADDR: a port that still has connections in TIME_WAIT is passed over too.
    const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

} // namespace

uint16_t freePort() {
    const uint16_t high = lowestEphemeralPort();
    const uint16_t low = high > 12000 ? 10000 : 1025;
    static thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<unsigned> pick(low, high - 1u);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const auto port = static_cast<uint16_t>(pick(random));
        if (bindable(port)) return port;
    }
    return 0;
}

} // namespace testports
