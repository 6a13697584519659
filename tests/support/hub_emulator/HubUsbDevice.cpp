/*
 * Puts the emulator behind the USB mock: usbSpecFor describes the device, bulkOut feeds host bytes
 * to the emulator, and bulkIn hands out due bytes up to each transfer's size. Once a disconnect
 * fault has fired, gone_ makes both transfers fail.
 */
#include "hub_emulator/HubUsbDevice.h"

#include <cerrno>
#include <cstdio>

namespace hubemu {

helix::usbmock::DeviceSpec usbSpecFor(const HubProfile& profile) {
    helix::usbmock::DeviceSpec spec;
    spec.vendorId = kUsbVendorId;
    spec.productId = profile.model;
    spec.manufacturer = "Corvanta";
    spec.product = "Hub " + std::to_string(profile.model);
    char serial[9];
    // Nine bytes hold eight hex digits and the terminator: 0x0A170001 becomes 0A170001.
    std::snprintf(serial, sizeof serial, "%08X", profile.serialNumber);
    spec.serialNumber = serial;
    spec.interfaces.push_back(helix::usbmock::InterfaceSpec{0, 0, 0xFF, 0x88, 0x10, {{0x81}, {0x02}}});
    return spec;
}

helix::usbmock::OutResult HubUsbDevice::bulkOut(uint8_t, const std::vector<uint8_t>& data) {
    {
        std::lock_guard lock(mutex_);
        if (gone_) return {0, -ENODEV};
    }
    emulator_.receive(data.data(), data.size());
    // The request that fires the disconnect still reports all its bytes written; only later
    // transfers fail.
    if (emulator_.takeDisconnect()) {
        std::lock_guard lock(mutex_);
        gone_ = true;
    }
    return {data.size(), 0};
}

std::optional<helix::usbmock::InResult> HubUsbDevice::bulkIn(uint8_t, size_t maxLength) {
    std::lock_guard lock(mutex_);
    if (gone_) return helix::usbmock::InResult{{}, -ENODEV};
    std::vector<uint8_t> due = emulator_.takeOutput();
    pending_.insert(pending_.end(), due.begin(), due.end());
    if (pending_.empty()) return std::nullopt; // the transfer waits
    // With 10 bytes due and maxLength 4, four go now and six stay in pending_ for the next IN
    // transfer.
    const size_t n = std::min(maxLength, pending_.size());
    helix::usbmock::InResult result{std::vector<uint8_t>(pending_.begin(), pending_.begin() + n), 0};
    pending_.erase(pending_.begin(), pending_.begin() + n);
    return result;
}

bool HubUsbDevice::gone() const {
    std::lock_guard lock(mutex_);
    return gone_;
}

} // namespace hubemu
