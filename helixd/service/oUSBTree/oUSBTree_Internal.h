#pragma once
// The classes behind the USB tree's plain functions: one libusb device list and its devices, with the
// strings, maximum speed and configuration descriptors of each read on first need and kept. Every libusb
// failure surfaces as libusb_exception.

#include "oUSBTree/LibusbException.h"
#include "oUSBTree/oUSBTree.h"
#include "software-common/Utilities/PortSpeed.h"

#include <libusb.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Owns one configuration descriptor.
class UsbDevConfig_s {
public:
    explicit UsbDevConfig_s(libusb_config_descriptor* descriptor = nullptr) noexcept
        : _descriptor(descriptor) {}
    ~UsbDevConfig_s();
    UsbDevConfig_s(UsbDevConfig_s&& other) noexcept
        : _descriptor(std::exchange(other._descriptor, nullptr)) {}
    UsbDevConfig_s& operator=(UsbDevConfig_s&& other) noexcept;
    UsbDevConfig_s(const UsbDevConfig_s&) = delete;
    UsbDevConfig_s& operator=(const UsbDevConfig_s&) = delete;

    const libusb_config_descriptor* get() const noexcept { return _descriptor; }

    uint8_t GetInterfacesCount() const;
    // An interface index not below the count, or a setting out of range, throws LIBUSB_ERROR_INVALID_PARAM.
    uint8_t GetInterfaceSettingsCount(int interface) const;
    oUSBTree_Classification_t GetInterfaceSettingClassification(int interface, int setting) const;
    // Every alternate setting of every interface, in order.
    void OnEachInterface(const std::function<void(const libusb_interface_descriptor&)>& fn) const;
    // Every endpoint of every alternate setting.
    void OnEachEndpoint(const std::function<void(const libusb_endpoint_descriptor&)>& fn) const;

private:
    const libusb_interface& interfaceAt(int interface) const;

    libusb_config_descriptor* _descriptor;
};

// What an opened device tells: its strings and the highest speed it supports. The device is open only
// while this is being made.
struct UsbDevFile_s {
    UsbDevFile_s(libusb_device* device, const libusb_device_descriptor& descriptor, libusb_speed speed);

    libusb_device_handle* handle = nullptr;
    std::string manufacturer;
    std::string product;
    std::string serialNumber;
    int maxSpeed = LIBUSB_SPEED_UNKNOWN; // libusb_speed numbering
};

// One listed device. The device reference belongs to the list that made the node.
struct UsbDevNode_s {
    explicit UsbDevNode_s(libusb_device* device);

    libusb_device* device;
    libusb_device_descriptor descriptor{};
    uint8_t depth = 0;
    uint8_t path[8] = {};
    libusb_speed speed = LIBUSB_SPEED_UNKNOWN; // as libusb reported it when the node was made
    // Read on first need and kept (the lazily read parts of a node that is otherwise only read).
    mutable std::unique_ptr<UsbDevFile_s> file;
    mutable std::unique_ptr<UsbDevConfig_s> activeConfig;
    mutable std::vector<UsbDevConfig_s> configs; // by configuration index

    uint16_t GetIdVendor() const noexcept { return descriptor.idVendor; }
    uint16_t GetIdProduct() const noexcept { return descriptor.idProduct; }
    oUSBTree_Path_t GetPath() const noexcept;
    oUSBTree_Classification_t GetDeviceClassification() const noexcept;
    libusb_speed GetSpeed() const;

    // These open the device on first need (GetFileHandle).
    const std::string& GetManufacturer() const;
    const std::string& GetProduct() const;
    const std::string& GetSerialNumber() const;
    int GetMaxSpeed() const;
    // Made on the first call and kept; a failure keeps nothing, so the next call tries again.
    UsbDevFile_s& GetFileHandle() const;

    const UsbDevConfig_s& GetActiveConfiguration() const;
    const UsbDevConfig_s& GetConfigurationByIndex(std::size_t index) const;
    void OnEachConfig(const std::function<void(const UsbDevConfig_s&)>& fn) const;
    void OnEachEndpoint(const std::function<void(const libusb_endpoint_descriptor&)>& fn) const;
};

// One snapshot of the devices. References of the snapshot form the window [total, total + length()); each
// refresh moves the window past the references of the previous one.
class LibusbDeviceList_t {
public:
    LibusbDeviceList_t() = default;
    ~LibusbDeviceList_t();
    LibusbDeviceList_t(const LibusbDeviceList_t&) = delete;
    LibusbDeviceList_t& operator=(const LibusbDeviceList_t&) = delete;

    void Refresh(libusb_context* ctx);
    std::size_t length() const noexcept { return _nodes.size(); }
    std::pair<std::size_t, std::size_t> GetWindow() const noexcept {
        return {_total, _total + _nodes.size()};
    }
    // A reference outside the window throws LIBUSB_ERROR_INVALID_PARAM.
    UsbDevNode_s& operator[](std::size_t reference);
    template <class Fn> void foreach (Fn&& fn) {
        for (std::size_t i = 0; i < _nodes.size(); ++i)
            fn(_nodes[i], _total + i);
    }

private:
    void freeList() noexcept;

    libusb_device** _list = nullptr;
    std::vector<UsbDevNode_s> _nodes;
    std::size_t _total = 0;
};

struct oUSBTree_s {
    libusb_context* context = nullptr;
    std::unique_ptr<LibusbDeviceList_t> list = std::make_unique<LibusbDeviceList_t>();
};

// A string descriptor as UTF-8; index 0 is the empty text. A failed transfer throws libusb_exception,
// invalid UTF-16 throws std::invalid_argument.
std::string getStringDescriptor(libusb_device_handle* handle, uint8_t index, uint16_t language);
// The highest speed the device supports, from its SuperSpeed capability and its current speed.
int GetMaxSpeed(libusb_device_handle* handle, int speed);
// PORT_SPEED numbers its speeds as libusb does.
PORT_SPEED AsCorvantaSpeed(int libusbSpeed) noexcept;
