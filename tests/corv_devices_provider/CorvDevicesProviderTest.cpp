// The maker's device list from a manager whose attached devices the test chooses: every device listed in
// the manager's order whatever its model, router fields only when set, model names, and the JSON text.

#include "CorvDevicesProvider/CorvDevicesProvider.h"
#include "software-common/DataAdapters/EncodeAdapters.h"

#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Corvanta::DataAdapters::AsJsonifiedString;
using Helixd::CorvantaDevices::asDeviceDetailsJson;
using Helixd::CorvantaDevices::deviceDetailsJson;

// A manager that reports the devices the test gives it and never starts.
class ListedDevices : public HelixManager {
public:
    // The base class is given a store holding the default configuration, since a manager needs one
    // even though this one is never started.
    ListedDevices()
        : HelixManager(std::make_shared<Helixd::Configuration::ConfigStore_t>(
              Helixd::Configuration::getDefaultConfiguration())) {}
    // Returns a copy of the vector, so the provider sees whatever the test last put in devices at
    // the moment it asks.
    std::vector<Helixd::HelixManager::deviceDetails> getAvailableDevices() override { return devices; }
    // Public so each test can assign or erase entries directly, before or between calls to the
    // provider.
    std::vector<Helixd::HelixManager::deviceDetails> devices;
};

// Fills only the link specification; router and routerSerial default to 0, which the cases below
// expect to be treated as not set.
Helixd::HelixManager::deviceDetails device(linkType type, uint32_t serial, uint32_t module, uint32_t model,
                                           uint32_t router = 0, uint32_t routerSerial = 0) {
    // Value-initialised, so every field the helper does not assign is zero.
    Helixd::HelixManager::deviceDetails d{};
    d.spec.type = type;
    d.spec.serialNumber = serial;
    d.spec.module = module;
    d.spec.model = model;
    d.spec.router = router;
    d.spec.routerSerialNumber = routerSerial;
    return d;
}

class CorvDeviceList : public ::testing::Test {
protected:
    std::shared_ptr<ListedDevices> manager = std::make_shared<ListedDevices>();
    // Declared after manager because members are built in declaration order; the provider is
    // initialised from the manager pointer, so manager must already exist.
    CorvDevicesProvider provider{manager};
};

TEST_F(CorvDeviceList, NoDeviceGivesAnEmptyList) {
    const auto payload = provider.getCorvantaDevices();
    EXPECT_TRUE(payload.corvantaDevices.empty());
    // Even with no device the key is written, as an empty array, in the four-space-indented form.
    EXPECT_EQ(AsJsonifiedString(payload), "{\n    \"corvantaDevices\": []\n}");
}

TEST_F(CorvDeviceList, EveryDeviceInTheManagersOrderWhateverItsModel) {
    // A routed OEther entry and models 4 and 99 sit among the others, so the test shows that no
    // model is filtered out.
    manager->devices = {device(linkTypeUSB, 0x0A190002, 6, 19), device(linkTypeUSB, 0x00000004, 4, 4),
                        device(linkTypeOEther, 0xDEADBEEF, 2, 17, 6, 0x0A190002),
                        device(linkTypeUSB, 0x00000077, 6, 99)};
    const auto payload = provider.getCorvantaDevices();
    ASSERT_EQ(payload.corvantaDevices.size(), 4u);
    // Each entry must equal what asDeviceDetailsJson makes of the manager's entry at the same
    // index, which checks both the conversion and the order.
    for (size_t i = 0; i < manager->devices.size(); ++i)
        EXPECT_EQ(payload.corvantaDevices[i], asDeviceDetailsJson(manager->devices[i])) << i;
    // The serial is written as eight upper-case hex digits, with no prefix.
    EXPECT_EQ(payload.corvantaDevices[0].serialNumber, "0A190002");
    EXPECT_EQ(payload.corvantaDevices[1].model, "Sparrow") << "a model the service does not report is listed";
    EXPECT_EQ(payload.corvantaDevices[3].model, "Unknown");

    // Asked again after a device left: the list follows the manager.
    manager->devices.erase(manager->devices.begin());
    // The provider keeps no list of its own: after the first device is erased, the next call
    // returns three entries.
    EXPECT_EQ(provider.getCorvantaDevices().corvantaDevices.size(), 3u);
}

TEST(CorvDeviceDetails, EntriesFromLinkSpecifications) {
    // One row per conversion, holding the input and each field expected on the JSON entry; an
    // empty optional means that field must be absent.
    struct Case {
        const char* what;
        Helixd::HelixManager::deviceDetails details;
        linkType type;
        std::string serial;
        uint32_t module;
        boost::optional<uint32_t> router;
        boost::optional<std::string> routerSerial;
        std::string model;
    };
    // Router and router serial are judged separately: router 8 with serial 0 gives only router,
    // and router 0 with serial 0x55 gives only the router serial. The last row uses 0x111, whose
    // low byte is 17, the model the first row expects to give Goldfinch; expecting Unknown shows
    // that the whole value is compared.
    const Case cases[] = {
        {"USB hub", device(linkTypeUSB, 0x0A170001, 6, 17), linkTypeUSB, "0A170001", 6, {}, {}, "Goldfinch"},
        {"small serial keeps 8 digits",
         device(linkTypeUSB, 0xAB, 6, 24),
         linkTypeUSB,
         "000000AB",
         6,
         {},
         {},
         "Nuthatch"},
        {"routed device", device(linkTypeTCPIP, 0x1234ABCD, 4, 19, 6, 0x00C0FFEE), linkTypeTCPIP, "1234ABCD",
         4, 6u, std::string("00C0FFEE"), "Starling"},
        {"router without serial",
         device(linkTypeSerial, 1, 2, 5, 8, 0),
         linkTypeSerial,
         "00000001",
         2,
         8u,
         {},
         "Partridge"},
        {"router serial without router",
         device(linkTypeOEther, 2, 2, 17, 0, 0x55),
         linkTypeOEther,
         "00000002",
         2,
         {},
         std::string("00000055"),
         "Goldfinch"},
        {"unknown model", device(linkTypeUSB, 3, 0, 200), linkTypeUSB, "00000003", 0, {}, {}, "Unknown"},
        {"model above 8 bits is not truncated onto a known one",
         device(linkTypeUSB, 4, 0, 0x111),
         linkTypeUSB,
         "00000004",
         0,
         {},
         {},
         "Unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const deviceDetailsJson json = asDeviceDetailsJson(c.details);
        EXPECT_EQ(json.type, c.type);
        // serialNumber is compared through a cast to const std::string&, since its own type
        // converts to one.
        EXPECT_EQ(static_cast<const std::string&>(json.serialNumber), c.serial);
        EXPECT_EQ(json.module, c.module);
        EXPECT_EQ(json.router, c.router);
        // ASSERT, so that the dereference below runs only when both sides hold a value.
        ASSERT_EQ(json.routerSerialNumber.has_value(), c.routerSerial.has_value());
        if (c.routerSerial) {
            EXPECT_EQ(static_cast<const std::string&>(*json.routerSerialNumber), *c.routerSerial);
        }
        EXPECT_EQ(json.model, c.model);
    }
}

TEST_F(CorvDeviceList, JsonWritesTypeByNameAndLeavesAbsentRouterFieldsOut) {
    // The third device has link type 9, cast into the enum, and model 4.
    manager->devices = {device(linkTypeUSB, 0x0A170001, 6, 17),
                        device(linkTypeOEther, 0x1234ABCD, 4, 19, 6, 0x00C0FFEE),
                        device(static_cast<linkType>(9), 5, 0, 4)};
    // The expected text shows the link type written by name, null for a type with no name, router
    // fields left out when unset, and model 4 listed as Sparrow.
    EXPECT_EQ(AsJsonifiedString(provider.getCorvantaDevices()), R"({
    "corvantaDevices": [
        {
            "type": "USB",
            "serialNumber": "0A170001",
            "module": 6,
            "model": "Goldfinch"
        },
        {
            "type": "OETHER",
            "serialNumber": "1234ABCD",
            "module": 4,
            "router": 6,
            "routerSerialNumber": "00C0FFEE",
            "model": "Starling"
        },
        {
            "type": null,
            "serialNumber": "00000005",
            "module": 0,
            "model": "Sparrow"
        }
    ]
})");
}

} // namespace
