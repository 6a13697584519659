#pragma once
// Hubs on faked USB devices that hold back every answer until a given number of them have heard from
// the host: a test can then tell that connects run side by side from an event, not from a time. Connects
// made one after another never open the gate in time: the first hub's connect waits for its answers in
// vain and fails before the next hub is even contacted.

#include "hub_emulator/HubUsbDevice.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>

namespace hubemu {

class ConnectGate {
public:
    explicit ConnectGate(size_t wanted) : wanted_(wanted) {}

    // The hub heard from the host; the gate opens (for good) once `wanted` hubs have.
    void contacted(const void* hub);
    bool isOpen() const;
    // Hubs the host has written to so far.
    size_t contactedCount() const;

private:
    const size_t wanted_;
    mutable std::mutex mutex_;
    std::set<const void*> contacted_;
    bool open_ = false;
};

// An emulated hub whose bulk IN transfers stay pending while its gate is closed. It shares the gate: the
// testbed may still ask the device after the test is done with the gate.
class GatedHubUsbDevice : public HubUsbDevice {
public:
    GatedHubUsbDevice(HubEmulator& emulator, std::shared_ptr<ConnectGate> gate)
        : HubUsbDevice(emulator), gate_(std::move(gate)) {}

    helix::usbmock::OutResult bulkOut(uint8_t endpoint, const std::vector<uint8_t>& data) override;
    std::optional<helix::usbmock::InResult> bulkIn(uint8_t endpoint, size_t maxLength) override;

private:
    std::shared_ptr<ConnectGate> gate_;
};

} // namespace hubemu
