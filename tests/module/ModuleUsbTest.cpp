// The way the service takes a hub: the maker's device is found by USB enumeration, its module connects
// as a USB link served by a broker, and client modules connect through the broker's port. The hub is
// an emulated one behind a faked USB device, for each of the three hub models.

#include "HubReadback.h"
#include "ModuleTestSupport.h"
#include "UsbMock.h"
#include "classes/Link.h"
#include "hub_emulator/HubUsbDevice.h"
#include "module/Module.h"
#include "module/PortClass.h"
#include "module/SystemClass.h"

#include <gtest/gtest.h>

#include <list>
#include <optional>

using namespace Corvanta::Helixwork;
using namespace moduletest;
namespace mock = helix::usbmock;

namespace {

class ModuleOverUsb : public ::testing::TestWithParam<uint8_t> {
protected:
    void SetUp() override {
        ASSERT_TRUE(mock::mockEnvironmentOrSkip());
        emu = std::make_unique<hubemu::HubEmulator>(*hubemu::HubProfile::forModel(GetParam()));
        bed = std::make_unique<mock::Testbed>();
        auto& root = bed->addRootHub(1);
        device = std::make_shared<hubemu::HubUsbDevice>(*emu);
        bed->addDevice(root, 2, hubemu::usbSpecFor(emu->profile()), device);
    }
    void TearDown() override {
        modules.clear(); // closes the client links, then the served USB link
        bed.reset();
        emu.reset();
    }

    std::optional<linkSpec> discover() {
        std::list<linkSpec> found;
        if (Link::sDiscover(linkTypeUSB, &found, loopback()) != oErrNone) return std::nullopt;
        for (const linkSpec& spec : found)
            if (spec.serialNumber == emu->profile().serialNumber) return spec;
        return std::nullopt;
    }

    Module& make(uint8_t address, bool networking) {
        modules.push_back(std::make_unique<Module>(address, networking, GetParam()));
        return *modules.back();
    }

    std::unique_ptr<hubemu::HubEmulator> emu;
    std::shared_ptr<hubemu::HubUsbDevice> device;
    std::unique_ptr<mock::Testbed> bed;
    std::vector<std::unique_ptr<Module>> modules;
};

TEST_P(ModuleOverUsb, FoundConnectedAndReadThroughItsBroker) {
    const auto spec = discover();
    ASSERT_TRUE(spec.has_value()) << "the faked hub is enumerated";
    EXPECT_EQ(spec->type, linkTypeUSB);
    EXPECT_EQ(spec->model, GetParam());

    Module& usb = make(0, true);
    ASSERT_EQ(usb.connectFromSpec(*spec), oErrNone);
    EXPECT_TRUE(usb.isConnected());
    EXPECT_EQ(usb.getModuleAddress(), emu->moduleAddress());
    oEtherConfig config;
    ASSERT_EQ(usb.getConfig(&config), oErrNone);
    ASSERT_NE(config.assignedPort, 0) << "the broker's port";
    EXPECT_EQ(config.networkInterface, loopback());

    // A client module as the device manager makes one: type 4 with the broker's address and port.
    Module& client = make(0, true);
    ASSERT_EQ(client.connectFromSpec(clientSpec(config.assignedPort, spec->serialNumber, GetParam())),
              oErrNone);
    EXPECT_EQ(client.getModuleAddress(), emu->moduleAddress());
    expectHubReadsAsEmulated(client, *emu);

    // The USB module's own link goes through the broker as well: a write there is seen by the client.
    PortClass written, seen;
    written.init(&usb, 1);
    seen.init(&client, 1);
    ASSERT_EQ(written.setEnabled(0), oErrNone);
    uint8_t enabled = 0xFF;
    ASSERT_EQ(seen.getEnabled(&enabled), oErrNone);
    EXPECT_EQ(enabled, 0);
}

TEST_P(ModuleOverUsb, ModuleConnectsThroughAnotherModulesLink) {
    const auto spec = discover();
    ASSERT_TRUE(spec.has_value());
    Module& usb = make(0, true);
    ASSERT_EQ(usb.connectFromSpec(*spec), oErrNone);

    Module& shared = make(usb.getModuleAddress(), true);
    ASSERT_EQ(shared.connectThroughLinkModule(&usb), oErrNone);
    EXPECT_TRUE(shared.isConnected());
    EXPECT_FALSE(shared.getNetworkingMode());
    linkSpec through{};
    ASSERT_EQ(shared.getLinkSpecifier(&through), oErrNone);
    EXPECT_EQ(through.type, linkTypeOEther);
    oEtherConfig config;
    ASSERT_EQ(usb.getConfig(&config), oErrNone);
    EXPECT_EQ(through.port, config.assignedPort);

    SystemClass system;
    system.init(&shared, 0);
    uint32_t serial = 0;
    ASSERT_EQ(system.getSerialNumber(&serial), oErrNone);
    EXPECT_EQ(serial, emu->profile().serialNumber);
    // Already connected: nothing is done.
    EXPECT_EQ(shared.connectThroughLinkModule(&usb), oErrNone);
}

TEST_P(ModuleOverUsb, ConnectsBySerialNumberAndByModel) {
    const uint32_t serial = emu->profile().serialNumber;
    Module& bySerial = make(0, true);
    ASSERT_EQ(bySerial.connect(linkTypeUSB, serial), oErrNone);
    EXPECT_EQ(bySerial.getModuleAddress(), emu->moduleAddress());
    SystemClass system;
    system.init(&bySerial, 0);
    uint8_t model = 0;
    ASSERT_EQ(system.getModel(&model), oErrNone);
    EXPECT_EQ(model, GetParam());
    EXPECT_EQ(bySerial.disconnect(), oErrNone);
    EXPECT_FALSE(bySerial.isConnected());

    // Serial number 0 picks the first device of the module's model.
    Module& byModel = make(0, true);
    ASSERT_EQ(byModel.discoverAndConnect(linkTypeUSB, 0), oErrNone);
    linkSpec spec{};
    ASSERT_EQ(byModel.getLinkSpecifier(&spec), oErrNone);
    EXPECT_EQ(spec.serialNumber, serial);
}

INSTANTIATE_TEST_SUITE_P(Models, ModuleOverUsb,
                         ::testing::Values(hubemu::kModelGoldfinch, hubemu::kModelStarling,
                                           hubemu::kModelNuthatch),
                         [](const auto& info) { return "model" + std::to_string(info.param); });

} // namespace
