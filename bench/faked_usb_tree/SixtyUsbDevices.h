#pragma once
// The USB tree the service benchmarks run over: 60 devices and no maker hub. Two buses; on each a hub
// with hubs of 7 ports below it, each holding up to three vendor-specific devices with all three texts.

#include "UsbMock.h"

#include <cstdint>
#include <string>

namespace helix::bench {

inline constexpr int kUsbDevices = 60;

// Adds the devices to the testbed; the number added (root hubs and hubs included).
inline int addSixtyUsbDevices(helix::usbmock::Testbed& bed) {
    namespace mock = helix::usbmock;
    int made = 0;
    for (int bus = 1; bus <= 2; ++bus) {
        auto& root = bed.addRootHub(bus);
        made++;
        auto& hub = bed.addDevice(root, 1, mock::hubSpec(0x0424, 0x2514, 7));
        made++;
        for (uint8_t port = 1; port <= 7 && made < kUsbDevices; ++port) {
            auto& inner = bed.addDevice(hub, port, mock::hubSpec(0x0424, 0x2517, 7));
            made++;
            for (uint8_t p = 1; p <= 3 && made < kUsbDevices; ++p) {
                mock::DeviceSpec spec;
                spec.vendorId = 0x1111;
                spec.productId = static_cast<uint16_t>(made);
                spec.manufacturer = "Acme";
                spec.product = "Device " + std::to_string(made);
                spec.serialNumber = "S" + std::to_string(made);
                spec.interfaces.push_back({0, 0, 0xFF, 0, 0, {{0x81, 0x02}, {0x01, 0x02}}});
                bed.addDevice(inner, p, spec);
                made++;
            }
        }
    }
    return made;
}

} // namespace helix::bench
