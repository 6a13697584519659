#pragma once
// An emulated hub behind a faked USB device: the host's bulk OUT transfers feed the emulator, its bulk
// IN transfers take what the emulator has due. A disconnect fault fails the transfers as an unplugged
// device would (-ENODEV).

#include "UsbMock.h"
#include "hub_emulator/HubEmulator.h"

#include <memory>
#include <mutex>
#include <string>

namespace hubemu {

// The maker's USB vendor identifier (the link library's oHELIXWORK_USB_VENDOR_ID).
constexpr uint16_t kUsbVendorId = 0xF4A1;

// Device, string and interface descriptors of a hub profile: the product identifier's low byte is the
// model, the serial number string its 8 upper-case hexadecimal digits, one vendor interface
// (0xFF/0x88/0x10) with bulk IN 0x81 and bulk OUT 0x02.
helix::usbmock::DeviceSpec usbSpecFor(const HubProfile& profile);

class HubUsbDevice : public helix::usbmock::DeviceHandler {
public:
    explicit HubUsbDevice(HubEmulator& emulator) : emulator_(emulator) {}

    helix::usbmock::OutResult bulkOut(uint8_t endpoint, const std::vector<uint8_t>& data) override;
    std::optional<helix::usbmock::InResult> bulkIn(uint8_t endpoint, size_t maxLength) override;

    // True once a disconnect fault has fired; the device stays gone.
    bool gone() const;

private:
    HubEmulator& emulator_;
    mutable std::mutex mutex_;
    std::vector<uint8_t> pending_; // due bytes not yet taken by an IN transfer
    bool gone_ = false;
};

} // namespace hubemu
