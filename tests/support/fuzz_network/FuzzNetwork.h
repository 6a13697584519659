#pragma once
// Moves a fuzz target into a private network namespace of its own before it opens any socket, so its
// loopback servers, multicast ports and discovery never meet another program on the machine (nor other
// test programs' brokers). Needs the right to make namespaces (root); exits with a message otherwise.
// With the veth pair the namespace also has 198.51.100.1/24 (hxf0) and 198.51.100.2/24 (hxf1).

namespace FuzzNetwork {

inline constexpr const char* kAddressA = "198.51.100.1";
inline constexpr const char* kAddressB = "198.51.100.2";
inline constexpr const char* kBroadcast = "198.51.100.255";

void enterPrivateNetwork(bool withVethPair);

} // namespace FuzzNetwork
