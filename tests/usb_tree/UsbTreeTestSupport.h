#pragma once
// Shared by the USB tree, port mapping and USB device list tests: a libusb context made after the faked
// devices, a fixture that lists a faked tree, device specs for the maker's hubs and ordinary devices, BOS
// descriptors, and a look-up of a device's tree reference by its identifiers.

#include "UsbMock.h"
#include "oUSBTree/oUSBTree.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace usbtree_test {

namespace mock = helix::usbmock;

struct ContextDeleter {
    void operator()(libusb_context* c) const { libusb_exit(c); }
};
using Context = std::unique_ptr<libusb_context, ContextDeleter>;

// Made after the testbed holds its devices: libusb reads their descriptors when it first sees them.
Context makeContext();

struct TreeDeleter {
    void operator()(oUSBTree_s* tree) const { oUSBTree_Destroy(&tree); }
};
using Tree = std::unique_ptr<oUSBTree_s, TreeDeleter>;

Tree makeTree(libusb_context* context);
// Lists the devices (capacity 256) and returns their references.
std::vector<size_t> listDevices(oUSBTree_s* tree);
// The reference of the device with these identifiers among refs; none when it is not listed.
std::optional<size_t> findRef(oUSBTree_s* tree, const std::vector<size_t>& refs, uint16_t vendorId,
                              uint16_t productId);

// A faked USB tree that a test fills, then lists on a fresh context and tree.
class UsbTreeFixture : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(mock::mockEnvironmentOrSkip()); }

    // The testbed must be complete by now: libusb reads the descriptors when it first sees a device.
    void list();
    // The reference of a listed device; a failure and a reference that no search can take when it is not
    // listed.
    size_t refOf(uint16_t vendorId, uint16_t productId);

    mock::Testbed bed;
    Context context;
    Tree tree;
    std::vector<size_t> refs;
};

// One of the maker's hubs: the maker's vendor identifier, the model number as product identifier.
mock::DeviceSpec makerHubSpec(uint16_t model, const std::string& product, const std::string& serial,
                              uint8_t ports = 7);
// An ordinary device with one vendor interface and one bulk endpoint pair.
mock::DeviceSpec plainDeviceSpec(uint16_t vendorId, uint16_t productId,
                                 const std::string& product = "Widget");

// A BOS descriptor with the given device capabilities (each a complete capability descriptor).
std::vector<uint8_t> bosDescriptor(const std::vector<std::vector<uint8_t>>& capabilities);
// A SuperSpeed USB device capability with this wSpeedSupported.
std::vector<uint8_t> superSpeedCapability(uint16_t speedsSupported);

// Replaces the configuration descriptors that libusb reads from sysfs (call before makeContext): the
// device descriptor's configuration count follows the number of configurations given.
void replaceConfigurations(const mock::Testbed& bed, const mock::MockDevice& device,
                           const std::vector<std::vector<uint8_t>>& configurations);

// Writes one of the device's sysfs attributes, as the kernel shows it (text attributes end in "\n").
void setKernelAttribute(const mock::Testbed& bed, const mock::MockDevice& device, const std::string& name,
                        const std::string& value);

// Makes opening the device fail with LIBUSB_ERROR_IO, or work again.
void hideDeviceNode(const mock::Testbed& bed, const mock::MockDevice& device);
void restoreDeviceNode(const mock::Testbed& bed, const mock::MockDevice& device);

} // namespace usbtree_test
