// The smallest program that shows a fault of umockdev's preload library (0.17, Debian 12), not of ours:
// when several threads open, use and close faked device nodes at once, now and then an ioctl on a freshly
// opened node is not passed to the testbed's handler but reaches the empty file that stands for the node,
// and fails with ENOTTY ("Inappropriate ioctl for device"). The preload library keeps a table of the file
// descriptors whose ioctls it answers; a descriptor that one thread closes while another thread opens a
// node and is given the same number loses its entry. No libusb and no code of the service is involved:
// plain open, ioctl and close, with the testbed's own device handler (which never answers ENOTTY for
// these requests). With the opens and closes serialised the fault does not show.
//
// libusb reports it as LIBUSB_ERROR_IO from a string read or an open, so tests that open faked devices
// from several threads at once fail now and then. The USB tree's own concurrency is therefore tested
// with devices that open for no one (tests/usb_device_list), which reach no handler.
//
// Usage: umockdev_open_race [threads] [rounds]; prints the failures it saw and exits 1 when there were
// any. A few runs of the defaults usually show one.

#include "UsbMock.h"

#include <fcntl.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mock = helix::usbmock;

int main(int argc, char** argv) {
    const int threadCount = argc > 1 ? std::atoi(argv[1]) : 8;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 500;
    if (!mock::mockEnvironmentOrSkip()) return 2;
    mock::Testbed bed;
    auto& root = bed.addRootHub(1);
    std::vector<std::string> nodes;
    for (uint8_t port = 1; port <= 4; ++port) {
        mock::DeviceSpec spec;
        spec.vendorId = 0x1111;
        spec.productId = port;
        nodes.push_back(bed.addDevice(root, port, spec).devNode());
    }

    std::mutex mutex;
    std::map<std::string, int> failures;
    auto note = [&](const std::string& what) {
        std::lock_guard lock(mutex);
        failures[what + ": " + std::strerror(errno)]++;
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
                // A GET_DESCRIPTOR control transfer as libusb makes it: submit, then reap until done.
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

    for (const auto& [what, count] : failures)
        std::printf("%s: %d\n", what.c_str(), count);
    std::printf("%d threads x %d rounds: %s\n", threadCount, rounds,
                failures.empty() ? "no failure" : "FAILED");
    return failures.empty() ? 0 : 1;
}
