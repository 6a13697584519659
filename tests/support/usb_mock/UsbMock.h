#pragma once
// Faked USB devices for tests: a umockdev testbed with a tree of root hubs, hubs and devices that libusb
// in this process (or in a child started with testbed.childEnvironment()) sees as real ones, and a
// device-side handler per device that answers its control and bulk/interrupt transfers.
//
// Usage (link helix_usb_mock and add USB_MOCK to helix_add_test, which links umockdev's preload library):
//
//   ASSERT_TRUE(helix::usbmock::mockEnvironmentOrSkip());   // CI fails here, a desk machine skips (77)
//   helix::usbmock::Testbed bed;                            // before libusb_init
//   auto& root = bed.addRootHub(1);                         // "usb1"
//   auto& hub = bed.addDevice(root, 2, helix::usbmock::hubSpec(0x0424, 0x2514, 4));   // "1-2"
//   helix::usbmock::DeviceSpec spec = ...;                  // descriptors, strings, BOS
//   auto pipe = std::make_shared<helix::usbmock::BulkPipe>();
//   auto& dev = bed.addDevice(hub, 3, spec, pipe);          // "1-2.3", port path 2.3
//   ... libusb_init, open, transfer ...
//   pipe->send({0x02, 0x00});                               // bytes for the next IN transfers
//   pipe->received();                                       // bytes the host wrote
//
// String descriptors (manufacturer, product, serial number), the BOS descriptor and the device and
// configuration descriptors are answered by DeviceHandler::control; bulk and interrupt transfers go to
// DeviceHandler::bulkOut / bulkIn (bulkIn without a value, or outReady false, keeps a transfer pending
// until the host's time-out). Handlers run on the testbed's own thread, one request at a time: never
// call libusb from them, and guard state shared with the test (BulkPipe does). Devices can be added and
// removed while libusb runs (hotplug). Under ThreadSanitizer, give the test
// ENVIRONMENT ${HELIX_USB_MOCK_TSAN_OPTIONS} (scripts/tsan.supp): GLib, umockdev and libudev are not
// instrumented.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace helix::usbmock {

struct EndpointSpec {
    uint8_t address;           // bit 7 set: IN
    uint8_t attributes = 0x02; // 2 bulk, 3 interrupt
    uint16_t maxPacketSize = 64;
    uint8_t interval = 0;
};

struct InterfaceSpec {
    uint8_t number = 0;
    uint8_t alternate = 0;
    uint8_t interfaceClass = 0xFF;
    uint8_t subclass = 0;
    uint8_t protocol = 0;
    std::vector<EndpointSpec> endpoints;
};

struct DeviceSpec {
    uint16_t vendorId = 0;
    uint16_t productId = 0;
    uint16_t bcdDevice = 0x0100;
    uint16_t bcdUSB = 0x0200;
    uint8_t deviceClass = 0;
    uint8_t deviceSubclass = 0;
    uint8_t deviceProtocol = 0;
    uint8_t maxPacketSize0 = 64;
    uint8_t maxPowerUnits = 50; // bMaxPower
    bool selfPowered = false;
    std::string manufacturer;              // string 1 (none when empty)
    std::string product;                   // string 2
    std::string serialNumber;              // string 3
    std::vector<InterfaceSpec> interfaces; // all in the single configuration, value 1
    std::vector<uint8_t> bos;              // raw BOS descriptor; empty: the request stalls
    std::string speed = "480";             // sysfs speed in Mbit/s: "1.5", "12", "480", "5000", ...
};

// A hub: class 9 with one interrupt IN endpoint.
DeviceSpec hubSpec(uint16_t vendorId, uint16_t productId, uint8_t ports, const std::string& speed = "480");

// The device descriptor and the configuration descriptor as the device sends them.
std::vector<uint8_t> deviceDescriptor(const DeviceSpec& spec);
std::vector<uint8_t> configurationDescriptor(const DeviceSpec& spec);

struct SetupPacket {
    uint8_t requestType;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    uint16_t length;
};

// Status codes are those a kernel puts into a finished transfer: 0, -EPIPE (stall), -EPROTO, -ENODEV...
struct ControlResult {
    std::vector<uint8_t> data; // IN data (cut to the request's length)
    int status = 0;
};

struct OutResult {
    size_t accepted; // bytes the device took
    int status = 0;
};

struct InResult {
    std::vector<uint8_t> data;
    int status = 0;
};

class DeviceHandler {
public:
    virtual ~DeviceHandler() = default;
    // The default answers GET_DESCRIPTOR for the device, configuration, string and BOS descriptors and
    // accepts standard requests without data; anything else stalls.
    virtual ControlResult control(const SetupPacket& setup, const std::vector<uint8_t>& outData);
    // Whether the device takes data on an OUT endpoint now. While false, OUT transfers stay pending (they
    // are asked again while the host waits, and the host's time-out cancels them). Default: always.
    virtual bool outReady(uint8_t endpoint);
    // The host sent data to an OUT endpoint. Default: everything accepted.
    virtual OutResult bulkOut(uint8_t endpoint, const std::vector<uint8_t>& data);
    // The host waits for up to maxLength bytes from an IN endpoint. No value keeps the transfer pending;
    // it is asked again while the host waits (and is cancelled by the host's time-out). Default: pending.
    virtual std::optional<InResult> bulkIn(uint8_t endpoint, size_t maxLength);
    // An errno to refuse the claim (EBUSY, ...), or 0.
    virtual int claimInterface(unsigned interfaceNumber);
    virtual int releaseInterface(unsigned interfaceNumber);
    // An errno to refuse clearing a halt, or 0.
    virtual int clearHalt(uint8_t endpoint);

    // Set by the testbed when the handler is attached.
    const DeviceSpec* spec = nullptr;
};

// A device whose bulk endpoints behave like a byte pipe, with faults that a test can switch on.
class BulkPipe : public DeviceHandler {
public:
    // Bytes for the host's next IN transfers (one transfer takes everything queued, up to its length).
    void send(const std::vector<uint8_t>& bytes);
    // Everything the host has written so far, in order, and the size of each OUT transfer.
    std::vector<uint8_t> received() const;
    std::vector<size_t> outTransferSizes() const; // finished OUT transfers
    size_t inTransferCount() const;               // IN transfers that delivered data or an error
    size_t clearHaltCount() const;

    // Faults. Once: the next OUT transfer takes only `accept` bytes and then fails with status; the next
    // IN transfer fails with status. Until changed: claims or clearing a halt fail with the errno (0: they
    // work again); while OUT is held the device takes no data, so the host's OUT transfers time out.
    void failNextOut(size_t accept, int status);
    void failNextIn(int status);
    void failClaim(int error);
    void failClearHalt(int error);
    void holdOut(bool hold);

    bool outReady(uint8_t endpoint) override;
    OutResult bulkOut(uint8_t endpoint, const std::vector<uint8_t>& data) override;
    std::optional<InResult> bulkIn(uint8_t endpoint, size_t maxLength) override;
    int claimInterface(unsigned interfaceNumber) override;
    int clearHalt(uint8_t endpoint) override;

private:
    mutable std::mutex mutex_;
    std::vector<uint8_t> toHost_;
    std::vector<uint8_t> received_;
    std::vector<size_t> outSizes_;
    size_t inTransfers_ = 0;
    size_t clearHalts_ = 0;
    std::optional<OutResult> outFault_;
    std::optional<int> inFault_;
    int claimError_ = 0;
    int clearHaltError_ = 0;
    bool holdOut_ = false;
};

class Testbed;

// One faked device in the tree.
class MockDevice {
public:
    const std::string& name() const { return name_; }       // sysfs name: "usb1", "1-2", "1-2.3"
    const std::string& sysPath() const { return sysPath_; } // "/sys/devices/..."
    std::string devNode() const;                            // "/dev/bus/usb/001/003"
    int bus() const { return bus_; }
    int address() const { return address_; }
    std::vector<uint8_t> portPath() const; // ports from the root hub down; empty for a root hub
    const DeviceSpec& spec() const { return spec_; }
    DeviceHandler& handler() { return *handler_; }

    MockDevice(const MockDevice&) = delete;
    MockDevice& operator=(const MockDevice&) = delete;
    ~MockDevice();

private:
    friend class Testbed;
    struct Ioctl;
    MockDevice() = default;
    std::string name_;
    std::string sysPath_;
    int bus_ = 0;
    int address_ = 0;
    DeviceSpec spec_;
    std::shared_ptr<DeviceHandler> handler_;
    Ioctl* ioctl_ = nullptr; // owned by its umockdev handler object, which this holds a reference to
};

class Testbed {
public:
    Testbed();
    ~Testbed();
    Testbed(const Testbed&) = delete;
    Testbed& operator=(const Testbed&) = delete;

    // Root hub of a bus ("usb<bus>", address 1).
    MockDevice& addRootHub(int bus, const std::string& speed = "480");
    // A device on a port of a hub (or root hub). The handler defaults to a plain DeviceHandler.
    MockDevice& addDevice(MockDevice& parent, uint8_t port, const DeviceSpec& spec,
                          std::shared_ptr<DeviceHandler> handler = nullptr);
    // Unplugs a device and everything below it. A host that still has one open sees it gone: pending and
    // new transfers fail (LIBUSB_ERROR_NO_DEVICE or _IO), and closing it is safe. Its handler is not
    // called again.
    void remove(MockDevice& device);

    // The testbed's root directory; a child process joins the testbed with these environment entries
    // ("UMOCKDEV_DIR=...", "LD_PRELOAD=libumockdev-preload.so.0", and ASAN_OPTIONS that let an
    // AddressSanitizer build start with the preload library). Its requests reach this process's handlers.
    std::string rootDir() const;
    std::vector<std::string> childEnvironment() const;

    // For a child that runs as another user (root owns the testbed): every user may read the faked sysfs
    // and reach the device handlers, but a device node opens for root only (libusb then reports access
    // denied), as on a machine where no udev rule grants access. Call once the devices are added.
    void openToOtherUsers();
    // Any user may open the device node, as a udev rule grants it.
    void grantAccess(const MockDevice& device);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// True when this process runs with umockdev's preload library, so faked devices work. When not: with CI
// set in the environment it returns false (the test must fail); otherwise it exits with 77, which CTest
// reports as skipped.
bool mockEnvironmentOrSkip();

} // namespace helix::usbmock
