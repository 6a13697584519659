// A server that is not local-only: it listens on its network interface and answers beacon discovery
// there, only once it knows its device's model. Runs inside a private network namespace.

#include "AnnouncementSearch.h"
#include "PrivateNetworkCase.h"
#include "broker/oServer_ZeroMQ.h"
#include "discovery/oDiscovery.h"
#include "hub_emulator/HubEmulator.h"
#include "hub_emulator/TcpHubServer.h"
#include "link/oLink.h"

#include <czmq.h>
#include <gtest/gtest.h>

#include <optional>

using namespace PrivateNetworkCase;

namespace {

// Any announcement heard on that interface whose port matches counts as found.
std::optional<linkSpec> discoverOn(uint32_t interface, uint16_t port) {
    return brokertest::findAnnouncement(interface,
                                        [port](const linkSpec& spec) { return spec.port == port; });
}

TEST(BrokerBeaconTest, AnnouncesItselfOnItsInterfaceOnceTheModelIsKnown) {
    // Outside the private network the test hands itself to runThisTestInside and returns. Inside
    // it, bringUp must succeed first.
    if (!inside()) return runThisTestInside();
    ASSERT_TRUE(bringUp());
    hubemu::HubEmulator emu(hubemu::HubProfile::starling());
    hubemu::TcpHubServer tcp(emu);
    ASSERT_TRUE(tcp.start());
    // The link reaches the emulated device over TCP. A result of 0 means no link was made.
    uint32_t link = oLink_CreateTCPIP(tcp.addressNetworkOrder(), tcp.port());
    ASSERT_NE(link, 0u);

    // false asks for a server that is not local-only, bound to address B.
    oServer* server = oServer_Create(link, address(kAddressB), false);
    ASSERT_NE(server, nullptr);
    ASSERT_EQ(oServer_Start(server), oErrNone);
    uint16_t port = 0;
    uint32_t interface = 0;
    ASSERT_EQ(oServer_GetPort(server, &port), oErrNone);
    ASSERT_EQ(oServer_GetInterface(server, &interface), oErrNone);
    EXPECT_EQ(interface, address(kAddressB));

    // A listener at address A must hear nothing while the model is unset.
    EXPECT_FALSE(discoverOn(address(kAddressA), port)) << "announced while the model was unknown";
    ASSERT_EQ(oServer_SetModel(server, hubemu::kModelStarling), oErrNone);
    const auto found = discoverOn(address(kAddressA), port);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->type, linkTypeOEther);
    EXPECT_EQ(found->model, hubemu::kModelStarling);
    EXPECT_EQ(found->ipAddress, address(kAddressB));
    // The announced serial number is the link's identifier.
    EXPECT_EQ(found->serialNumber, oLink_GetIdentifier(link));

    // A client reaches the device through the announced address.
    uint32_t client = oLink_CreateClient(found->ipAddress, found->port, 0);
    ASSERT_NE(client, 0u);
    const uint8_t get[3] = {hubemu::kClassSystem, 8 | 0x40, 0x20};
    oPacket* request = oPacket_CreateWithData(emu.moduleAddress(), 3, get);
    oLink_PutPacket(client, request);
    oPacket_Destroy(&request);
    oPacket* reply = oLink_AwaitPacket(client, 3000);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->length, 4);
    // The reply is 4 bytes long, and its fourth byte is the model.
    EXPECT_EQ(reply->data[3], hubemu::kModelStarling);
    oPacket_Destroy(&reply);
    oLink_Destroy(&client);

    EXPECT_EQ(oServer_Destroy(&server), oErrNone);
    // Destroying the server must leave czmq's interface setting empty again.
    EXPECT_STREQ(zsys_interface(), "") << "the server's interface setting outlived it";
    oLink_Destroy(&link);
}

} // namespace
