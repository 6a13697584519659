#pragma once
// Network settings of a Link: whether a USB connect serves the device through a local broker, whether
// discovery falls back to the other kind of link, and where the broker listens.

#include <bit>
#include <cstdint>

namespace Corvanta::Helixwork {

// 127.0.0.1 in network byte order.
constexpr uint32_t oETHER_LOOPBACK_INTERFACE =
    std::endian::native == std::endian::little ? 0x0100007Fu : 0x7F000001u;

struct oEtherConfig {
    // A USB connect opens a broker server on the device and connects through it; network-client
    // connects are allowed only when set.
    bool enabled;
    // discoverAndConnect retries with the other of USB and network client when the first kind fails.
    bool fallback;
    // The broker server listens on the loopback interface only.
    bool localOnly;
    // After a USB connect with enabled: the broker's TCP port.
    uint16_t assignedPort;
    // IPv4, network byte order: interface for discovery and the broker; after a USB connect with
    // enabled, the interface the broker really uses.
    uint32_t networkInterface;

    oEtherConfig()
        : enabled(true), fallback(true), localOnly(true), assignedPort(0),
          networkInterface(oETHER_LOOPBACK_INTERFACE) {}
};

} // namespace Corvanta::Helixwork
