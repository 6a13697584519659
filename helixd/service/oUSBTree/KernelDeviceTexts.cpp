#include "oUSBTree/KernelDeviceTexts.h"

#include <libudev.h>

#include <charconv>
#include <memory>
#include <string_view>

namespace {

struct UdevDeleter {
    void operator()(udev* u) const noexcept { udev_unref(u); }
};
struct UdevDeviceDeleter {
    void operator()(udev_device* d) const noexcept { udev_device_unref(d); }
};

// The kernel's name of the device: "usb<bus>" for a root hub, else "<bus>-<port>.<port>...".
std::string sysName(uint8_t bus, const uint8_t* ports, uint8_t portCount) {
    if (portCount == 0) return "usb" + std::to_string(bus);
    std::string name = std::to_string(bus) + "-";
    for (uint8_t i = 0; i < portCount; ++i) {
        if (i > 0) name += '.';
        name += std::to_string(ports[i]);
    }
    return name;
}

std::string attribute(udev_device* device, const char* name) {
    const char* value = udev_device_get_sysattr_value(device, name);
    return value != nullptr ? value : "";
}

bool attributeIs(udev_device* device, const char* name, unsigned expected) {
    const char* value = udev_device_get_sysattr_value(device, name);
    if (value == nullptr) return false;
    const std::string_view text(value);
    unsigned number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && number == expected;
}

} // namespace

std::optional<KernelDeviceTexts> readKernelDeviceTexts(uint8_t bus, const uint8_t* ports, uint8_t portCount,
                                                       uint8_t address) {
    // A context per call: libudev contexts must not be shared between threads, and a device is read once.
    std::unique_ptr<udev, UdevDeleter> context(udev_new());
    if (!context) return std::nullopt;
    const std::string name = sysName(bus, ports, portCount);
    std::unique_ptr<udev_device, UdevDeviceDeleter> device(
        udev_device_new_from_subsystem_sysname(context.get(), "usb", name.c_str()));
    if (!device) return std::nullopt;
    // Interfaces share the subsystem; and the port may hold another device by now.
    const char* type = udev_device_get_devtype(device.get());
    if (type == nullptr || std::string_view(type) != "usb_device") return std::nullopt;
    if (!attributeIs(device.get(), "busnum", bus) || !attributeIs(device.get(), "devnum", address))
        return std::nullopt;
    return KernelDeviceTexts{attribute(device.get(), "manufacturer"), attribute(device.get(), "product"),
                             attribute(device.get(), "serial")};
}
