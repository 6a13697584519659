/*
 * Out-of-line helpers for the poller: the default exception handler and the clamp of a requested
 * polling period.
 */
#include "software-common/Threading/PollerThreadSafe.h"

bool defaultExceptionHandler(const std::exception&) {
    return false;
}

std::chrono::milliseconds effectivePollingPeriod(std::chrono::milliseconds requested, spdlog::logger& logger) {
    if (requested >= kMinimumPollingPeriod) {
        return requested;
    }
    // A request of 0 ms logs this and gives 1 ms.
    logger.warn("Polling period of {} ms is too short, polling every {} ms instead", requested.count(),
                kMinimumPollingPeriod.count());
    return kMinimumPollingPeriod;
}
