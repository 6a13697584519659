#pragma once
// A minimal faked USB bus for the enumeration tests: umockdev's testbed with a root hub and devices
// whose descriptors come from sysfs and whose string descriptors are answered by an ioctl handler.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct FakeUsbDevice {
    uint16_t vendorId;
    uint16_t productId;
    std::string serialNumber; // empty: the device has no serial number string
    bool openable = true;     // false: no device node, so opening it fails
};

class FakeUsbBus {
public:
    FakeUsbBus();
    ~FakeUsbBus();
    FakeUsbBus(const FakeUsbBus&) = delete;
    FakeUsbBus& operator=(const FakeUsbBus&) = delete;

    // False when the test does not run under umockdev's preload library; then libusb sees the real
    // system and nothing faked.
    static bool inMockEnvironment();

    // Plugs the device into the next port of the root hub.
    void add(const FakeUsbDevice& device);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
