// The real service against an emulated hub on a faked USB device: the child process joins this process's
// faked USB tree, finds the hub, and reads and writes its values over REST.

#include "ServiceProcess.h"
#include "TestConnection.h"
#include "UsbMock.h"
#include "hub_emulator/HubUsbDevice.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>
#include <rapidjson/pointer.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <string>
#include <thread>

namespace servicetest {
namespace {

namespace mock = helix::usbmock;
using WebServerTest::freePort;
using WebServerTest::TestConnection;

constexpr uint32_t kSerial = 0x0A170001;

struct Reply {
    int status = 0;
    rapidjson::Document body;
};

std::optional<Reply> request(uint16_t port, const std::string& method, const std::string& path,
                             const std::string& body = "") {
    auto connection = TestConnection::open(port, false);
    if (!connection) return std::nullopt;
    if (!connection->send(method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n" + body))
        return std::nullopt;
    const auto raw = connection->readResponse();
    if (!raw) return std::nullopt;
    Reply reply;
    reply.status = raw->status;
    reply.body.Parse(raw->body.c_str());
    return reply;
}

const rapidjson::Value* at(const rapidjson::Document& document, const char* pointer) {
    return rapidjson::Pointer(pointer).Get(document);
}

class ServiceOverUsb : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mock::mockEnvironmentOrSkip());
        bed = std::make_unique<mock::Testbed>();
        auto& root = bed->addRootHub(1);
        emulator = std::make_unique<hubemu::HubEmulator>(hubemu::HubProfile::goldfinch(kSerial));
        device = std::make_shared<hubemu::HubUsbDevice>(*emulator);
        bed->addDevice(root, 2, hubemu::usbSpecFor(emulator->profile()), device);

        port = freePort();
        service = std::make_unique<ServiceProcess>(
            scratch.path(), std::vector<std::string>{"-d", loopbackConfiguration(port, 0)},
            bed->childEnvironment());
        ASSERT_TRUE(service->start());
        ASSERT_TRUE(service->waitUntilRunning()) << service->output();
    }

    void TearDown() override {
        if (service) {
            service->signal(SIGTERM);
            EXPECT_EQ(service->waitForExit(), 0) << service->output();
        }
        service.reset(); // the service lets go of the device before it goes
        bed.reset();
    }

    // Reads the path until the device answers (it joins about one polling period after the start).
    std::optional<Reply> readWhenAttached(const std::string& path) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        std::optional<Reply> reply;
        while (std::chrono::steady_clock::now() < deadline) {
            reply = request(port, "GET", path);
            if (reply && reply->status == 200 && at(reply->body, "/response/value") != nullptr) return reply;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return reply;
    }

    ScratchDirectory scratch;
    std::unique_ptr<mock::Testbed> bed;
    std::unique_ptr<hubemu::HubEmulator> emulator;
    std::shared_ptr<hubemu::HubUsbDevice> device;
    uint16_t port = 0;
    std::unique_ptr<ServiceProcess> service;
};

TEST_F(ServiceOverUsb, ReadsAndWritesHubValuesOverRest) {
    const std::string base = "/api/v1/helixwork/0A170001";
    const auto serial = readWhenAttached(base + "/system/0/serialnumber");
    ASSERT_TRUE(serial.has_value());
    const auto* value = at(serial->body, "/response/value");
    ASSERT_NE(value, nullptr) << service->output();
    EXPECT_EQ(value->GetUint(), kSerial);
    EXPECT_EQ(at(serial->body, "/response/rawValue")->GetUint(), kSerial);
    EXPECT_STREQ(at(serial->body, "/request/endpointName")->GetString(),
                 (base + "/system/0/serialnumber").c_str());

    const auto model = request(port, "GET", base + "/system/0/model");
    ASSERT_TRUE(model.has_value());
    ASSERT_NE(at(model->body, "/response/value"), nullptr);
    EXPECT_EQ(at(model->body, "/response/value")->GetUint(), hubemu::kModelGoldfinch);

    // A write reaches the device, and a read over REST sees it.
    ASSERT_TRUE(emulator->value(hubemu::kClassPort, 5, 1).has_value());
    const auto write = request(port, "PUT", base + "/port/1/enabled", R"({"value": 0})");
    ASSERT_TRUE(write.has_value());
    EXPECT_EQ(write->status, 200);
    ASSERT_NE(at(write->body, "/response"), nullptr);
    EXPECT_TRUE(at(write->body, "/response")->IsObject());
    EXPECT_EQ(at(write->body, "/response/errorCode"), nullptr) << service->output();
    EXPECT_EQ(emulator->value(hubemu::kClassPort, 5, 1)->number, 0u);
    const auto enabled = request(port, "GET", base + "/port/1/enabled");
    ASSERT_TRUE(enabled.has_value());
    ASSERT_NE(at(enabled->body, "/response/value"), nullptr);
    EXPECT_EQ(at(enabled->body, "/response/value")->GetUint(), 0u);

    // A serial number that no attached device has.
    const auto missing = request(port, "GET", "/api/v1/helixwork/0A170002/system/0/serialnumber");
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(missing->status, 200);
    EXPECT_NE(at(missing->body, "/response/errorCode"), nullptr);
}

// The hub shows in the maker's device list and, once the state poller has read it, in the hub state; the
// USB device list, read on the service's own libusb context, holds the faked device.
TEST_F(ServiceOverUsb, ListsTheHubInEveryDeviceList) {
    auto lists = [&](const std::string& path, const char* arrayPointer, const char* member,
                     const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            const auto reply = request(port, "GET", path);
            if (reply && reply->status == 200) {
                if (const auto* array = at(reply->body, arrayPointer); array != nullptr && array->IsArray()) {
                    for (const auto& entry : array->GetArray()) {
                        if (entry.HasMember(member) && entry[member].IsString() &&
                            entry[member].GetString() == text)
                            return true;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    };
    EXPECT_TRUE(lists("/api/v1/corvantaDevices", "/response/corvantaDevices", "serialNumber", "0A170001"))
        << service->output();
    EXPECT_TRUE(
        lists("/api/v1/corvantaDevicesState", "/response/corvantaDevices", "serialNumber", "0x0A170001"))
        << service->output();
    EXPECT_TRUE(lists("/api/v1/devices", "/response/usb", "vendorId", "0xF4A1")) << service->output();
}

} // namespace
} // namespace servicetest
