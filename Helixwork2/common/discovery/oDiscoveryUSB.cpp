// USB enumeration of the maker's devices.

#include "discovery/oDiscoveryInternal.h"

#include "support/oDefs.h"

#include <libusb.h>

#include <cctype>
#include <cstring>

namespace oDiscoveryDetail {

namespace {

// The maker's family: its vendor identifier and a product identifier below 0x8000, whose low byte is
// the device's model number.
bool isHelixworkDevice(const libusb_device_descriptor& descriptor) {
    return descriptor.idVendor == oHELIXWORK_USB_VENDOR_ID && (descriptor.idProduct & 0x8000) == 0;
}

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
    if (libusb_get_device_descriptor(device, &descriptor) != 0 || !isHelixworkDevice(descriptor)) return true;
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
    // Nothing in this system makes the library's shared libusb context, so each enumeration uses a
    // private one.
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return;
    libusb_device** devices = nullptr;
    ssize_t count = libusb_get_device_list(context, &devices);
    for (ssize_t i = 0; i < count && offerDevice(devices[i], offerer); ++i) {
    }
    if (count >= 0) libusb_free_device_list(devices, 1);
    libusb_exit(context);
}

} // namespace oDiscoveryDetail
