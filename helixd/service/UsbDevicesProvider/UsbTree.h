#pragma once
// The USB device list: one pass over the computer's USB devices through the USB tree, one record each.

#include "UsbDevicesProvider/UsbDeviceRecords.h"

#include <vector>

struct libusb_context;
class UsbDeviceCache;

namespace Helixd {

inline constexpr size_t kMaxUsbDevicesPerList = 128;

// Records of at most the first 128 devices in libusb's order, on the service's libusb context. Throws
// CorvException with the result code when the tree cannot be made, listed or destroyed. A device whose
// own reads fail stays in the list with what could be read. With a cache, a device that an earlier list
// read and that stays where it was is not read again (the records are the same).
std::vector<DeviceNode> GetAllDevices(libusb_context* context, UsbDeviceCache* cache = nullptr);

} // namespace Helixd
