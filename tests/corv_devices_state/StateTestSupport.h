#pragma once
// Shared by the device-state poller tests: waiting for a condition with a deadline, and the snapshot a
// poller's result holds.

#include "CorvDevicesProvider/CorvDevicesState.h"
#include "test_wait/Eventually.h"

#include <boost/variant.hpp>
#include <gtest/gtest.h>

namespace corvstate_test {

using helix::testwait::eventually;

// The poller never publishes an error: one is a test failure, and reads as an empty snapshot.
inline const CorvantaDevicesState& snapshotIn(const CorvDevicesStatePoller::Result& result) {
    static const CorvantaDevicesState none;
    const auto* state = boost::get<CorvantaDevicesState>(&result);
    EXPECT_NE(state, nullptr) << "the poller never publishes an error";
    return state ? *state : none;
}

} // namespace corvstate_test
