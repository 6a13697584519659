#pragma once
// Several threads that each open a faked device node, ask it two ioctls (the capabilities, and a
// GET_DESCRIPTOR control transfer submitted and reaped as libusb does it) and close it again, round after
// round: what libusb does when a process opens faked devices from several threads at once. Returns the
// failures it saw, counted by what failed and why; every request here is one the testbed answers, so any
// failure is the emulation's.

#include <fcntl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace helix::usbmock {

inline std::map<std::string, int> openIoctlCloseConcurrently(const std::vector<std::string>& nodes,
                                                             int threadCount, int rounds) {
    std::mutex mutex;
    std::map<std::string, int> failures;
    auto note = [&](const std::string& what) {
        const std::string reason = std::strerror(errno);
        std::lock_guard lock(mutex);
        failures[what + ": " + reason]++;
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < threadCount; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                const int fd = ::open(nodes[(t + round) % nodes.size()].c_str(), O_RDWR | O_CLOEXEC);
                if (fd < 0) {
                    note("open");
                    continue;
                }
                uint32_t capabilities = 0;
                if (::ioctl(fd, USBDEVFS_GET_CAPABILITIES, &capabilities) != 0) note("capabilities");
                unsigned char buffer[8 + 18] = {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 18, 0};
                usbdevfs_urb urb{};
                urb.type = USBDEVFS_URB_TYPE_CONTROL;
                urb.buffer = buffer;
                urb.buffer_length = sizeof buffer;
                if (::ioctl(fd, USBDEVFS_SUBMITURB, &urb) != 0) {
                    note("submit");
                } else {
                    void* reaped = nullptr;
                    while (::ioctl(fd, USBDEVFS_REAPURBNDELAY, &reaped) != 0) {
                        if (errno != EAGAIN) {
                            note("reap");
                            break;
                        }
                    }
                }
                ::close(fd);
            }
        });
    for (auto& thread : threads)
        thread.join();
    return failures;
}

} // namespace helix::usbmock
