// The device list, hub state and USB list binders over HTTP on loopback, with an emulated hub on a faked
// USB device behind the real device manager, and a libusb context inside the same faked USB tree.

#include "BinderTestSupport.h"
#include "EmulatedUsbHubTest.h"
#include "EndpointBinders/CorvDevicesProviderBinder.h"
#include "EndpointBinders/CorvDevicesStateBinder.h"
#include "EndpointBinders/UsbDevicesProviderBinder.h"
#include "UsbMock.h"
#include "UsbTreeTestSupport.h"
#include "hub_emulator/HubUsbDevice.h"
#include "log_capture/LogCapture.h"
#include "support/oDefs.h"
#include "test_wait/Eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using bindertest::withoutTimestamp;
using helix::testwait::eventually;

// Adds a plain device beside the emulated hub, then builds the three binders on one LoopbackServer
// and starts it. The manager is not started here, so each test decides when the hub can be
// discovered.
class DeviceBinders : public bindertest::EmulatedUsbHubTest {
protected:
    void SetUp() override {
        EmulatedUsbHubTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The second device (vendor 0x1111) appears only in the USB list; the first test looks for
        // it next to the hub's vendor.
        bed->addDevice(*root, 3, usbtree_test::plainDeviceSpec(0x1111, 0x0001, "Keyboard"));
        context = usbtree_test::makeContext();

        config->pollingRates.corvantaDevicesState = 200;
        config->pollingRates.devices = 200;
        manager = std::make_shared<HelixManager>(config);
        http = std::make_unique<bindertest::LoopbackServer>();
        // As at start-up: binders (and their pollers' first cycles) before the manager starts.
        state = std::make_unique<EndpointBinder::CorvDevicesStateBinder>(config, http->server(), manager);
        usb = std::make_unique<EndpointBinder::UsbDevicesProviderBinder>(config, http->server(), manager,
                                                                         context.get());
        list = std::make_unique<EndpointBinder::CorvDevicesProviderBinder>(http->server(), manager);
        // A failure here ends SetUp, and TearDown still runs. Each member may be set or null at
        // that point; reset() on a null pointer does nothing.
        ASSERT_TRUE(http->start());
    }

    void TearDown() override {
        // The server stops before the binders go, so no request reaches a binder being destroyed.
        // When SetUp returned early, http is null and the guard skips the call. The manager and
        // context are dropped before the base class removes the faked bus.
        if (http) http->stop();
        state.reset();
        usb.reset();
        list.reset();
        http.reset();
        manager.reset();
        context.reset();
        EmulatedUsbHubTest::TearDown();
    }

    // Status 200, the CORS headers and no "Content-Type"; the body without its timestamp.
    std::string enveloped(const std::string& target) {
        auto reply = http->get(target);
        if (!reply) {
            ADD_FAILURE() << target << ": no reply";
            return {};
        }
        EXPECT_EQ(reply->status, 200) << target;
        EXPECT_TRUE(bindertest::hasCorsHeaders(*reply)) << target;
        EXPECT_EQ(reply->count("Content-Type"), 0u) << target;
        auto text = withoutTimestamp(reply->body);
        // Without a timestamp the failure is recorded and the raw body is returned, so the
        // caller's comparison fails too and shows the whole text.
        if (!text) ADD_FAILURE() << "no timestamp in " << reply->body;
        return text.value_or(reply->body);
    }

    // Builds the envelope up to and including `"response": `, with the timestamp placeholder,
    // empty parameters and four-space indent. For example, head("/x") + "{}\n}" would be a
    // complete expected body.
    static std::string head(const std::string& path) {
        return "{\n    \"timestamp\": \"<timestamp>\",\n    \"request\": {\n        \"endpointName\": \"" +
               path + "\",\n        \"parameters\": {}\n    },\n    \"response\": ";
    }

    usbtree_test::Context context;
    std::shared_ptr<HelixManager> manager;
    std::unique_ptr<bindertest::LoopbackServer> http;
    std::unique_ptr<EndpointBinder::CorvDevicesStateBinder> state;
    std::unique_ptr<EndpointBinder::UsbDevicesProviderBinder> usb;
    std::unique_ptr<EndpointBinder::CorvDevicesProviderBinder> list;
};

TEST_F(DeviceBinders, BeforeTheManagerStartsNoHubIsListedButTheUsbListIsComplete) {
    // Both spellings answer, and endpointName echoes the path as it was requested, trailing "/"
    // included.
    for (const char* path : {"/api/v1/corvantaDevices", "/api/v1/corvantaDevices/"}) {
        EXPECT_EQ(enveloped(path), head(path) + "{\n        \"corvantaDevices\": []\n    }\n}");
    }
    // The query "?full=1" shows up neither in endpointName nor in parameters, which head() writes
    // as {}.
    const std::string stateText = enveloped("/api/v1/corvantaDevicesState?full=1");
    // rfind(text, 0) == 0 tests for a prefix. The state response opens with a timestamp of its own
    // whose value varies, so only the start is compared.
    EXPECT_EQ(stateText.rfind(head("/api/v1/corvantaDevicesState") + "{\n        \"timestamp\": \"", 0), 0u)
        << stateText;
    EXPECT_NE(stateText.find("\"corvantaDevices\": []"), std::string::npos) << stateText;

    const std::string usbText = enveloped("/api/v1/devices/");
    EXPECT_EQ(usbText.rfind(head("/api/v1/devices/") + "{\n        \"usb\": [", 0), 0u)
        << usbText.substr(0, 300);
    // Without a started manager the USB list already holds the emulated hub's vendor and the plain
    // device's.
    EXPECT_NE(usbText.find("\"vendorId\": \"0xF4A1\""), std::string::npos);
    EXPECT_NE(usbText.find("\"vendorId\": \"0x1111\""), std::string::npos);
}

TEST_F(DeviceBinders, StartedManagerListsTheHubAndItsState) {
    manager->start();
    // The list stays empty until the started manager's polling has found the hub.
    ASSERT_TRUE(eventually([&] { return !manager->getAvailableDevices().empty(); }));
    // module is taken from the manager's own details, so the expected text follows whatever module
    // it reports.
    const auto details = manager->getAvailableDevices().front();
    EXPECT_EQ(enveloped("/api/v1/corvantaDevices"),
              head("/api/v1/corvantaDevices") +
                  "{\n        \"corvantaDevices\": [\n            {\n                \"type\": \"USB\",\n"
                  "                \"serialNumber\": \"0A170001\",\n                \"module\": " +
                  std::to_string(details.spec.module) + ",\n                \"model\": \"" +
                  oDefs_GetModelName(hubemu::kModelGoldfinch) + "\"\n            }\n        ]\n    }\n}");

    // The state poller takes the hub in at a later cycle; the handler answers from its cache.
    std::string stateText;
    EXPECT_TRUE(eventually([&] {
        stateText = enveloped("/api/v1/corvantaDevicesState");
        // The same serial appears as "0A170001" in the device list but with a "0x" prefix in the
        // state reply.
        return stateText.find("\"serialNumber\": \"0x0A170001\"") != std::string::npos;
    })) << stateText.substr(0, 600);
    EXPECT_EQ(stateText.rfind(head("/api/v1/corvantaDevicesState"), 0), 0u);
}

TEST_F(DeviceBinders, RoutesGoWithTheirBindersAndOnlyExactPathsMatch) {
    // A second trailing "/" or a longer name matches no route.
    for (const char* target :
         {"/api/v1/devices//", "/api/v1/corvantaDevicesX", "/api/v1/corvantaDevices//"}) {
        // A target with no route gets no reply at all; the server only closes the connection.
        auto connection = WebServerTest::TestConnection::open(http->port(), false);
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->send(std::string("GET ") + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        EXPECT_TRUE(connection->closesWithoutReply()) << target;
    }
    // After the server stops and the three binders are destroyed, the "api" endpoint list is
    // empty, so each binder took its routes with it.
    http->stop();
    state.reset();
    usb.reset();
    list.reset();
    EXPECT_EQ(http->server()->getEndpoints("api"),
              "{\n    \"message\": \"The endpoint you are looking for does not exist.\",\n"
              "    \"registered_endpoints\": []\n}");
}

} // namespace
