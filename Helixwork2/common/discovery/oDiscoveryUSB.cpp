// USB enumeration of the maker's devices.

#include "discovery/oDiscoveryInternal.h"

#include "stream/hwusb.h"

#include <libusb.h>

#include <cctype>
#include <cstring>

namespace oDiscoveryDetail {

namespace {

// A serial number counts only as exactly 8 hexadecimal digits.
bool parseSerialNumber(const unsigned char* text, int length, uint32_t* serialNumber) {
    if (length != 8) return false;
    uint32_t value = 0;
    for (int i = 0; i < length; ++i) {
        int c = text[i];
        if (!std::isxdigit(c)) return false;
        value = value << 4 | static_cast<uint32_t>(std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10);
    }
    *serialNumber = value;
    return true;
}

// Offers the device when it is one of the maker's with a valid serial number; false once the callback
// ends the enumeration.
bool offerDevice(libusb_device* device, Offerer& offerer) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != 0 ||
        !is_helixwork_device(descriptor.idVendor, descriptor.idProduct))
        return true;
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != 0) return true;
    unsigned char text[32] = {};
    int length =
        descriptor.iSerialNumber == 0
            ? -1
            : libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text);
    uint32_t serialNumber = 0;
    bool more = true;
    if (parseSerialNumber(text, length, &serialNumber)) {
        linkSpec spec{};
        spec.type = linkTypeUSB;
        spec.serialNumber = serialNumber;
        spec.model = descriptor.idProduct & 0xFF;
        spec.ipAddress = serialNumber;
        more = offerer.offer(spec);
    }
    libusb_close(handle);
    return more;
}

} // namespace

void enumerateUSB(Offerer& offerer) {
    libusb_context* context = Helixwork_libusb_context();
    const bool privateContext = context == nullptr;
    if (privateContext && libusb_init(&context) != 0) return;
    libusb_device** devices = nullptr;
    ssize_t count = libusb_get_device_list(context, &devices);
    for (ssize_t i = 0; i < count && offerDevice(devices[i], offerer); ++i) {
    }
    if (count >= 0) libusb_free_device_list(devices, 1);
    if (privateContext) libusb_exit(context);
}

} // namespace oDiscoveryDetail
