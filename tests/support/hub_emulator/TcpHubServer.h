#pragma once
// Serves one HubEmulator on a TCP port of a loopback address (127.0.0.x). One host at a time: a new
// connection replaces the previous one, as a reconnecting host would.

#include "hub_emulator/HubEmulator.h"
#include "hub_emulator/StreamRunner.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace hubemu {

class TcpHubServer {
public:
    // Port 0 lets the system choose; port() tells which.
    explicit TcpHubServer(HubEmulator& emulator, std::string address = "127.0.0.1", uint16_t port = 0);
    ~TcpHubServer();
    TcpHubServer(const TcpHubServer&) = delete;
    TcpHubServer& operator=(const TcpHubServer&) = delete;

    // Binds and starts listening; false (with a reason) when the address is not loopback or the
    // bind fails.
    bool start(std::string* error = nullptr);
    void stop();

    uint16_t port() const { return port_; }
    const std::string& address() const { return address_; }
    // IPv4 address in network byte order, as the link library's TCP stream takes it.
    uint32_t addressNetworkOrder() const;
    size_t connectionsAccepted() const { return accepted_.load(); }

private:
    void run();

    HubEmulator& emulator_;
    std::string address_;
    uint16_t port_;
    int listenFd_ = -1;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> accepted_{0};
    std::unique_ptr<StreamRunner> runner_;
    std::thread thread_;
};

} // namespace hubemu
