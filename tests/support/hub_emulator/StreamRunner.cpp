/*
 * Serves the emulator over file descriptors from its own thread. run polls the read end and a wake
 * pipe, feeds what it reads to receive and writes whatever takeOutput returns. stop sets the flag,
 * writes to the pipe and joins, then closes owned descriptors.
 */
#include "hub_emulator/StreamRunner.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace hubemu {

namespace {
// Longest sleep between checks of the stop flag and of due output.
constexpr int kMaxPollMs = 50;
} // namespace

StreamRunner::StreamRunner(HubEmulator& emulator, int readFd, int writeFd, bool ownsFds)
    : emulator_(emulator), readFd_(readFd), writeFd_(writeFd), ownsFds_(ownsFds) {
    // On failure both ends are -1, so wake-ups do nothing and queued output waits for the next
    // poll timeout of at most 50 ms.
    if (pipe2(wakePipe_, O_CLOEXEC | O_NONBLOCK) != 0) wakePipe_[0] = wakePipe_[1] = -1;
    emulator_.resetConnection();
    int wfd = wakePipe_[1];
    emulator_.setWakeup([wfd] {
        if (wfd < 0) return;
        char c = 1;
        [[maybe_unused]] ssize_t n = ::write(wfd, &c, 1); // a full pipe already wakes the runner
    });
    thread_ = std::thread([this] { run(); });
}

StreamRunner::~StreamRunner() {
    stop();
    // Cleared before the pipe closes, so no later wake-up writes to a closed descriptor.
    emulator_.setWakeup({});
    for (int fd : wakePipe_)
        if (fd >= 0) ::close(fd);
}

void StreamRunner::stop() {
    stopping_ = true;
    if (wakePipe_[1] >= 0) {
        char c = 1;
        [[maybe_unused]] ssize_t n = ::write(wakePipe_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    closeConnection();
}

void StreamRunner::closeConnection() {
    if (!ownsFds_) return;
    if (readFd_ >= 0) ::close(readFd_);
    if (writeFd_ >= 0 && writeFd_ != readFd_) ::close(writeFd_);
    readFd_ = writeFd_ = -1;
}

bool StreamRunner::writeAll(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a vanished peer into an error return; on ENOTSOCK, as for a pipe,
        // write is used instead.
        ssize_t n = ::send(writeFd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(writeFd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{writeFd_, POLLOUT, 0};
            if (::poll(&p, 1, kMaxPollMs) >= 0 && !stopping_) continue;
        }
        return false;
    }
    return true;
}

void StreamRunner::run() {
    std::vector<uint8_t> buffer(512);
    while (!stopping_) {
        int timeout = kMaxPollMs;
        if (auto due = emulator_.nextDue()) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*due - HubEmulator::Clock::now());
            // The cast truncates, so 12.4 ms left gives 12, waited as 13, and the loop does not
            // wake just before output is due; overdue output gives 0.
            timeout = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, kMaxPollMs));
        }
        pollfd fds[2] = {{readFd_, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
        int ready = ::poll(fds, wakePipe_[0] >= 0 ? 2 : 1, timeout);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            char drain[64];
            // Reading until empty ends because the pipe is non-blocking; bytes left in it would
            // keep poll returning at once.
            while (::read(wakePipe_[0], drain, sizeof drain) > 0) {
            }
        }
        if (ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            ssize_t n = ::read(readFd_, buffer.data(), buffer.size());
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break; // the host went away
            if (n > 0) emulator_.receive(buffer.data(), static_cast<size_t>(n));
        }
        if (emulator_.takeDisconnect()) {
            ::shutdown(readFd_, SHUT_RDWR);
            closeConnection();
            break;
        }
        std::vector<uint8_t> out = emulator_.takeOutput();
        if (!out.empty() && !writeAll(out)) break;
    }
    finished_ = true;
}

} // namespace hubemu
