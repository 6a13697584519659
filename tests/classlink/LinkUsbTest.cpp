// A Link to the emulated hub behind a faked USB device: connecting by USB with and without the local
// broker (the settings then hold the broker's port and interface, and a network client reaches the hub
// through it), and discovering the device by serial number and by model.

#include "EmulatedHub.h"

#include "UsbMock.h"
#include "support/oDefs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>

using namespace Corvanta::Helixwork;
using namespace classlinktest;
namespace mock = helix::usbmock;

namespace {

// The device side of the bulk endpoints: what the host writes goes to the emulated hub, what the hub
// sends is handed out to the host's IN transfers.
class EmulatorOnUsb : public mock::DeviceHandler {
public:
    // The hub is held by reference, so the emulator must outlive this handler; the fixture owns
    // both and resets the testbed in TearDown while the emulator is still alive.
    explicit EmulatorOnUsb(hubemu::HubEmulator& hub) : hub_(hub) {}

    // The endpoint number is ignored, so any OUT transfer feeds the hub. The whole buffer is
    // passed on and reported as fully taken with status 0.
    mock::OutResult bulkOut(uint8_t, const std::vector<uint8_t>& data) override {
        hub_.receive(data.data(), data.size());
        return {data.size(), 0};
    }
    // Hub output is collected into pending_ and handed out at most maxLength bytes at a time, with
    // the rest kept for later IN transfers. For example, 100 waiting bytes with maxLength 64 give
    // 64 now and 36 on the next call. With nothing waiting the result is nullopt.
    std::optional<mock::InResult> bulkIn(uint8_t, size_t maxLength) override {
        // The mutex serializes IN transfers over pending_; bulkOut does not touch pending_ and
        // takes no lock.
        std::lock_guard lock(mutex_);
        auto more = hub_.takeOutput();
        pending_.insert(pending_.end(), more.begin(), more.end());
        if (pending_.empty()) return std::nullopt;
        const size_t n = std::min(maxLength, pending_.size());
        mock::InResult result{{pending_.begin(), pending_.begin() + static_cast<long>(n)}, 0};
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(n));
        return result;
    }

private:
    hubemu::HubEmulator& hub_;
    std::mutex mutex_;
    std::vector<uint8_t> pending_;
};

// The serial is written as eight upper-case hex digits, and text has room for them plus the
// terminator; for example 0x1A2B becomes "00001A2B". The model goes in as productId. The single
// interface has endpoint 0x81, an IN endpoint because bit 7 is set, and endpoint 0x02 for OUT.
mock::DeviceSpec hubOnUsb(uint32_t serial, uint8_t model) {
    char text[9];
    std::snprintf(text, sizeof text, "%08X", serial);
    mock::DeviceSpec spec;
    spec.vendorId = oHELIXWORK_USB_VENDOR_ID;
    spec.productId = model;
    spec.manufacturer = "Helixwork";
    spec.product = "Hub";
    spec.serialNumber = text;
    spec.interfaces.push_back(mock::InterfaceSpec{0, 0, 0xFF, 0x88, 0x10, {{0x81}, {0x02}}});
    return spec;
}

class LinkClassOverUsb : public ::testing::Test {
protected:
    void SetUp() override {
        // Fails or skips the test before any device exists when the USB mock environment is not
        // available.
        ASSERT_TRUE(mock::mockEnvironmentOrSkip());
        bed = std::make_unique<mock::Testbed>();
        auto& root = bed->addRootHub(1);
        emulator = std::make_unique<hubemu::HubEmulator>(hubemu::HubProfile::goldfinch());
        // Serial and module address are read back from the emulator's own profile, so every
        // expectation compares against what the device really reports.
        serial = emulator->profile().serialNumber;
        module = emulator->moduleAddress();
        bed->addDevice(root, 2, hubOnUsb(serial, hubemu::kModelGoldfinch),
                       std::make_shared<EmulatorOnUsb>(*emulator));
    }
    void TearDown() override {
        // Links are destroyed before the testbed, so they shut down while the mock device still
        // exists.
        links.clear();
        bed.reset();
    }

    // The serial is put in both serialNumber and ipAddress, and the model is set, so the spec
    // names exactly the one emulated hub.
    linkSpec usbSpec() const {
        linkSpec spec{};
        spec.type = linkTypeUSB;
        spec.serialNumber = serial;
        spec.ipAddress = serial;
        spec.model = hubemu::kModelGoldfinch;
        return spec;
    }
    // Links are kept in the fixture so they outlive the test body until TearDown clears them.
    Link& newLink(const char* name) {
        links.push_back(std::make_unique<Link>(name));
        return *links.back();
    }
    // A read of item 8 of the system class must succeed without the error flag and return the
    // Goldfinch model byte.
    void expectModel(Link& link) {
        uei reply;
        ASSERT_EQ(ueiGet(link, module, hubemu::kClassSystem, 8, 0, &reply), oErrNone);
        EXPECT_FALSE(reply.specifier & UEI_SPECIFIER_ERROR);
        EXPECT_EQ(reply.value.byteValue, hubemu::kModelGoldfinch);
    }

    std::unique_ptr<mock::Testbed> bed;
    std::unique_ptr<hubemu::HubEmulator> emulator;
    std::vector<std::unique_ptr<Link>> links;
    uint32_t serial = 0;
    uint8_t module = 0;
};

// With the settings disabled before connecting, the link talks to the device directly, so no
// broker port is assigned.
TEST_F(LinkClassOverUsb, DirectUsbWithoutTheBroker) {
    Link& link = newLink("usb");
    oEtherConfig config;
    config.enabled = false;
    ASSERT_EQ(link.setConfig(config), oErrNone);
    ASSERT_EQ(link.setLinkSpecifier(usbSpec()), oErrNone);
    ASSERT_EQ(link.connect(), oErrNone);
    expectModel(link);
    uint8_t address = 0;
    ASSERT_EQ(link.getModuleAddress(&address), oErrNone);
    EXPECT_EQ(address, module);
    oEtherConfig after;
    link.getConfig(&after);
    EXPECT_EQ(after.assignedPort, 0) << "no broker";
}

// With default settings the connection goes through the local broker; while it holds the device,
// changing the settings is refused with oErrPermission.
TEST_F(LinkClassOverUsb, UsbThroughTheLocalBrokerAndANetworkClient) {
    Link& link = newLink("usb");
    ASSERT_EQ(link.setLinkSpecifier(usbSpec()), oErrNone);
    ASSERT_EQ(link.connect(), oErrNone);
    expectModel(link);
    oEtherConfig config;
    ASSERT_EQ(link.getConfig(&config), oErrNone);
    EXPECT_NE(config.assignedPort, 0) << "the broker's port";
    EXPECT_EQ(config.networkInterface, oETHER_LOOPBACK_INTERFACE);
    EXPECT_EQ(link.setConfig(oEtherConfig()), oErrPermission);

    // What the device manager does for a client module: a network-client specifier from the settings.
    Link& client = newLink("client");
    linkSpec spec{};
    // The client reaches the hub only through the broker's loopback interface and port that were
    // read from the first link's settings.
    oLinkSpec_InitBroker(&spec, serial, hubemu::kModelGoldfinch, config.networkInterface,
                         config.assignedPort);
    ASSERT_EQ(client.setLinkSpecifier(spec), oErrNone);
    ASSERT_EQ(client.connect(), oErrNone);
    expectModel(client);
}

TEST_F(LinkClassOverUsb, DiscoverBySerialNumberAndByModel) {
    // Disabling both the settings and the fallback forces a direct USB search.
    oEtherConfig direct;
    direct.enabled = false;
    direct.fallback = false;
    Link& bySerial = newLink("serial");
    ASSERT_EQ(bySerial.setConfig(direct), oErrNone);
    // A serial number with model 0 searches by serial alone.
    ASSERT_EQ(bySerial.discoverAndConnect(linkTypeUSB, serial, 0), oErrNone);
    expectModel(bySerial);
    linkSpec spec{};
    ASSERT_EQ(bySerial.getLinkSpecifier(&spec), oErrNone);
    EXPECT_EQ(spec.type, linkTypeUSB);
    EXPECT_EQ(spec.serialNumber, serial);
    bySerial.disconnect();

    Link& byModel = newLink("model");
    ASSERT_EQ(byModel.setConfig(direct), oErrNone);
    // Only a Goldfinch is attached, so searching for a Starling finds nothing, and the search by
    // the Goldfinch model then succeeds.
    EXPECT_EQ(byModel.discoverAndConnect(linkTypeUSB, 0, hubemu::kModelStarling), oErrNotFound);
    ASSERT_EQ(byModel.discoverAndConnect(linkTypeUSB, 0, hubemu::kModelGoldfinch), oErrNone);
    expectModel(byModel);

    std::list<linkSpec> found;
    // The listing sees exactly the one attached device, even though byModel is still connected to
    // it.
    ASSERT_EQ(Link::sDiscover(linkTypeUSB, &found, 0), oErrNone);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().serialNumber, serial);
}

} // namespace
