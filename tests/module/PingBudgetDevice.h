#pragma once
// A minimal device on a loopback TCP port that answers only its first `budget` pings and ignores
// everything else. A TCP link needs no sync, so with a budget of 0 a connect succeeds but the module
// address is never told.

#include <arpa/inet.h>
#include <atomic>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace moduletest {

class PingBudgetDevice {
public:
    PingBudgetDevice(uint8_t address, int budget) : address_(address), budget_(budget) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
            ::listen(listen_, 1) != 0)
            return;
        socklen_t len = sizeof sa;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~PingBudgetDevice() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) ::close(listen_);
    }
    PingBudgetDevice(const PingBudgetDevice&) = delete;
    PingBudgetDevice& operator=(const PingBudgetDevice&) = delete;

    uint16_t port() const { return port_; }
    int pingsSeen() const { return pings_.load(); }

private:
    // Waits up to 20 ms for the descriptor to become readable.
    bool readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 20) > 0;
    }

    void run() {
        int fd = -1;
        while (!stop_ && fd < 0)
            if (readable(listen_)) fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        std::vector<uint8_t> pending;
        while (!stop_ && fd >= 0) {
            if (!readable(fd)) continue;
            uint8_t bytes[256];
            const ssize_t n = ::read(fd, bytes, sizeof bytes);
            if (n <= 0) break;
            pending.insert(pending.end(), bytes, bytes + n);
            // Whole packets: [address][length][data].
            while (pending.size() >= 2 && pending.size() >= size_t(2 + pending[1])) {
                const bool ping = pending[0] == 0xAD && pending[1] == 0;
                pending.erase(pending.begin(), pending.begin() + 2 + pending[1]);
                if (ping && pings_.fetch_add(1) < budget_) {
                    const uint8_t answer[2] = {address_, 0};
                    if (::write(fd, answer, 2) != 2) break;
                }
            }
        }
        if (fd >= 0) ::close(fd);
    }

    uint8_t address_;
    int budget_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> pings_{0};
    std::thread thread_;
};

} // namespace moduletest
