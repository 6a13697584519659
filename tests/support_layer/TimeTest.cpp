#include "support/oTime.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

TEST(SupportTime, TicksAreMonotonicMillisecondsNotTheDate) {
    // The reference clock is read around the ticks (start before the first, the end after the second),
    // so a pause between the readings cannot make the ticks look faster than it.
    auto start = Clock::now();
    uint64_t first = oTime_GetMSTicks();
    ASSERT_NE(first, 0u);
    oTime_MSSleep(20);
    uint64_t second = oTime_GetMSTicks();
    EXPECT_GE(second - first, 20u);
    EXPECT_LE(second - first, static_cast<uint64_t>(msSince(start)) + 1);

    // The wall clock is far ahead of the time since boot: it counts from 1970.
    uint64_t wall = oTime_GetWallClockMS();
    auto system = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    EXPECT_LE(wall, static_cast<uint64_t>(system.count()));
    EXPECT_GT(wall + 5000, static_cast<uint64_t>(system.count()));
}

TEST(SupportTime, SleepOfZeroReturnsAtOnce) {
    auto start = Clock::now();
    oTime_MSSleep(0);
    EXPECT_LT(msSince(start), 5000);
}

// Sleeps longer than one second used to be cut into slices; the whole length must still pass.
TEST(SupportTime, SleepLongerThanOneSecondLastsAtLeastItsLength) {
    for (uint32_t ms : {1u, 37u, 1200u}) {
        auto start = Clock::now();
        oTime_MSSleep(ms);
        auto elapsed = msSince(start);
        EXPECT_GE(elapsed, static_cast<long long>(ms)) << ms;
        EXPECT_LT(elapsed, static_cast<long long>(ms) + 5000) << ms;
    }
}

} // namespace
