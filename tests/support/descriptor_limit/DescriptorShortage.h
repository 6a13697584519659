#pragma once
// While it lives, the test's process can open only `spare` more file descriptors; the next one fails with
// EMFILE. The soft limit stands that far above the lowest free descriptor number and is restored when the
// object goes. Keep the window short and free of anything else that opens descriptors: the sanitizers
// themselves need a pipe now and then, so only plain C code should run inside it.

#include <sys/resource.h>
#include <unistd.h>

namespace helix::testlimits {

class DescriptorShortage {
public:
    explicit DescriptorShortage(unsigned spare = 0) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowestFree = ::dup(0);
        if (lowestFree >= 0) ::close(lowestFree);
        rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>((lowestFree >= 0 ? lowestFree : 0) + spare);
        setrlimit(RLIMIT_NOFILE, &tight);
    }
    ~DescriptorShortage() { setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorShortage(const DescriptorShortage&) = delete;
    DescriptorShortage& operator=(const DescriptorShortage&) = delete;

private:
    rlimit saved_{};
};

} // namespace helix::testlimits
