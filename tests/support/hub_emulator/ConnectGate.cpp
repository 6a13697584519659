/*
 * Counts distinct hubs by address in a mutex-guarded set and sets the open flag once the count
 * reaches wanted; the flag is never cleared. Gated devices report contact on each bulk OUT and
 * hold every bulk IN while the gate is closed.
 */
#include "hub_emulator/ConnectGate.h"

namespace hubemu {

void ConnectGate::contacted(const void* hub) {
    std::lock_guard lock(mutex_);
    // A set, so repeated writes from one hub count once.
    contacted_.insert(hub);
    if (contacted_.size() >= wanted_) open_ = true;
}

bool ConnectGate::isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

size_t ConnectGate::contactedCount() const {
    std::lock_guard lock(mutex_);
    return contacted_.size();
}

helix::usbmock::OutResult GatedHubUsbDevice::bulkOut(uint8_t endpoint, const std::vector<uint8_t>& data) {
    gate_->contacted(this);
    return HubUsbDevice::bulkOut(endpoint, data);
}

std::optional<helix::usbmock::InResult> GatedHubUsbDevice::bulkIn(uint8_t endpoint, size_t maxLength) {
    if (!gate_->isOpen()) return std::nullopt; // the transfer waits
    return HubUsbDevice::bulkIn(endpoint, maxLength);
}

} // namespace hubemu
