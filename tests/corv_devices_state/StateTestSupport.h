#pragma once
// Shared by the device-state poller tests: waiting for a condition with a deadline, and the snapshot a
// poller's result holds.

#include "CorvDevicesProvider/CorvDevicesState.h"

#include <boost/variant.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace corvstate_test {

// Whether the condition holds within the limit (generous: it only bounds a failing test); looked at every
// 10 ms.
template <class Condition>
bool eventually(Condition condition, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

// The poller never publishes an error: one is a test failure, and reads as an empty snapshot.
inline const CorvantaDevicesState& snapshotIn(const CorvDevicesStatePoller::Result& result) {
    static const CorvantaDevicesState none;
    const auto* state = boost::get<CorvantaDevicesState>(&result);
    EXPECT_NE(state, nullptr) << "the poller never publishes an error";
    return state ? *state : none;
}

} // namespace corvstate_test
