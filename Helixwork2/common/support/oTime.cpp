#include "support/oTime.h"

#include <cerrno>
#include <ctime>

namespace {

uint64_t readMS(clockid_t clock) {
    timespec now{};
    if (clock_gettime(clock, &now) != 0) return 0;
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

} // namespace

uint64_t oTime_GetMSTicks() {
    return readMS(CLOCK_MONOTONIC);
}

uint64_t oTime_GetWallClockMS() {
    return readMS(CLOCK_REALTIME);
}

void oTime_MSSleep(uint32_t milliseconds) {
    if (milliseconds == 0) return;
    // Sleep towards an absolute monotonic deadline: an interrupted sleep resumes without drifting and
    // one call covers any length, so no slicing below one second is needed.
    timespec deadline{};
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) return;
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}
