#pragma once
// Wire constants of the discovery exchanges, shared by the requesting side (oDiscovery) and the
// answering side (the device broker).

#include <cstddef>
#include <cstdint>

// Brokers on this computer: multicast on the loopback interface. Responder k (0..49) receives requests
// on port 9850 + k and answers on 9950 + k.
inline constexpr const char* oDISCOVERY_MULTICAST_GROUP = "224.0.0.7";
inline constexpr uint16_t oDISCOVERY_MULTICAST_REQUEST_PORT = 9850;
inline constexpr uint16_t oDISCOVERY_MULTICAST_ANSWER_PORT = 9950;
inline constexpr unsigned oDISCOVERY_MULTICAST_SLOTS = 50;
// The 4-byte request, sent as a 32-bit value in host byte order.
inline constexpr uint32_t oDISCOVERY_MULTICAST_REQUEST = 0xABCDDCBA;

// Brokers on a network interface: UDP broadcast beacons. The request is the text without a terminating
// zero; a broker publishes its linkSpec every 100 ms for 2000 ms after hearing one.
inline constexpr uint16_t oDISCOVERY_BEACON_PORT = 8585;
inline constexpr const char oDISCOVERY_BEACON_REQUEST[] = "Helixwork2-Discovery";
inline constexpr size_t oDISCOVERY_BEACON_REQUEST_SIZE = sizeof(oDISCOVERY_BEACON_REQUEST) - 1;
inline constexpr int oDISCOVERY_BEACON_INTERVAL_MS = 100;
inline constexpr int oDISCOVERY_BEACON_PUBLISH_MS = 2000;

// Legacy network modules: requests to a multicast group, replies to a fixed port.
inline constexpr const char* oDISCOVERY_LEGACY_GROUP = "232.2.2.2";
inline constexpr uint16_t oDISCOVERY_LEGACY_REQUEST_PORT = 9888;
inline constexpr uint16_t oDISCOVERY_LEGACY_REPLY_PORT = 9889;
inline constexpr size_t oDISCOVERY_LEGACY_MESSAGE_SIZE = 16;

// Most network interfaces a discovery looks at.
inline constexpr unsigned oDISCOVERY_MAX_INTERFACES = 50;
