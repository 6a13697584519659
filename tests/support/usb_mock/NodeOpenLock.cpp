// Serialises the opens and closes of faked device nodes in a process that runs umockdev's preload
// library. That library keeps the descriptors whose ioctls it answers in a table without a lock, so when
// two threads open or close faked nodes at once an entry can be lost or mixed up with another: an ioctl
// then reaches the empty file that stands for the node (ENOTTY), or the library closes a socket that by
// then belongs to someone else, such as a ZeroMQ connection (see UmockdevOpenRace.cpp). Real device
// nodes have no such fault, so the code under test must not see it.
//
// Linked (or preloaded) before the preload library, these wrappers take one lock around the open of a
// path under /dev/ and around the close of a descriptor such an open returned, and call the next
// definition (the preload library's). Nothing else is held up: other files and sockets pass straight
// through, and the testbed's own thread, which opens no node, never waits for the lock.

#include "NodeDescriptors.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

namespace {

pthread_mutex_t gLock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
using helix::usbmock::interpose::kTrackedDescriptors;
std::atomic<bool> gNodeDescriptor[kTrackedDescriptors];

// A child made by fork() has only the forking thread: a lock another thread held stays held there.
void reinitialiseInChild() {
    pthread_mutex_t fresh = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    std::memcpy(&gLock, &fresh, sizeof fresh);
}

[[gnu::constructor]] void registerForkHandler() {
    pthread_atfork(nullptr, nullptr, reinitialiseInChild);
}

bool isNodePath(const char* path) {
    return path != nullptr && std::strncmp(path, "/dev/", 5) == 0;
}

bool needsMode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

template <class Function> Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

class NodeLock {
public:
    NodeLock() { pthread_mutex_lock(&gLock); }
    ~NodeLock() { pthread_mutex_unlock(&gLock); }
    NodeLock(const NodeLock&) = delete;
    NodeLock& operator=(const NodeLock&) = delete;
};

void track(int fd) {
    if (fd >= 0 && fd < kTrackedDescriptors) gNodeDescriptor[fd].store(true);
}

template <class Open> int openNode(const char* path, Open open) {
    if (!isNodePath(path)) return open();
    NodeLock lock;
    const int fd = open();
    track(fd);
    return fd;
}

} // namespace

bool helix::usbmock::interpose::isNodeDescriptor(int fd) {
    return fd >= 0 && fd < kTrackedDescriptors && gNodeDescriptor[fd].load();
}

// The mode argument of an open, which only a creating open passes. va_start has to run in the variadic
// function itself, hence a macro.
#define OPTIONAL_MODE(flags)                                                                                 \
    ({                                                                                                       \
        mode_t mode_ = 0;                                                                                    \
        if (needsMode(flags)) {                                                                              \
            va_list args_;                                                                                   \
            va_start(args_, flags);                                                                          \
            mode_ = va_arg(args_, mode_t);                                                                   \
            va_end(args_);                                                                                   \
        }                                                                                                    \
        mode_;                                                                                               \
    })

extern "C" {

int open(const char* path, int flags, ...) {
    const mode_t mode = OPTIONAL_MODE(flags);
    static auto real = next<int (*)(const char*, int, ...)>("open");
    return openNode(path, [&] { return real(path, flags, mode); });
}

int open64(const char* path, int flags, ...) {
    const mode_t mode = OPTIONAL_MODE(flags);
    static auto real = next<int (*)(const char*, int, ...)>("open64");
    return openNode(path, [&] { return real(path, flags, mode); });
}

int openat(int directory, const char* path, int flags, ...) {
    const mode_t mode = OPTIONAL_MODE(flags);
    static auto real = next<int (*)(int, const char*, int, ...)>("openat");
    return openNode(path, [&] { return real(directory, path, flags, mode); });
}

int openat64(int directory, const char* path, int flags, ...) {
    const mode_t mode = OPTIONAL_MODE(flags);
    static auto real = next<int (*)(int, const char*, int, ...)>("openat64");
    return openNode(path, [&] { return real(directory, path, flags, mode); });
}

// The fortified forms that _FORTIFY_SOURCE builds call.
int __open_2(const char* path, int flags) {
    static auto real = next<int (*)(const char*, int)>("__open_2");
    return openNode(path, [&] { return real(path, flags); });
}

int __open64_2(const char* path, int flags) {
    static auto real = next<int (*)(const char*, int)>("__open64_2");
    return openNode(path, [&] { return real(path, flags); });
}

int close(int fd) {
    static auto real = next<int (*)(int)>("close");
    if (!helix::usbmock::interpose::isNodeDescriptor(fd)) return real(fd);
    NodeLock lock;
    gNodeDescriptor[fd].store(false);
    helix::usbmock::interpose::forgetTransferState(fd);
    return real(fd);
}

} // extern "C"
