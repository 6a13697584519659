// USB enumeration of the maker's devices over faked USB devices (umockdev).

#include "FirstModuleChecks.h"
#include "UsbMock.h"

#include "discovery/oDiscovery.h"
#include "support/oDefs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using helix::usbmock::DeviceSpec;

struct FakeDevice {
    uint16_t vendorId;
    uint16_t productId;
    std::string serialNumber; // empty: the device has no serial number string
    bool openable = true;     // false: no device node, so opening it fails
    std::shared_ptr<helix::usbmock::DeviceHandler> handler = nullptr; // null: the mock's default answers
};

// A device that answers its descriptor requests until told to fail the serial-number string's.
class FlakySerialNumber : public helix::usbmock::DeviceHandler {
public:
    explicit FlakySerialNumber(int status) : status_(status) {}
    void failReads(bool fail) { failing_ = fail; }
    helix::usbmock::ControlResult control(const helix::usbmock::SetupPacket& setup,
                                          const std::vector<uint8_t>& outData) override {
        const bool serialString = setup.requestType == 0x80 && setup.request == 6 && setup.value == 0x0303;
        if (serialString && failing_) return {{}, status_};
        return DeviceHandler::control(setup, outData);
    }

private:
    const int status_;
    std::atomic<bool> failing_ = false;
};

// Faked devices on the ports of one root hub, in the order they are added.
class FakeUsbBus {
public:
    FakeUsbBus() : root_(bed_.addRootHub(1)) {}

    helix::usbmock::MockDevice& add(const FakeDevice& device) {
        DeviceSpec spec;
        spec.vendorId = device.vendorId;
        spec.productId = device.productId;
        spec.serialNumber = device.serialNumber;
        auto& added = bed_.addDevice(root_, ++port_, spec, device.handler);
        if (!device.openable) std::filesystem::remove(bed_.rootDir() + added.devNode());
        return added;
    }
    void remove(helix::usbmock::MockDevice& device) { bed_.remove(device); }

private:
    helix::usbmock::Testbed bed_;
    helix::usbmock::MockDevice& root_;
    uint8_t port_ = 0;
};

class UsbEnumeration : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(helix::usbmock::mockEnvironmentOrSkip()); }

    static std::vector<linkSpec> enumerate() {
        std::vector<linkSpec> found;
        auto collect = [](const linkSpec* spec, bool* taken, void* reference) {
            static_cast<std::vector<linkSpec>*>(reference)->push_back(*spec);
            *taken = true;
            return true;
        };
        uint8_t taken = oDiscovery_EnumerateModules(linkTypeUSB, collect, &found, 0);
        EXPECT_EQ(taken, found.size());
        return found;
    }
};

TEST_F(UsbEnumeration, ReportsOnlyTheMakersDevicesWithEightHexDigitSerials) {
    FakeUsbBus bus;
    struct Case {
        FakeDevice device;
        bool reported;
        uint32_t serialNumber;
        uint32_t model;
    };
    const std::vector<Case> cases = {
        // Plugged in first, so the enumeration has to go on past it.
        {{oHELIXWORK_USB_VENDOR_ID, 0x0018, "66666666", false}, false, 0, 0}, // cannot be opened
        {{oHELIXWORK_USB_VENDOR_ID, 0x0013, "1A2B3C4D"}, true, 0x1A2B3C4D, 19},
        {{oHELIXWORK_USB_VENDOR_ID, 0x0011, "0000abcd"}, true, 0x0000ABCD, 17},
        {{oHELIXWORK_USB_VENDOR_ID, 0x7F18, "FFFFFFFF"}, true, 0xFFFFFFFF, 24}, // model is the low byte
        {{oHELIXWORK_USB_VENDOR_ID, 0x8001, "11111111"}, false, 0, 0},          // outside the family
        {{oHELIXWORK_USB_VENDOR_ID, 0x0013, "2222222"}, false, 0, 0},           // 7 characters
        {{oHELIXWORK_USB_VENDOR_ID, 0x0013, "333333333"}, false, 0, 0},         // 9 characters
        {{oHELIXWORK_USB_VENDOR_ID, 0x0013, "4444444G"}, false, 0, 0},          // not hexadecimal
        {{oHELIXWORK_USB_VENDOR_ID, 0x0013, ""}, false, 0, 0},                  // no serial string
        {{0x1234, 0x0013, "55555555"}, false, 0, 0},                            // another vendor
    };
    for (const auto& c : cases)
        bus.add(c.device);

    std::map<uint32_t, linkSpec> bySerial;
    for (const auto& spec : enumerate())
        bySerial[spec.serialNumber] = spec;
    size_t expected = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device.serialNumber);
        if (!c.reported) continue;
        ++expected;
        ASSERT_EQ(bySerial.count(c.serialNumber), 1u);
        const linkSpec& spec = bySerial[c.serialNumber];
        EXPECT_EQ(spec.type, linkTypeUSB);
        EXPECT_EQ(spec.model, c.model);
        EXPECT_EQ(spec.ipAddress, c.serialNumber);
        EXPECT_EQ(spec.module, 0u);
        EXPECT_EQ(spec.router, 0u);
        EXPECT_EQ(spec.routerSerialNumber, 0u);
        EXPECT_EQ(spec.port, 0u);
    }
    EXPECT_EQ(bySerial.size(), expected);
}

// In ascending order: the bus's order is not the point here.
std::vector<uint32_t> serialsOf(const std::vector<linkSpec>& specs) {
    std::vector<uint32_t> serials;
    for (const auto& spec : specs)
        serials.push_back(spec.serialNumber);
    std::sort(serials.begin(), serials.end());
    return serials;
}

// A device that stays attached keeps its place in the enumeration when reading its serial number fails
// once in a while; one that was never read, or comes back at a new address, is reported only once read.
TEST_F(UsbEnumeration, AttachedDeviceIsStillReportedWhenItsSerialNumberReadFails) {
    for (int status : {-EPIPE, -EPROTO, -ETIMEDOUT}) {
        SCOPED_TRACE(status);
        FakeUsbBus bus;
        auto steady = std::make_shared<FlakySerialNumber>(status);
        auto fresh = std::make_shared<FlakySerialNumber>(status);
        auto& first = bus.add({oHELIXWORK_USB_VENDOR_ID, 0x0013, "0000A001", true, steady});
        bus.add({oHELIXWORK_USB_VENDOR_ID, 0x0011, "0000A002"});
        EXPECT_EQ(serialsOf(enumerate()), (std::vector<uint32_t>{0x0000A001, 0x0000A002}));

        steady->failReads(true);
        fresh->failReads(true);
        bus.add({oHELIXWORK_USB_VENDOR_ID, 0x0013, "0000A003", true, fresh});
        EXPECT_EQ(serialsOf(enumerate()), (std::vector<uint32_t>{0x0000A001, 0x0000A002}))
            << "the attached device read before is still there; the new one is not known yet";

        // Unplugged and plugged in again: a new attachment, so its number has to be read afresh.
        bus.remove(first);
        EXPECT_EQ(serialsOf(enumerate()), (std::vector<uint32_t>{0x0000A002}));
        bus.add({oHELIXWORK_USB_VENDOR_ID, 0x0013, "0000A001", true, steady});
        EXPECT_EQ(serialsOf(enumerate()), (std::vector<uint32_t>{0x0000A002}));
        steady->failReads(false);
        fresh->failReads(false);
        EXPECT_EQ(serialsOf(enumerate()), (std::vector<uint32_t>{0x0000A001, 0x0000A002, 0x0000A003}));
    }
}

TEST_F(UsbEnumeration, FindAndEarlyEndStopTheEnumeration) {
    FakeUsbBus bus;
    bus.add({oHELIXWORK_USB_VENDOR_ID, 0x0013, "00000000"});
    bus.add({oHELIXWORK_USB_VENDOR_ID, 0x0011, "0000002A"});
    bus.add({oHELIXWORK_USB_VENDOR_ID, 0x0018, "0000002B"});

    linkSpec* spec = oDiscovery_FindModule(linkTypeUSB, 0x2B, 0);
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->model, 24u);
    oLinkSpec_Destroy(&spec);
    EXPECT_EQ(oDiscovery_FindModule(linkTypeUSB, 0x2C, 0), nullptr);

    ASSERT_NO_FATAL_FAILURE(expectFirstModuleAndEnumerationThatStopsEarly(linkTypeUSB));
}

TEST_F(UsbEnumeration, EmptyBusFindsNothing) {
    FakeUsbBus bus;
    EXPECT_TRUE(enumerate().empty());
    EXPECT_EQ(oDiscovery_FindFirstModule(linkTypeUSB, 0), nullptr);
}

} // namespace
