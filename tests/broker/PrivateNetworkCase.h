#pragma once
// Runs a test case inside a private network namespace, where broadcasts cannot reach the machine's own
// networks. The case re-runs itself in a child process that unshare(CLONE_NEWNET) put in a namespace
// of its own; inside, bringUp() starts the loopback interface and the veth pair bkr0 (198.51.100.1/24)
// and bkr1 (198.51.100.2/24):
//
//     TEST(Suite, Case) {
//         if (!PrivateNetworkCase::inside()) return PrivateNetworkCase::runThisTestInside();
//         ASSERT_TRUE(PrivateNetworkCase::bringUp());
//         ...
//     }
//
// Without permission to make a namespace the case is skipped, except in CI, where it fails.

#include <cstdint>

namespace PrivateNetworkCase {

inline constexpr const char* kAddressA = "198.51.100.1";
inline constexpr const char* kAddressB = "198.51.100.2";

bool inside();
void runThisTestInside();
bool bringUp();
// Network byte order.
uint32_t address(const char* dotted);

} // namespace PrivateNetworkCase
