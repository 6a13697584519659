#pragma once
// One record per USB device of the computer, as the USB device list reports it. Plain records; their
// member names and order are their JSON keys and key order.

#include "HelixworkSupplementary/HexString.h"
#include "oUSBTree/oUSBTree.h"
#include "software-common/Utilities/PortSpeed.h"

#include <boost/container/static_vector.hpp>
#include <boost/fusion/include/adapt_struct.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace Helixd {

// One alternate setting of one interface of the active configuration.
struct InterfaceRow {
    uint8_t interfaceIndex = 0;
    uint8_t entryIndex = 0; // the alternate setting
    uint8_t kClass = 0;
    uint8_t kSubclass = 0;
    uint8_t kProtocol = 0;

    InterfaceRow() = default;
    InterfaceRow(uint8_t interfaceIndex, uint8_t entryIndex, uint8_t kClass, uint8_t kSubclass,
                 uint8_t kProtocol)
        : interfaceIndex(interfaceIndex), entryIndex(entryIndex), kClass(kClass), kSubclass(kSubclass),
          kProtocol(kProtocol) {}

    friend bool operator==(const InterfaceRow&, const InterfaceRow&) = default;
};

// The nearest maker hub above a device.
struct CorvantaAncestor {
    HexStringWithPrefix<uint32_t> serialNumber;
    uint8_t port = 0;     // the hub's front-panel port
    uint8_t distance = 0; // hub levels between that port and the device

    CorvantaAncestor() = default;
    CorvantaAncestor(HexStringWithPrefix<uint32_t> serialNumber, uint8_t port, uint8_t distance)
        : serialNumber(std::move(serialNumber)), port(port), distance(distance) {}

    friend bool operator==(const CorvantaAncestor&, const CorvantaAncestor&) = default;
};

// Whether the device has endpoints of one transfer kind.
struct Capability {
    bool isDoing = false;   // in its active configuration
    bool isCapable = false; // in some configuration

    friend bool operator==(const Capability&, const Capability&) = default;
};

// The bus number followed by the port numbers from the root hub down.
class UsbPathPlusPlus_t : public boost::container::static_vector<uint8_t, 8> {
public:
    UsbPathPlusPlus_t() = default;
    explicit UsbPathPlusPlus_t(const oUSBTree_Path_t& path)
        : static_vector(path.path, path.path + std::min<size_t>(path.depth, 8)) {}

    operator oUSBTree_Path_t() const {
        oUSBTree_Path_t path{};
        path.depth = static_cast<uint8_t>(size());
        std::copy(begin(), end(), path.path);
        return path;
    }
};

inline constexpr size_t kUsbTextCapacity = 379; // 378 characters and the terminating zero

struct DeviceNode {
    HexStringWithPrefix<uint16_t> vendorId;
    HexStringWithPrefix<uint16_t> productId;
    PORT_SPEED speedActual = PORT_SPEED_UNKNOWN;
    PORT_SPEED maxSpeed = PORT_SPEED_UNKNOWN;
    std::array<char, kUsbTextCapacity> productName{};
    std::array<char, kUsbTextCapacity> serialNumber{};
    std::array<char, kUsbTextCapacity> manufacturer{};
    uint8_t deviceClass = 0;
    std::vector<InterfaceRow> interfaces;
    UsbPathPlusPlus_t portPath;
    boost::optional<CorvantaAncestor> corvantaDevice;
    Capability bulkCapability;
    Capability isochronousCapability;
    Capability interruptCapability;

    friend bool operator==(const DeviceNode&, const DeviceNode&) = default;
};

struct UsbDevices {
    std::vector<DeviceNode> usb; // in the order of libusb's device list

    friend bool operator==(const UsbDevices&, const UsbDevices&) = default;
};

} // namespace Helixd

BOOST_FUSION_ADAPT_STRUCT(Helixd::InterfaceRow, interfaceIndex, entryIndex, kClass, kSubclass, kProtocol)
BOOST_FUSION_ADAPT_STRUCT(Helixd::CorvantaAncestor, serialNumber, port, distance)
BOOST_FUSION_ADAPT_STRUCT(Helixd::Capability, isDoing, isCapable)
BOOST_FUSION_ADAPT_STRUCT(Helixd::DeviceNode, vendorId, productId, speedActual, maxSpeed, productName,
                          serialNumber, manufacturer, deviceClass, interfaces, portPath, corvantaDevice,
                          bulkCapability, isochronousCapability, interruptCapability)
BOOST_FUSION_ADAPT_STRUCT(Helixd::UsbDevices, usb)
