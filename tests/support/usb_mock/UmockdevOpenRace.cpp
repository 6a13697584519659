// The smallest program that shows a fault of umockdev's preload library (0.17, Debian 12), not of ours:
// when several threads open, use and close faked device nodes at once, now and then an ioctl on a freshly
// opened node is not passed to the testbed's handler but reaches the empty file that stands for the node,
// and fails with ENOTTY ("Inappropriate ioctl for device"). The preload library keeps a table of the file
// descriptors whose ioctls it answers; a descriptor that one thread closes while another thread opens a
// node and is given the same number loses its entry. No libusb and no code of the service is involved:
// plain open, ioctl and close, with the testbed's own device handler (which never answers ENOTTY for
// these requests). With the opens and closes serialised the fault does not show.
//
// libusb reports it as LIBUSB_ERROR_IO from a string read or an open, and a mixed-up entry can make the
// library close a socket that belongs to other code. The tests therefore link NodeOpenLock.cpp, which
// serialises these opens and closes; this program does not, so it still shows the fault.
//
// Usage: umockdev_open_race [threads] [rounds]; prints the failures it saw and exits 1 when there were
// any. A few runs of the defaults usually show one.

#include "OpenRaceWorkload.h"
#include "UsbMock.h"

#include <cstdio>
#include <cstdlib>
#include <string>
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

    const auto failures = mock::openIoctlCloseConcurrently(nodes, threadCount, rounds);
    for (const auto& [what, count] : failures)
        std::printf("%s: %d\n", what.c_str(), count);
    std::printf("%d threads x %d rounds: %s\n", threadCount, rounds,
                failures.empty() ? "no failure" : "FAILED");
    return failures.empty() ? 0 : 1;
}
