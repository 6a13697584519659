// The whole way as the service takes it: oLink_CreateServer opens the USB link to the emulated hub behind
// a faked USB device, serves it with the broker, asks the device through its first client link, and
// from then on discovery finds the device's broker.
//
// This test never names the broker: linking the broker library is all it takes for the link engine to
// have it.

#include "AnnouncementSearch.h"
#include "UsbMock.h"
#include "discovery/oDiscovery.h"
#include "hub_emulator/HubEmulator.h"
#include "hub_emulator/HubUsbDevice.h"
#include "link/oLink.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace brokertest;
namespace mock = helix::usbmock;

namespace {

class BrokerOverUsb : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(mock::mockEnvironmentOrSkip());
        // A serial number of this process alone: brokers of other processes serving emulated hubs could
        // otherwise announce the same serial number, on a port that this broker had and gave back.
        emu = std::make_unique<hubemu::HubEmulator>(
            hubemu::HubProfile::goldfinch(0xB0000000u | (static_cast<uint32_t>(getpid()) & 0x0FFFFFFFu)));
        bed = std::make_unique<mock::Testbed>();
        auto& root = bed->addRootHub(1);
        device = std::make_shared<hubemu::HubUsbDevice>(*emu);
        bed->addDevice(root, 2, hubemu::usbSpecFor(emu->profile()), device);
    }
    void TearDown() override {
        for (uint32_t& id : links)
            if (id) oLink_Destroy(&id);
        bed.reset();
    }

    std::optional<uint32_t> askSerial(uint32_t link) {
        const uint8_t get[3] = {hubemu::kClassSystem, 9 | 0x40, 0x20};
        oPacket* request = oPacket_CreateWithData(emu->moduleAddress(), 3, get);
        oLink_PutPacket(link, request);
        oPacket_Destroy(&request);
        oPacket* reply = oLink_AwaitPacket(link, 3000);
        if (!reply) return std::nullopt;
        std::optional<uint32_t> value;
        if (reply->length == 7 && reply->data[1] == 9)
            value = uint32_t(reply->data[3]) << 24 | uint32_t(reply->data[4]) << 16 | reply->data[5] << 8 |
                    reply->data[6];
        oPacket_Destroy(&reply);
        return value;
    }

    std::unique_ptr<hubemu::HubEmulator> emu;
    std::unique_ptr<mock::Testbed> bed;
    std::shared_ptr<hubemu::HubUsbDevice> device;
    std::vector<uint32_t> links;
};

TEST_F(BrokerOverUsb, ServesTheDeviceToClientsAndAnnouncesIt) {
    const uint32_t serial = emu->profile().serialNumber;
    uint16_t port = 0;
    uint32_t interface = 0;
    const uint32_t first = oLink_CreateServer(serial, &port, &interface, true);
    ASSERT_NE(first, 0u);
    links.push_back(first);
    EXPECT_NE(port, 0);
    EXPECT_EQ(interface, htonl(INADDR_LOOPBACK));

    const uint32_t second = oLink_CreateClient(interface, port, 0);
    ASSERT_NE(second, 0u);
    links.push_back(second);
    EXPECT_EQ(askSerial(first), serial);
    EXPECT_EQ(askSerial(second), serial);

    // The model the device gave at start-up makes the broker answer discovery.
    // Requesters and brokers of other processes share the ports: a search may miss a slot now and then.
    std::optional<linkSpec> found;
    std::string seen;
    for (int attempt = 0; attempt < 10 && !found; ++attempt)
        found = findBroker(serial, port, &seen);
    ASSERT_TRUE(found) << "no announcement of port " << port << " for serial " << serial
                       << "; heard:" << seen;
    EXPECT_EQ(found->model, hubemu::kModelGoldfinch);
    EXPECT_EQ(found->ipAddress, htonl(INADDR_LOOPBACK));

    // The first client link owns the server and the USB link: with it the broker goes.
    EXPECT_EQ(oLink_Destroy(&links[1]), oErrNone);
    EXPECT_EQ(oLink_Destroy(&links[0]), oErrNone);
    EXPECT_FALSE(findBroker(serial, port)) << "a destroyed broker still answers";
}

} // namespace
