#include "oUSBTree/UsbDeviceCache.h"

#include "oUSBTree/oUSBTree_Internal.h"

#include <algorithm>

UsbDevPlace UsbDevPlace::of(libusb_device* device) {
    UsbDevPlace place;
    place.bus = libusb_get_bus_number(device);
    const int count =
        libusb_get_port_numbers(device, place.ports.data(), static_cast<int>(place.ports.size()));
    place.portCount = static_cast<uint8_t>(std::max(count, 0));
    place.address = libusb_get_device_address(device);
    return place;
}

namespace {

// A device whose string request failed is read afresh by the next tree rather than keeping empty texts
// while it stays plugged in. Trees still holding the old readings keep them alive and unchanged.
bool hasIncompleteTexts(UsbDevReadings& readings) {
    std::lock_guard lock(readings.mutex);
    return readings.file && !readings.file->textsComplete;
}

} // namespace

UsbDeviceCache::UsbDeviceCache() = default;
UsbDeviceCache::~UsbDeviceCache() = default;

std::shared_ptr<UsbDevReadings> UsbDeviceCache::readingsFor(const UsbDevPlace& place) {
    std::lock_guard lock(_mutex);
    auto& readings = _devices[place];
    if (!readings || hasIncompleteTexts(*readings)) readings = std::make_shared<UsbDevReadings>();
    return readings;
}

void UsbDeviceCache::keepOnly(const std::vector<UsbDevPlace>& places) {
    std::lock_guard lock(_mutex);
    std::erase_if(_devices, [&](const auto& entry) {
        return std::find(places.begin(), places.end(), entry.first) == places.end();
    });
}

std::size_t UsbDeviceCache::size() const {
    std::lock_guard lock(_mutex);
    return _devices.size();
}
