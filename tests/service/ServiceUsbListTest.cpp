// The real service's USB device list, run as an unprivileged user over a faked tree as a desk computer has
// it: root hubs on two buses, a USB 2 + USB 3 companion hub pair, a maker hub (which the udev rule lets
// everyone open) with devices below it, a nested maker hub without a serial number. Ordinary devices open
// for root only, as on a machine without rules for them: the list shows what Linux tells without opening.

#include "ServiceProcess.h"
#include "TestConnection.h"
#include "UsbMock.h"
#include "support/oDefs.h"
#include "test_wait/Eventually.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/pointer.h>

#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace servicetest {
namespace {

namespace mock = helix::usbmock;
using WebServerTest::freePort;
using WebServerTest::TestConnection;

mock::DeviceSpec makerHub(uint16_t model, const std::string& product, const std::string& serial) {
    mock::DeviceSpec spec = mock::hubSpec(oHELIXWORK_USB_VENDOR_ID, model, 7);
    spec.manufacturer = "Corvanta";
    spec.product = product;
    spec.serialNumber = serial;
    return spec;
}

mock::DeviceSpec device(uint16_t productId, const std::string& manufacturer, const std::string& product,
                        const std::string& serial, std::vector<mock::InterfaceSpec> interfaces) {
    mock::DeviceSpec spec;
    spec.vendorId = 0x1111;
    spec.productId = productId;
    spec.manufacturer = manufacturer;
    spec.product = product;
    spec.serialNumber = serial;
    spec.interfaces = std::move(interfaces);
    return spec;
}

// Counts the control requests that reach a device (only a process that opened it can send them).
class CountingHandler : public mock::DeviceHandler {
public:
    mock::ControlResult control(const mock::SetupPacket& setup, const std::vector<uint8_t>& out) override {
        ++_requests;
        return DeviceHandler::control(setup, out);
    }
    int requests() const { return _requests; }

private:
    std::atomic<int> _requests{0};
};

std::string member(const rapidjson::Value& object, const char* name) {
    if (!object.IsObject() || !object.HasMember(name)) return "(none)";
    const auto& value = object[name];
    if (value.IsString()) return value.GetString();
    if (value.IsUint()) return std::to_string(value.GetUint());
    if (value.IsBool()) return value.GetBool() ? "true" : "false";
    return "(other)";
}

std::vector<unsigned> interfaceRows(const rapidjson::Value& entry) {
    std::vector<unsigned> rows;
    if (!entry.HasMember("interfaces") || !entry["interfaces"].IsArray()) return rows;
    for (const auto& row : entry["interfaces"].GetArray())
        for (const char* key : {"interfaceIndex", "entryIndex", "kClass", "kSubclass", "kProtocol"})
            rows.push_back(row[key].GetUint());
    return rows;
}

class ServiceUsbListAsUser : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mock::mockEnvironmentOrSkip());
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the service as another user";
        const passwd* nobody = ::getpwnam("nobody");
        ASSERT_NE(nobody, nullptr);

        auto& root2 = bed.addRootHub(1, "480");
        auto& root3 = bed.addRootHub(2, "5000");
        // One USB 3 hub: its USB 2 half on bus 1, its USB 3 half on bus 2, both on port 1.
        auto& hub2 = bed.addDevice(root2, 1, mock::hubSpec(0x0BDA, 0x5411, 4, "480"));
        mock::DeviceSpec hub3Spec = mock::hubSpec(0x0BDA, 0x0411, 4, "5000");
        hub3Spec.bcdUSB = 0x0320;
        auto& hub3 = bed.addDevice(root3, 1, hub3Spec);
        mock::DeviceSpec diskSpec =
            device(0x0004, "Acme", "Disk", "D15C", {{0, 0, 0x08, 0x06, 0x50, {{0x81}, {0x02}}}});
        diskSpec.speed = "5000";
        diskSpec.bcdUSB = 0x0320;
        bed.addDevice(hub3, 2, diskSpec);

        maker = &bed.addDevice(hub2, 2, makerHub(24, "Nuthatch-3-Up4", "1A2B3C4D"), makerHandler);
        // USB port 2 of the Nuthatch is its front-panel port 1: a keyboard that refuses to open.
        bed.addDevice(*maker, 2,
                      device(0x0001, "Acme", "Keyboard", "K3YB0ARD",
                             {{0, 0, 0x03, 0x01, 0x01, {{0x81, 0x03, 8, 10}}},
                              {1, 0, 0x03, 0x00, 0x00, {{0x82, 0x03, 8, 10}}}}),
                      keyboardHandler);
        // A device without any strings on front-panel port 2.
        bed.addDevice(*maker, 3, device(0x0002, "", "", "", {{0, 0, 0xFF, 0, 0, {{0x81}, {0x01}}}}));
        // A nested maker hub whose serial number is empty, on front-panel port 5, with a meter below it.
        nested = &bed.addDevice(*maker, 5, makerHub(0x0113, "Starling-3[0-2]", ""));
        bed.addDevice(*nested, 1, device(0x0003, "Acme", "Meter", "M1", {{0, 0, 0xFF, 0, 0, {{0x81}}}}));

        bed.openToOtherUsers();
        bed.grantAccess(*maker);
        bed.grantAccess(*nested);
        std::filesystem::permissions(scratch.path(), std::filesystem::perms::all);

        port = freePort();
        service = std::make_unique<ServiceProcess>(
            scratch.path(), std::vector<std::string>{"-d", loopbackConfiguration(port, 0)},
            bed.childEnvironment());
        ASSERT_TRUE(service->startAsUser(nobody->pw_uid, nobody->pw_gid));
        ASSERT_TRUE(service->waitUntilRunning()) << service->output();
    }

    void TearDown() override {
        if (service) {
            service->signal(SIGTERM);
            EXPECT_EQ(service->waitForExit(), 0) << service->output();
        }
    }

    // The entry of the device with this vendor and product identifier, once the list has it.
    const rapidjson::Value* entryOf(const rapidjson::Document& list, const std::string& vendorId,
                                    const std::string& productId) {
        const auto* usb = rapidjson::Pointer("/response/usb").Get(list);
        if (usb == nullptr || !usb->IsArray()) return nullptr;
        for (const auto& entry : usb->GetArray())
            if (member(entry, "vendorId") == vendorId && member(entry, "productId") == productId)
                return &entry;
        return nullptr;
    }

    std::shared_ptr<CountingHandler> makerHandler = std::make_shared<CountingHandler>();
    std::shared_ptr<CountingHandler> keyboardHandler = std::make_shared<CountingHandler>();
    // The service's home: the user writes its configuration and log there.
    ScratchDirectory scratch{ScratchAccess::everyone};
    mock::Testbed bed;
    mock::MockDevice* maker = nullptr;
    mock::MockDevice* nested = nullptr;
    uint16_t port = 0;
    std::unique_ptr<ServiceProcess> service;
};

TEST_F(ServiceUsbListAsUser, EveryDeviceIsListedWithWhatLinuxTellsWithoutOpeningIt) {
    rapidjson::Document list;
    auto fetch = [&] {
        auto connection = TestConnection::open(port, false);
        if (!connection ||
            !connection->send("GET /api/v1/devices HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"))
            return false;
        const auto reply = connection->readResponse();
        if (!reply || reply->status != 200) return false;
        list.Parse(reply->body.c_str());
        return !list.HasParseError() && entryOf(list, "0x1111", "0x0003") != nullptr;
    };
    ASSERT_TRUE(helix::testwait::eventually(fetch)) << service->output();
    const auto* usb = rapidjson::Pointer("/response/usb").Get(list);
    ASSERT_NE(usb, nullptr);
    EXPECT_EQ(usb->Size(), 10u) << "two root hubs, the hub pair, the disk, two maker hubs, three devices";

    // The service runs as a user who may open the maker's hubs but not the keyboard.
    EXPECT_GT(makerHandler->requests(), 0);
    EXPECT_EQ(keyboardHandler->requests(), 0);

    // The keyboard that refuses to open.
    const auto* keyboard = entryOf(list, "0x1111", "0x0001");
    ASSERT_NE(keyboard, nullptr);
    EXPECT_EQ(member(*keyboard, "manufacturer"), "Acme");
    EXPECT_EQ(member(*keyboard, "productName"), "Keyboard");
    EXPECT_EQ(member(*keyboard, "serialNumber"), "K3YB0ARD");
    EXPECT_EQ(member(*keyboard, "speedActual"), "480 Mbps");
    EXPECT_EQ(member(*keyboard, "maxSpeed"), "480 Mbps");
    EXPECT_EQ(interfaceRows(*keyboard), (std::vector<unsigned>{0, 0, 3, 1, 1, 1, 0, 3, 0, 0}));
    ASSERT_TRUE(keyboard->HasMember("corvantaDevice")) << service->output();
    EXPECT_EQ(member((*keyboard)["corvantaDevice"], "serialNumber"), "0x1A2B3C4D");
    EXPECT_EQ(member((*keyboard)["corvantaDevice"], "port"), "1");
    EXPECT_EQ(member((*keyboard)["corvantaDevice"], "distance"), "0");
    EXPECT_EQ(member((*keyboard)["interruptCapability"], "isDoing"), "true");
    EXPECT_EQ(member((*keyboard)["bulkCapability"], "isCapable"), "false");

    // No strings at all: empty texts, and everything else.
    const auto* bare = entryOf(list, "0x1111", "0x0002");
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(member(*bare, "productName"), "");
    EXPECT_EQ(member(*bare, "manufacturer"), "");
    EXPECT_EQ(member(*bare, "speedActual"), "480 Mbps");
    EXPECT_EQ(interfaceRows(*bare), (std::vector<unsigned>{0, 0, 0xFF, 0, 0}));
    ASSERT_TRUE(bare->HasMember("corvantaDevice"));
    EXPECT_EQ(member((*bare)["corvantaDevice"], "port"), "2");
    EXPECT_EQ(member((*bare)["bulkCapability"], "isDoing"), "true");

    // Below the nested hub without a serial number: the outer hub, one level further down.
    const auto* meter = entryOf(list, "0x1111", "0x0003");
    ASSERT_TRUE(meter->HasMember("corvantaDevice"));
    EXPECT_EQ(member((*meter)["corvantaDevice"], "serialNumber"), "0x1A2B3C4D");
    EXPECT_EQ(member((*meter)["corvantaDevice"], "port"), "5");
    EXPECT_EQ(member((*meter)["corvantaDevice"], "distance"), "1");
    EXPECT_EQ(member(*meter, "productName"), "Meter");

    // The USB 3 disk: its speed, but no highest speed (that needs its SuperSpeed capability).
    const auto* disk = entryOf(list, "0x1111", "0x0004");
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(member(*disk, "productName"), "Disk");
    EXPECT_EQ(member(*disk, "speedActual"), "5 Gbps");
    EXPECT_EQ(member(*disk, "maxSpeed"), "Unknown");
    EXPECT_FALSE(disk->HasMember("corvantaDevice"));

    // The hubs: the maker's, read through its node, and the companion pair from the kernel.
    const auto* makerEntry = entryOf(list, "0xF4A1", "0x0018");
    ASSERT_NE(makerEntry, nullptr);
    EXPECT_EQ(member(*makerEntry, "productName"), "Nuthatch-3-Up4");
    EXPECT_EQ(member(*makerEntry, "serialNumber"), "1A2B3C4D");
    const auto* nestedEntry = entryOf(list, "0xF4A1", "0x0113");
    ASSERT_NE(nestedEntry, nullptr);
    EXPECT_EQ(member((*nestedEntry)["corvantaDevice"], "port"), "5");
    for (const char* productId : {"0x5411", "0x0411"}) {
        const auto* hub = entryOf(list, "0x0BDA", productId);
        ASSERT_NE(hub, nullptr) << productId;
        EXPECT_EQ(member(*hub, "productName"), "Hub with 4 ports");
    }
    EXPECT_EQ(member(*entryOf(list, "0x0BDA", "0x0411"), "speedActual"), "5 Gbps");
    EXPECT_EQ(member(*entryOf(list, "0x1D6B", "0x0003"), "productName"), "Root hub");
}

} // namespace
} // namespace servicetest
