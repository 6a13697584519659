// The USB device records: their JSON text and the port path's conversions.
#include "UsbDevicesProvider/UsbDeviceRecords.h"
#include "software-common/DataAdapters/EncodeAdapters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace Helixd;
using Corvanta::DataAdapters::AsJsonifiedString;

// strncpy zero-pads up to N-1 bytes and never writes the last byte, so termination depends on that
// byte already being zero.
template <size_t N> void setText(std::array<char, N>& target, const char* text) {
    std::strncpy(target.data(), text, N - 1);
}

// Checks the JSON key order and formats. Ids become "0x" plus four upper-case hex digits, so 0x18
// prints as "0x0018". Speeds become names such as "480 Mbps", and quotes inside texts are escaped.
// The three capabilities always appear in the order bulk, isochronous, interrupt, whatever order
// they were set in.
TEST(UsbDeviceRecords, JsonKeysInOrderWithNamesAndTexts) {
    DeviceNode device;
    device.vendorId = uint16_t{0xF4A1};
    device.productId = uint16_t{0x18};
    device.speedActual = PORT_SPEED_HIGH;
    device.maxSpeed = PORT_SPEED_SUPER;
    setText(device.productName, "Nuthatch-3-Up4");
    setText(device.serialNumber, "1A2B3C4D");
    setText(device.manufacturer, "Corvanta \"hubs\"");
    device.deviceClass = 9;
    device.interfaces = {InterfaceRow(0, 0, 9, 0, 1), InterfaceRow(0, 1, 9, 0, 2)};
    // Only the first depth entries count: depth 3 of {1, 4, 2, 0, ...} prints as [1, 4, 2].
    device.portPath = UsbPathPlusPlus_t(oUSBTree_Path_t{3, {1, 4, 2, 0, 0, 0, 0, 0}});
    // The ancestor's serial prints as eight hex digits, so 0xABCD becomes "0x0000ABCD", next to
    // port 5 and distance 1.
    device.corvantaDevice = CorvantaAncestor(uint32_t{0xABCD}, 5, 1);
    device.interruptCapability = {true, true};
    device.bulkCapability = {false, true};

    DeviceNode other; // every default: empty texts, "Unknown" speeds, no hub
    other.vendorId = uint16_t{0x1D6B};
    other.productId = uint16_t{0x0002};
    // A speed value with no name prints as null, while the default maxSpeed prints "Unknown". With
    // no ancestor set, the corvantaDevice key is left out entirely rather than written as null.
    other.speedActual = static_cast<PORT_SPEED>(9); // no name

    // The records are written inside a "usb" array in list order.
    const UsbDevices list{{device, other}};
    EXPECT_EQ(AsJsonifiedString(list), R"({
    "usb": [
        {
            "vendorId": "0xF4A1",
            "productId": "0x0018",
            "speedActual": "480 Mbps",
            "maxSpeed": "5 Gbps",
            "productName": "Nuthatch-3-Up4",
            "serialNumber": "1A2B3C4D",
            "manufacturer": "Corvanta \"hubs\"",
            "deviceClass": 9,
            "interfaces": [
                {
                    "interfaceIndex": 0,
                    "entryIndex": 0,
                    "kClass": 9,
                    "kSubclass": 0,
                    "kProtocol": 1
                },
                {
                    "interfaceIndex": 0,
                    "entryIndex": 1,
                    "kClass": 9,
                    "kSubclass": 0,
                    "kProtocol": 2
                }
            ],
            "portPath": [
                1,
                4,
                2
            ],
            "corvantaDevice": {
                "serialNumber": "0x0000ABCD",
                "port": 5,
                "distance": 1
            },
            "bulkCapability": {
                "isDoing": false,
                "isCapable": true
            },
            "isochronousCapability": {
                "isDoing": false,
                "isCapable": false
            },
            "interruptCapability": {
                "isDoing": true,
                "isCapable": true
            }
        },
        {
            "vendorId": "0x1D6B",
            "productId": "0x0002",
            "speedActual": null,
            "maxSpeed": "Unknown",
            "productName": "",
            "serialNumber": "",
            "manufacturer": "",
            "deviceClass": 0,
            "interfaces": [],
            "portPath": [],
            "bulkCapability": {
                "isDoing": false,
                "isCapable": false
            },
            "isochronousCapability": {
                "isDoing": false,
                "isCapable": false
            },
            "interruptCapability": {
                "isDoing": false,
                "isCapable": false
            }
        }
    ]
})");
}

TEST(UsbDeviceRecords, PortPathFromAndToTheTreesPathRecord) {
    const oUSBTree_Path_t full{8, {2, 1, 2, 3, 4, 5, 6, 7}};
    // With depth 8 every entry is kept, in order.
    const UsbPathPlusPlus_t path(full);
    EXPECT_EQ(std::vector<uint8_t>(path.begin(), path.end()), (std::vector<uint8_t>{2, 1, 2, 3, 4, 5, 6, 7}));
    // The implicit conversion back gives the same depth and all eight bytes.
    const oUSBTree_Path_t back = path;
    EXPECT_EQ(back.depth, 8);
    EXPECT_EQ(std::memcmp(back.path, full.path, 8), 0);

    // Entries past the depth are not taken, and come back as zeros.
    const UsbPathPlusPlus_t shorter(oUSBTree_Path_t{2, {3, 1, 9, 9, 9, 9, 9, 9}});
    // Depth 2 keeps only 3 and 1; the nines past the depth are ignored.
    EXPECT_EQ(shorter.size(), 2u);
    const oUSBTree_Path_t shorterBack = shorter;
    EXPECT_EQ(shorterBack.depth, 2);
    // On the way back, the slots past the depth are filled with zeros rather than with the
    // original nines.
    EXPECT_EQ(std::vector<uint8_t>(shorterBack.path, shorterBack.path + 8),
              (std::vector<uint8_t>{3, 1, 0, 0, 0, 0, 0, 0}));

    // A depth beyond the record's 8 entries takes the 8.
    EXPECT_EQ(UsbPathPlusPlus_t(oUSBTree_Path_t{200, {1, 2, 3, 4, 5, 6, 7, 8}}).size(), 8u);
}

} // namespace
