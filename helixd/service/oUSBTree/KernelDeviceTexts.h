#pragma once
// What the kernel read from a USB device when it was plugged in: its manufacturer, product and serial
// number texts, kept as attributes of the device in sysfs. They need no open device, so a device that
// this user may not open still has them.

#include <cstdint>
#include <optional>
#include <string>

struct KernelDeviceTexts {
    std::string manufacturer; // empty when the device has none, or the kernel could not read it
    std::string product;
    std::string serialNumber;
};

// The texts of the device at this bus, port path (ports from the root hub down; none for a root hub) and
// device address. None when the kernel has no such device there (gone, or replaced by another one).
std::optional<KernelDeviceTexts> readKernelDeviceTexts(uint8_t bus, const uint8_t* ports, uint8_t portCount,
                                                       uint8_t address);
