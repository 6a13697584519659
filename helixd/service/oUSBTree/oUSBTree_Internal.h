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
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class UsbDeviceCache;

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
// while this is being made. A device that cannot be opened (on Linux, every device this user has no
// access to) takes its texts from what the kernel read when it was plugged in, and its highest speed from
// its current one; only when the kernel has nothing either does making this fail, with the open's error.
struct UsbDevFile_s {
    UsbDevFile_s(libusb_device* device, const libusb_device_descriptor& descriptor, libusb_speed speed);

    libusb_device_handle* handle = nullptr;
    std::string manufacturer;
    std::string product;
    std::string serialNumber;
    int maxSpeed = LIBUSB_SPEED_UNKNOWN; // libusb_speed numbering
    // False when a string request failed: a device just plugged in or busy may answer it next time.
    bool textsComplete = true;

private:
    void readFromKernel(libusb_device* device, libusb_speed speed, int openError);
};

// The parts of a device that are read on first need and kept: its strings and highest speed, and its
// configuration descriptors. Made once read, they never change, so references to them stay good while
// the readings live. Shared by the nodes of one device in every tree made with a UsbDeviceCache, which
// may run on several threads: the mutex guards the making.
struct UsbDevReadings {
    std::mutex mutex;
    std::unique_ptr<UsbDevFile_s> file;
    std::unique_ptr<UsbDevConfig_s> activeConfig;
    std::deque<UsbDevConfig_s> configs; // by configuration index; a deque keeps references on growth
};

// One listed device. The device reference belongs to the list that made the node.
struct UsbDevNode_s {
    // Readings of the device's earlier nodes, or none for a fresh start.
    explicit UsbDevNode_s(libusb_device* device, std::shared_ptr<UsbDevReadings> readings = nullptr);

    libusb_device* device;
    libusb_device_descriptor descriptor{};
    uint8_t depth = 0;
    uint8_t path[8] = {};
    uint8_t address = 0;                       // the bus address the device was given when plugged in
    libusb_speed speed = LIBUSB_SPEED_UNKNOWN; // as libusb reported it when the node was made
    std::shared_ptr<UsbDevReadings> readings;  // never null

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

    // With a cache, each node takes the readings of its device from earlier trees (a device is read once
    // while it stays where it is), and the cache forgets the devices that are no longer listed.
    void Refresh(libusb_context* ctx, UsbDeviceCache* cache = nullptr);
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
    UsbDeviceCache* cache = nullptr; // not owned; none: every tree reads its devices afresh
    std::unique_ptr<LibusbDeviceList_t> list = std::make_unique<LibusbDeviceList_t>();
};

// A string descriptor as UTF-8; index 0 is the empty text. A failed transfer throws libusb_exception,
// invalid UTF-16 throws std::invalid_argument.
std::string getStringDescriptor(libusb_device_handle* handle, uint8_t index, uint16_t language);
// The highest speed the device supports, from its SuperSpeed capability and its current speed; a null
// handle (a device that could not be opened) gives the current speed's answer alone.
int GetMaxSpeed(libusb_device_handle* handle, int speed);
// PORT_SPEED numbers its speeds as libusb does.
PORT_SPEED AsCorvantaSpeed(int libusbSpeed) noexcept;
