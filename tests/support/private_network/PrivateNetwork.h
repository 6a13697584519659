#pragma once
// Runs a test case inside a private network namespace, so broadcasts and multicast never touch the
// machine's own networks. The case re-runs itself in a child process made with unshare(CLONE_NEWNET):
//
//     TEST(Suite, Case) {
//         if (!PrivateNetwork::inside()) return PrivateNetwork::runThisTestInside();
//         ASSERT_TRUE(PrivateNetwork::bringUp(true));
//         ...
//     }
//
// Inside, bringUp() starts the loopback interface and, when asked, the veth pair kInterfaceA
// (198.51.100.1/24) and kInterfaceB (198.51.100.2/24). Without permission to make namespaces the case is
// skipped, except in CI.

#include <cstdint>

namespace PrivateNetwork {

inline constexpr const char* kInterfaceA = "hxd0";
inline constexpr const char* kInterfaceB = "hxd1";
inline constexpr const char* kAddressA = "198.51.100.1";
inline constexpr const char* kAddressB = "198.51.100.2";
inline constexpr const char* kBroadcast = "198.51.100.255";

bool inside();
void runThisTestInside();
bool bringUp(bool withVethPair);
uint32_t address(const char* dotted); // network byte order

} // namespace PrivateNetwork
