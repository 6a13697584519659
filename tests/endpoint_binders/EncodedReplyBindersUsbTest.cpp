// The hub-state and USB list binders of two servers answering from one shared poller each, with an
// emulated hub on a faked USB device behind the real device manager: every reply is byte for byte the
// envelope of the poller's cached result, and that result is encoded once per poll, not once per request.

#include "BinderTestSupport.h"
#include "EmulatedUsbHubTest.h"
#include "EndpointBinders/CorvDevicesStateBinder.h"
#include "EndpointBinders/UsbDevicesProviderBinder.h"
#include "UsbTreeTestSupport.h"
#include "software-common/DataAdapters/EncodeAdapters.h"
#include "software-common/TransactionEnvelope/TransactionEnvelope.h"
#include "test_wait/Eventually.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <string>

namespace {

using helix::testwait::eventually;

// The envelope the binders wrote before their results were cached as text, with the reply's timestamp.
template <class R> std::string envelopeAsWhole(const std::string& body, const std::string& path, const R& value) {
    rapidjson::Document parsed;
    parsed.Parse(body.c_str());
    if (!parsed.IsObject() || !parsed.HasMember("timestamp")) return "no envelope: " + body.substr(0, 200);
    EndpointBinder::V1::Transaction<EndpointBinder::V1::EmptyStruct, R> whole{
        parsed["timestamp"].GetString(), boost::none,
        EndpointBinder::V1::makeRequest(path, EndpointBinder::V1::kNoParams), value};
    return Corvanta::DataAdapters::AsJsonifiedString(whole);
}

class EncodedReplyBinders : public bindertest::EmulatedUsbHubTest {
protected:
    void SetUp() override {
        EmulatedUsbHubTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        bed->addDevice(*root, 3, usbtree_test::plainDeviceSpec(0x1111, 0x0001, "Keyboard"));
        context = usbtree_test::makeContext();
        config->pollingRates.corvantaDevicesState = 100;
        // The USB list is made once, at the start: every request of the test reads that one list.
        config->pollingRates.devices = 3600000;
        manager = std::make_shared<HelixManager>(config);
        state = std::make_shared<EndpointBinder::CorvDevicesStateSource>(config, manager);
        usb = std::make_shared<EndpointBinder::UsbDevicesSource>(config, manager, context.get());
        for (auto& server : servers) {
            server = std::make_unique<bindertest::LoopbackServer>();
            binders.push_back(std::make_unique<EndpointBinder::CorvDevicesStateBinder>(server->server(), state));
            binders.push_back(std::make_unique<EndpointBinder::UsbDevicesProviderBinder>(server->server(), usb));
            ASSERT_TRUE(server->start());
        }
    }

    void TearDown() override {
        for (auto& server : servers)
            if (server) server->stop();
        binders.clear();
        state.reset();
        usb.reset();
        for (auto& server : servers)
            server.reset();
        manager.reset();
        context.reset();
        EmulatedUsbHubTest::TearDown();
    }

    std::string body(int server, const std::string& path) {
        auto reply = servers[server]->get(path);
        if (!reply || reply->status != 200) {
            ADD_FAILURE() << path << " on server " << server << ": no reply";
            return {};
        }
        return reply->body;
    }

    usbtree_test::Context context;
    std::shared_ptr<HelixManager> manager;
    std::shared_ptr<EndpointBinder::CorvDevicesStateSource> state;
    std::shared_ptr<EndpointBinder::UsbDevicesSource> usb;
    std::unique_ptr<bindertest::LoopbackServer> servers[2];
    std::vector<std::unique_ptr<Corvanta::WebServer::AbstractBinder>> binders;
};

TEST_F(EncodedReplyBinders, OneListEncodedOnceServesEveryRequestOfBothServers) {
    const auto list = usb->provider.getUSBDevices();
    for (int round = 0; round < 5; ++round) {
        for (int server : {0, 1}) {
            for (const std::string path : {"/api/v1/devices", "/api/v1/devices/"}) {
                const std::string text = body(server, path);
                EXPECT_EQ(text, envelopeAsWhole(text, path, list)) << "server " << server;
            }
        }
    }
    EXPECT_NE(body(0, "/api/v1/devices").find("\"vendorId\": \"0x1111\""), std::string::npos);
    EXPECT_EQ(usb->encoded.encodings(), 1u) << "twenty-one requests, one list";
}

TEST_F(EncodedReplyBinders, EachNewSnapshotIsEncodedOnceAndRepliesFollowIt) {
    manager->start();
    // The snapshot changes when the hub comes in; every reply is exactly the envelope of the snapshot
    // that was current when it was made, whichever server answers.
    std::string text;
    ASSERT_TRUE(eventually([&] {
        const auto before = state->provider.getCorvDevicesStateCached();
        text = body(1, "/api/v1/corvantaDevicesState");
        const auto after = state->provider.getCorvDevicesStateCached();
        using Corvanta::DataAdapters::AsJsonifiedString;
        if (AsJsonifiedString(before) != AsJsonifiedString(after)) return false; // a cycle ended meanwhile
        EXPECT_EQ(text, envelopeAsWhole(text, "/api/v1/corvantaDevicesState", after));
        return text.find("\"serialNumber\": \"0x0A170001\"") != std::string::npos;
    })) << text.substr(0, 600);
    for (int request = 0; request < 10; ++request)
        body(request % 2, "/api/v1/corvantaDevicesState");
    EXPECT_LE(state->encoded.encodings(), state->provider.cachedResult().version() + 1)
        << "no more encodings than published snapshots";
    EXPECT_GE(state->encoded.encodings(), 2u) << "the snapshot with the hub is a new one";
}

} // namespace
