#pragma once
// Serves one HubEmulator over a connected file descriptor (one end of a socketpair, a pipe pair, a
// TCP socket) on a thread of its own until stopped, until the peer closes, or until a disconnect
// fault drops the connection.

#include "hub_emulator/HubEmulator.h"

#include <atomic>
#include <thread>

namespace hubemu {

class StreamRunner {
public:
    // Reads host bytes from readFd and writes the hub's bytes to writeFd (the same descriptor for
    // sockets). With ownsFds the descriptors are closed when the runner ends.
    StreamRunner(HubEmulator& emulator, int readFd, int writeFd, bool ownsFds = true);
    StreamRunner(HubEmulator& emulator, int fd, bool ownsFd = true)
        : StreamRunner(emulator, fd, fd, ownsFd) {}
    ~StreamRunner();
    StreamRunner(const StreamRunner&) = delete;
    StreamRunner& operator=(const StreamRunner&) = delete;

    void stop();
    // True once the connection has ended (peer closed, write failed or disconnect fault).
    bool finished() const { return finished_.load(); }

private:
    void run();
    bool writeAll(const std::vector<uint8_t>& bytes);
    void closeConnection();

    HubEmulator& emulator_;
    int readFd_;
    int writeFd_;
    bool ownsFds_;
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

} // namespace hubemu
