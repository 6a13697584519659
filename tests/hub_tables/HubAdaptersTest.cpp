// The entity adapters against an emulated hub over a direct loopback link: values converted as the
// device-state records want them, and device errors passed on unchanged.

#include "HubTables/Hardcoded.h"
#include "HubTables/PortClass.h"
#include "HubTables/SystemClass.h"
#include "hub_emulator/HubEmulator.h"
#include "hub_emulator/TcpHubServer.h"
#include "module/Module.h"
#include "support/oVersion.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "VariantResult.h"

#include <memory>

using namespace Corvanta::Helixwork;

namespace {

using hubtabletest::errorOf;
using hubtabletest::valueOf;

// Each test gets a fresh emulator of the parameter's model, served over TCP on loopback, plus a
// Module connected to it through a link spec. system and usb are bound to index 0 of that module.
class AdaptersOnHub : public ::testing::TestWithParam<uint8_t> {
protected:
    void SetUp() override {
        // The profile lookup is dereferenced without a check, so every parameter must be a model
        // it knows.
        emu = std::make_unique<hubemu::HubEmulator>(*hubemu::HubProfile::forModel(GetParam()));
        server = std::make_unique<hubemu::TcpHubServer>(*emu);
        // The port the server ends up on is read after start and put into the link spec below.
        ASSERT_TRUE(server->start());
        module = std::make_unique<Module>(0, true, GetParam());
        linkSpec spec{};
        spec.type = linkTypeTCPIP;
        // INADDR_LOOPBACK is in host byte order; htonl converts it to network order for the spec.
        spec.ipAddress = htonl(INADDR_LOOPBACK);
        spec.port = server->port();
        ASSERT_EQ(module->connectFromSpec(spec), oErrNone);
        system.init(module.get(), 0);
        usb.init(module.get(), 0);
    }
    void TearDown() override {
        // Reverse order of creation: the module's link closes first, then the server, which holds
        // a reference to the emulator and so must go before it.
        module.reset();
        server.reset();
        emu.reset();
    }

    std::unique_ptr<hubemu::HubEmulator> emu;
    std::unique_ptr<hubemu::TcpHubServer> server;
    std::unique_ptr<Module> module;
    SystemClass system;
    USBSystemClass usb;
};

TEST_P(AdaptersOnHub, SystemValues) {
    const hubemu::HubProfile profile = emu->profile();
    EXPECT_EQ(valueOf(getSerialNumberOf(system)), profile.serialNumber);
    EXPECT_EQ(valueOf(getModuleTypeOf(system)), static_cast<ModuleType>(GetParam()));
    // The firmware version is held packed in one number. The test unpacks it with the same
    // oVersion helpers and compares the three parts.
    const uint32_t packed = emu->value(hubemu::kClassSystem, 7)->number;
    EXPECT_EQ(valueOf(getFirmwareVersionOf(system)),
              HelixworkSupplementary::Version(oVersion_ParseMajor(packed), oVersion_ParseMinor(packed),
                                              oVersion_ParsePatch(packed)));
    // An empty stored value must read as no custom name, not as an empty string.
    const std::vector<uint8_t> stored = emu->value(hubemu::kClassSystem, 32)->bytes;
    const auto name = valueOf(getCustomNameOf(system));
    if (stored.empty())
        EXPECT_FALSE(name) << "a hub without a stored name has no custom name";
    else
        EXPECT_EQ(*name, std::string(stored.begin(), stored.end()));
    EXPECT_EQ(valueOf(getUpstreamPortOf(usb)), emu->value(hubemu::kClassUSBSystem, 2)->number);
    // Only the stored value 2 counts as automatic selection; any other value must read as false.
    EXPECT_EQ(valueOf(getUpstreamPortSelectionIsAutomatic(usb)),
              emu->value(hubemu::kClassUSBSystem, 10)->number == 2);
    // The module's port count must equal the profile's count of port-class entities.
    EXPECT_EQ(valueOf(getPortQuantityOf(*module)), profile.classQuantity(hubemu::kClassPort));
    EXPECT_EQ(valueOf(getClassQuantityOf(*module, hubemu::kClassUSBSystem)), 1);
}

TEST_P(AdaptersOnHub, EveryPortHasTableEntriesAndReadsAsEmulated) {
    // The count comes from the hub, so the built-in tables are checked against what the device
    // reports.
    const uint8_t ports = valueOf(getPortQuantityOf(*module));
    ASSERT_GT(ports, 0);
    const auto model = valueOf(getModuleTypeOf(system));
    for (uint8_t i = 0; i < ports; ++i) {
        SCOPED_TRACE("port " + std::to_string(i));
        // Every index the hub reports must have both a physical name and a data-role list in the
        // tables.
        EXPECT_EQ(errorOf(portPhysicalNameFor(model, i)), oErrNone) << "every reported port has a name";
        EXPECT_EQ(errorOf(getPortDataRolesFor(model, i)), oErrNone);
        PortClass port;
        port.init(module.get(), i);
        EXPECT_EQ(
            valueOf(getHighestCurrentDataSpeedOf(port)),
            highestSpeedFromSpeedBitmap(static_cast<uint8_t>(emu->value(hubemu::kClassPort, 32, i)->number)));
        EXPECT_EQ(valueOf(getPortDatalRoleOf(port)),
                  static_cast<PortDataRole>(emu->value(hubemu::kClassPort, 31, i)->number));
        EXPECT_EQ(valueOf(getEnabledOf(port)), emu->value(hubemu::kClassPort, 5, i)->number != 0);
        // The stored number is cast to signed, so negative microvolts stay negative.
        const int32_t microvolts = static_cast<int32_t>(emu->value(hubemu::kClassPort, 1, i)->number);
        EXPECT_EQ(valueOf(getVbusVoltageOf(port)), voltageFromMicrovolts(microvolts));
        const int32_t microamperes = static_cast<int32_t>(emu->value(hubemu::kClassPort, 2, i)->number);
        EXPECT_EQ(valueOf(getVbusCurrentOf(port)), amperesFromMicroamperes(microamperes));
        const std::vector<uint8_t> stored = emu->value(hubemu::kClassPort, 27, i)->bytes;
        const auto name = valueOf(getCustomNameOf(port));
        // A name is present exactly when the stored bytes are not empty.
        EXPECT_EQ(name.has_value(), !stored.empty());
        if (name) {
            EXPECT_EQ(*name, std::string(stored.begin(), stored.end()));
        }
    }
    // The first index past the reported ports has no table entry.
    EXPECT_EQ(errorOf(portPhysicalNameFor(model, ports)), oErrParam) << "no name past the hub's ports";
}

// The name lambda turns the numeric parameter into test names of the form model followed by the
// number.
INSTANTIATE_TEST_SUITE_P(Models, AdaptersOnHub,
                         ::testing::Values(hubemu::kModelGoldfinch, hubemu::kModelStarling,
                                           hubemu::kModelNuthatch),
                         [](const auto& info) { return "model" + std::to_string(info.param); });

// Same fixture, instantiated for one model only, for tests that use its port indexes 0 to 2.
class AdaptersOnGoldfinch : public AdaptersOnHub {};

TEST_P(AdaptersOnGoldfinch, DeviceErrorsPassUnchanged) {
    hubemu::Faults faults;
    // No option is given, so every option of port entity 1 fails with the range code, as the six
    // getters below show.
    faults.entityError = hubemu::EntityError{hubemu::kClassPort, 1, std::nullopt, hubemu::kCodeRange};
    emu->setFaults(faults);
    PortClass broken, fine;
    broken.init(module.get(), 1);
    fine.init(module.get(), 0);
    // Each adapter must return the device code as its oErr instead of a converted value.
    EXPECT_EQ(errorOf(getVbusVoltageOf(broken)), oErrRange);
    EXPECT_EQ(errorOf(getCustomNameOf(broken)), oErrRange);
    EXPECT_EQ(errorOf(getEnabledOf(broken)), oErrRange);
    EXPECT_EQ(errorOf(getHighestCurrentDataSpeedOf(broken)), oErrRange);
    EXPECT_EQ(errorOf(getPortDatalRoleOf(broken)), oErrRange);
    EXPECT_EQ(errorOf(getVbusCurrentOf(broken)), oErrRange);
    // Port 0 is not covered by the fault and still reads normally.
    EXPECT_EQ(errorOf(getEnabledOf(fine)), oErrNone);

    // Assigning entityError again replaces the port fault; now only option 9 of system entity 0
    // fails.
    faults.entityError = hubemu::EntityError{hubemu::kClassSystem, 0, 9, hubemu::kCodeInvalidOption};
    emu->setFaults(faults);
    EXPECT_EQ(errorOf(getSerialNumberOf(system)), oErrInvalidOption);
    EXPECT_EQ(errorOf(getModuleTypeOf(system)), oErrNone) << "only option 9 fails";
}

TEST_P(AdaptersOnGoldfinch, ReadsWhatTheHubHoldsNow) {
    const std::string longName(200, 'n');
    emu->setValue({hubemu::kClassPort, 27, 2}, hubemu::Value::text(longName), hubemu::kGetSet);
    // 7 has no role name, like the unnamed role 4 in the name tables, yet the adapter must pass it
    // through unchanged.
    emu->setValue({hubemu::kClassPort, 31, 2}, hubemu::Value::u8(7));
    // -1500 microvolts must read back as -0.0015 V, with rawValue keeping -1500.
    emu->setValue({hubemu::kClassPort, 1, 2}, hubemu::Value::s32(-1500));
    // Stored packed by oVersion_Pack(3, 1, 4) and expected back as Version(3, 1, 4).
    emu->setValue({hubemu::kClassSystem, 7, 0}, hubemu::Value::u32(oVersion_Pack(3, 1, 4)));
    emu->setValue({hubemu::kClassUSBSystem, 10, 0}, hubemu::Value::u8(2), hubemu::kGetSet);
    PortClass port;
    port.init(module.get(), 2);
    EXPECT_EQ(*valueOf(getCustomNameOf(port)), longName) << "a name over several byte-array packets";
    EXPECT_EQ(static_cast<int>(valueOf(getPortDatalRoleOf(port))), 7) << "kept as it came";
    const Voltage v = valueOf(getVbusVoltageOf(port));
    EXPECT_DOUBLE_EQ(v.value, -0.0015);
    EXPECT_EQ(v.rawValue, -1500);
    EXPECT_EQ(valueOf(getFirmwareVersionOf(system)), HelixworkSupplementary::Version(3, 1, 4));
    EXPECT_TRUE(valueOf(getUpstreamPortSelectionIsAutomatic(usb)));
    // Changing the stored value between two reads shows that the adapter asks the hub each time
    // instead of keeping its first answer.
    emu->setValue({hubemu::kClassUSBSystem, 10, 0}, hubemu::Value::u8(1), hubemu::kGetSet);
    EXPECT_FALSE(valueOf(getUpstreamPortSelectionIsAutomatic(usb)));
}

INSTANTIATE_TEST_SUITE_P(Goldfinch, AdaptersOnGoldfinch, ::testing::Values(hubemu::kModelGoldfinch),
                         [](const auto& info) { return "model" + std::to_string(info.param); });

} // namespace
