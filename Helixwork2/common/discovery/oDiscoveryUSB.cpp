// USB enumeration of the maker's devices.

#include "discovery/oDiscoveryInternal.h"

#include "stream/hwusb.h"

#include <libusb.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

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

// Where a device sits and what it is, as the bus tells without opening it. A device keeps its address
// while it stays plugged in, and gets a new one when it comes back, so this names one attachment.
struct Attachment {
    uint8_t bus = 0;
    uint8_t address = 0;
    std::array<uint8_t, 8> ports{};
    int portCount = 0;
    uint16_t vendorId = 0;
    uint16_t productId = 0;

    auto key() const { return std::tie(bus, address, ports, portCount, vendorId, productId); }
    bool operator<(const Attachment& other) const { return key() < other.key(); }
};

// The serial numbers read from the devices of the last enumerations. A read that fails now and then (a
// busy device that misses a control transfer's time-out, an open that loses a race) must not make a
// device that is still attached look gone: that would take its link and every request on it.
class KnownSerialNumbers {
public:
    std::optional<uint32_t> find(const Attachment& attachment) {
        std::lock_guard lock(mutex_);
        auto it = serialNumbers_.find(attachment);
        if (it == serialNumbers_.end()) return std::nullopt;
        return it->second;
    }
    void remember(const Attachment& attachment, uint32_t serialNumber) {
        std::lock_guard lock(mutex_);
        serialNumbers_[attachment] = serialNumber;
    }
    // After a whole enumeration: what is no longer attached is forgotten.
    void keepOnly(const std::set<Attachment>& attached) {
        std::lock_guard lock(mutex_);
        for (auto it = serialNumbers_.begin(); it != serialNumbers_.end();)
            it = attached.count(it->first) != 0 ? std::next(it) : serialNumbers_.erase(it);
    }

private:
    std::mutex mutex_;
    std::map<Attachment, uint32_t> serialNumbers_;
};

KnownSerialNumbers& knownSerialNumbers() {
    static KnownSerialNumbers known;
    return known;
}

// The context of oDiscovery_HoldUsbContext, with the count of its holders.
class HeldContext {
public:
    void hold() {
        std::lock_guard lock(mutex_);
        if (holders_++ == 0 && libusb_init(&context_) != 0) context_ = nullptr;
    }
    void release() {
        std::lock_guard lock(mutex_);
        if (holders_ == 0 || --holders_ > 0) return;
        if (context_ != nullptr) libusb_exit(context_);
        context_ = nullptr;
    }
    // Runs enumerate with the held context; false when none is held.
    template <class Enumerate> bool useHeld(Enumerate enumerate) {
        std::lock_guard lock(mutex_);
        if (context_ == nullptr) return false;
        enumerate(context_);
        return true;
    }

private:
    std::mutex mutex_;
    int holders_ = 0;
    libusb_context* context_ = nullptr;
};

HeldContext& heldContext() {
    static HeldContext held;
    return held;
}

Attachment attachmentOf(libusb_device* device, const libusb_device_descriptor& descriptor) {
    Attachment attachment;
    attachment.bus = libusb_get_bus_number(device);
    attachment.address = libusb_get_device_address(device);
    attachment.portCount =
        std::max(0, libusb_get_port_numbers(device, attachment.ports.data(), attachment.ports.size()));
    attachment.vendorId = descriptor.idVendor;
    attachment.productId = descriptor.idProduct;
    return attachment;
}

// The serial number the device reports, when it is exactly 8 hexadecimal digits.
std::optional<uint32_t> readSerialNumber(libusb_device* device, const libusb_device_descriptor& descriptor,
                                         bool* answered) {
    *answered = false;
    libusb_device_handle* handle = nullptr;
    if (libusb_open(device, &handle) != 0) return std::nullopt;
    unsigned char text[32] = {};
    int length = -1;
    if (descriptor.iSerialNumber == 0) {
        *answered = true;
    } else {
        length = libusb_get_string_descriptor_ascii(handle, descriptor.iSerialNumber, text, sizeof text);
        *answered = length >= 0;
    }
    libusb_close(handle);
    uint32_t serialNumber = 0;
    if (!parseSerialNumber(text, length, &serialNumber)) return std::nullopt;
    return serialNumber;
}

// Offers the device when it is one of the maker's with a valid serial number; false once the callback
// ends the enumeration. A device of the maker's is added to attached.
bool offerDevice(libusb_device* device, Offerer& offerer, std::set<Attachment>& attached) {
    libusb_device_descriptor descriptor{};
    if (libusb_get_device_descriptor(device, &descriptor) != 0 ||
        !is_helixwork_device(descriptor.idVendor, descriptor.idProduct))
        return true;
    const Attachment attachment = attachmentOf(device, descriptor);
    attached.insert(attachment);
    bool answered = false;
    std::optional<uint32_t> serialNumber = readSerialNumber(device, descriptor, &answered);
    if (serialNumber) {
        knownSerialNumbers().remember(attachment, *serialNumber);
    } else if (!answered) {
        // It did not answer this time: it is the device read at this attachment before, if any.
        serialNumber = knownSerialNumbers().find(attachment);
    }
    if (!serialNumber) return true;
    linkSpec spec{};
    spec.type = linkTypeUSB;
    spec.serialNumber = *serialNumber;
    spec.model = descriptor.idProduct & 0xFF;
    spec.ipAddress = *serialNumber;
    return offerer.offer(spec);
}

void enumerateWith(libusb_context* context, Offerer& offerer) {
    libusb_device** devices = nullptr;
    ssize_t count = libusb_get_device_list(context, &devices);
    std::set<Attachment> attached;
    bool whole = true;
    for (ssize_t i = 0; i < count && whole; ++i)
        whole = offerDevice(devices[i], offerer, attached);
    if (count >= 0) {
        libusb_free_device_list(devices, 1);
        if (whole) knownSerialNumbers().keepOnly(attached);
    }
}

} // namespace

void enumerateUSB(Offerer& offerer) {
    if (libusb_context* shared = Helixwork_libusb_context()) {
        enumerateWith(shared, offerer);
        return;
    }
    if (heldContext().useHeld([&](libusb_context* held) { enumerateWith(held, offerer); })) return;
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0) return;
    enumerateWith(context, offerer);
    libusb_exit(context);
}

} // namespace oDiscoveryDetail

void oDiscovery_HoldUsbContext() {
    oDiscoveryDetail::heldContext().hold();
}

void oDiscovery_ReleaseUsbContext() {
    oDiscoveryDetail::heldContext().release();
}
