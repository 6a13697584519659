// Lets libusb's event loop sleep while the transfers on faked device nodes wait. A real usbfs descriptor
// becomes writable when one of its transfers has finished; a faked node is a socket to the testbed,
// which is always writable. So libusb never slept while a transfer waited: it reaped, heard "nothing
// yet" from the testbed and polled again at once, and every faked device a program had open kept about
// a core busy between the program and the testbed's thread.
//
// Once a reap on a node has found nothing (and nothing was submitted on it since), a poll that waits for
// that node now waits for what can finish one of its transfers: a transfer submitted anywhere in this
// process (a request written to a faked device is usually what its answer waits for), libusb's own
// descriptors (its timer and its wake-up pipe), or a short tick, since a faked device may also answer on
// its own time. Then the node is reported writable as before and libusb reaps again. Polls that wait for
// nothing of the kind pass straight through.

#include "NodeDescriptors.h"

#include <dlfcn.h>
#include <linux/usbdevice_fs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <vector>

namespace {

// How long an idle node waits at most before it is reaped again.
constexpr int kTickMs = 2;
// The last reap on the node found nothing, and nothing was submitted on it since.
std::atomic<bool> gIdle[helix::usbmock::interpose::kTrackedDescriptors];

// Each thread that waits for idle nodes has a wake-up descriptor of its own, so that a kick reaches every
// waiter (each program has a libusb context per device, hence a waiting thread per device). A descriptor is
// never closed, since a kick may be writing to it at any time: when its thread ends, the slot is free
// for the next thread. These wrappers run inside the sanitizers' own wrappers of the same calls, where a
// function-local static's guard is not seen as synchronisation, so what they share is atomic.
constexpr int kWakeSlots = 256;
std::atomic<int> gWakeDescriptor[kWakeSlots]; // 0 until made (descriptor 0 is never an eventfd of ours)
std::atomic<bool> gWakeSlotTaken[kWakeSlots];

class WakeSlot {
public:
    WakeSlot() {
        for (int i = 0; i < kWakeSlots; ++i) {
            bool expected = false;
            if (!gWakeSlotTaken[i].compare_exchange_strong(expected, true)) continue;
            if (gWakeDescriptor[i].load() <= 0) {
                const int made = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
                if (made <= 0) {
                    gWakeSlotTaken[i].store(false);
                    return;
                }
                gWakeDescriptor[i].store(made);
            }
            slot_ = i;
            return;
        }
    }
    ~WakeSlot() {
        if (slot_ >= 0) gWakeSlotTaken[slot_].store(false);
    }
    WakeSlot(const WakeSlot&) = delete;
    WakeSlot& operator=(const WakeSlot&) = delete;

    // -1 when every slot is taken: the thread then waits for the tick alone.
    int descriptor() const { return slot_ >= 0 ? gWakeDescriptor[slot_].load() : -1; }

private:
    int slot_ = -1;
};

int wakeDescriptorOfThisThread() {
    thread_local WakeSlot slot;
    return slot.descriptor();
}

// Wakes every poll that waits for idle nodes: something may have finished now.
void kick() {
    const uint64_t one = 1;
    for (auto& slot : gWakeDescriptor) {
        const int fd = slot.load();
        if (fd > 0) {
            [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
        }
    }
}

// The poll waits for the faked node to become writable, as libusb waits for a finished transfer.
bool isNodeWait(const pollfd& entry) {
    return (entry.events & POLLOUT) != 0 && helix::usbmock::interpose::isNodeDescriptor(entry.fd);
}

bool isIdleNodeWait(const pollfd& entry) {
    return isNodeWait(entry) && gIdle[entry.fd].load();
}

bool waitsOnlyForIdleNodes(const pollfd* entries, nfds_t count) {
    bool anyIdleNode = false;
    for (nfds_t i = 0; i < count; ++i) {
        if (!isNodeWait(entries[i])) continue;
        if (!gIdle[entries[i].fd].load()) return false; // a transfer on it may have finished: reap at once
        anyIdleNode = true;
    }
    return anyIdleNode;
}

template <class Function> Function nextDefinition(std::atomic<Function>& slot, const char* name) {
    Function found = slot.load(std::memory_order_acquire);
    if (found == nullptr) {
        found = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
        slot.store(found, std::memory_order_release);
    }
    return found;
}

using IoctlFunction = int (*)(int, unsigned long, ...);
using PollFunction = int (*)(pollfd*, nfds_t, int);
std::atomic<IoctlFunction> gRealIoctl{nullptr};
std::atomic<PollFunction> gRealPoll{nullptr};

} // namespace

void helix::usbmock::interpose::forgetTransferState(int fd) {
    using helix::usbmock::interpose::kTrackedDescriptors;
    if (fd >= 0 && fd < kTrackedDescriptors) gIdle[fd].store(false);
}

extern "C" {

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    const IoctlFunction real = nextDefinition(gRealIoctl, "ioctl");
    const int result = real(fd, request, argument);
    if (!helix::usbmock::interpose::isNodeDescriptor(fd)) return result;
    const int error = errno;
    switch (request) {
    case USBDEVFS_REAPURB:
    case USBDEVFS_REAPURBNDELAY:
        gIdle[fd].store(result != 0 && error == EAGAIN);
        break;
    case USBDEVFS_SUBMITURB:
    case USBDEVFS_DISCARDURB:
        gIdle[fd].store(false);
        kick();
        break;
    default:
        break;
    }
    errno = error;
    return result;
}

int poll(pollfd* entries, nfds_t count, int timeout) {
    const PollFunction real = nextDefinition(gRealPoll, "poll");
    if (timeout == 0 || entries == nullptr || !waitsOnlyForIdleNodes(entries, count))
        return real(entries, count, timeout);

    // Idle nodes still report a hang-up or an error; the thread's wake-up descriptor comes last.
    std::vector<pollfd> waiting(entries, entries + count);
    for (pollfd& entry : waiting) {
        if (isIdleNodeWait(entry)) entry.events = 0;
    }
    const int wake = wakeDescriptorOfThisThread();
    waiting.push_back({wake, POLLIN, 0}); // a negative descriptor is left out by poll
    const int limit = timeout < 0 ? kTickMs : std::min(timeout, kTickMs);
    const int ready = real(waiting.data(), waiting.size(), limit);
    if (ready < 0) return ready;
    if ((waiting.back().revents & POLLIN) != 0) {
        uint64_t kicks = 0;
        [[maybe_unused]] const ssize_t taken = ::read(wake, &kicks, sizeof kicks);
    }
    int reported = 0;
    for (nfds_t i = 0; i < count; ++i) {
        entries[i].revents = static_cast<short>(waiting[i].revents | (isNodeWait(entries[i]) ? POLLOUT : 0));
        if (entries[i].revents != 0) ++reported;
    }
    return reported;
}

} // extern "C"
