#pragma once
// The beacon case's name for the shared private network helper: a case re-runs itself in a network
// namespace of its own, where bringUp() always makes the veth pair.
//
//     TEST(Suite, Case) {
//         if (!PrivateNetworkCase::inside()) return PrivateNetworkCase::runThisTestInside();
//         ASSERT_TRUE(PrivateNetworkCase::bringUp());
//         ...
//     }

#include "private_network/PrivateNetwork.h"

namespace PrivateNetworkCase {

using PrivateNetwork::address;
using PrivateNetwork::inside;
using PrivateNetwork::kAddressA;
using PrivateNetwork::kAddressB;
using PrivateNetwork::runThisTestInside;

inline bool bringUp() {
    return PrivateNetwork::bringUp(true);
}

} // namespace PrivateNetworkCase
