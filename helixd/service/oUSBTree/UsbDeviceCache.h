#pragma once
// What the USB tree read of each device, kept from one tree to the next while the device stays where it
// is: on the same bus, at the same port path, with the same bus address. The kernel gives a device a new
// address whenever it is plugged in again, so a new or re-plugged device is read afresh, and a device
// that is no longer listed is forgotten. The texts, highest speed and configuration descriptors of a
// device do not change while it stays plugged in, so a periodic listing need not open every device again;
// only a device whose string request failed is read again by the next tree.
// Safe to use from several threads.

#include <libusb.h>

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

struct UsbDevReadings;

// Where a device is: bus, port path and bus address.
struct UsbDevPlace {
    uint8_t bus = 0;
    uint8_t portCount = 0;
    std::array<uint8_t, 7> ports{};
    uint8_t address = 0;

    static UsbDevPlace of(libusb_device* device);
    auto operator<=>(const UsbDevPlace&) const = default;
};

class UsbDeviceCache {
public:
    UsbDeviceCache();
    ~UsbDeviceCache();
    UsbDeviceCache(const UsbDeviceCache&) = delete;
    UsbDeviceCache& operator=(const UsbDeviceCache&) = delete;

    // The readings of the device at this place; empty ones for a device not seen there before.
    std::shared_ptr<UsbDevReadings> readingsFor(const UsbDevPlace& place);
    // Forgets every device that is not at one of these places.
    void keepOnly(const std::vector<UsbDevPlace>& places);
    std::size_t size() const;

private:
    mutable std::mutex _mutex;
    std::map<UsbDevPlace, std::shared_ptr<UsbDevReadings>> _devices;
};
