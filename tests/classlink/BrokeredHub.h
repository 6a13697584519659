#pragma once
// The emulated hub behind a broker server: a TCP link to the hub serves as the device link, a local-only
// broker serves it, and a Link connects as a network client of the broker.

#include "EmulatedHub.h"

#include "broker/oServer_ZeroMQ.h"
#include "link/oLink.h"

#include <arpa/inet.h>

namespace classlinktest {

class BrokeredHub : public ::testing::Test {
protected:
    void SetUp() override {
        emulator = std::make_unique<hubemu::HubEmulator>(hubemu::HubProfile::goldfinch());
        module = emulator->moduleAddress();
        tcp = std::make_unique<hubemu::TcpHubServer>(*emulator);
        std::string error;
        ASSERT_TRUE(tcp->start(&error)) << error;
        deviceLink = oLink_CreateTCPIP(tcp->addressNetworkOrder(), tcp->port());
        ASSERT_NE(deviceLink, 0u);
        server = oServer_Create(deviceLink, 0, true);
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(oServer_Start(server), oErrNone);
        ASSERT_EQ(oServer_GetPort(server, &port), oErrNone);
        ASSERT_EQ(oServer_SetModuleAddress(server, module), oErrNone);
        // A TCP device link is named by its address: the serial number the broker announces.
        serial = oLink_GetIdentifier(deviceLink);
    }

    void TearDown() override {
        links.clear();
        if (server) oServer_Destroy(&server);
        if (deviceLink) oLink_Destroy(&deviceLink);
        if (tcp) tcp->stop();
    }

    linkSpec clientSpec() const {
        linkSpec spec{};
        oLinkSpec_InitBroker(&spec, serial, hubemu::kModelGoldfinch, htonl(INADDR_LOOPBACK), port);
        return spec;
    }

    // A new Link connected as a client of the broker.
    Corvanta::Helixwork::Link& connectedClient() {
        links.push_back(std::make_unique<Corvanta::Helixwork::Link>(clientSpec(), "client"));
        EXPECT_EQ(links.back()->connect(), oErrNone);
        return *links.back();
    }

    std::vector<hubemu::Packet> receivedSince(size_t mark, uint8_t command) const {
        return classlinktest::receivedSince(*emulator, mark, command);
    }
    size_t mark() const { return emulator->received().size(); }

    std::unique_ptr<hubemu::HubEmulator> emulator;
    std::unique_ptr<hubemu::TcpHubServer> tcp;
    uint32_t deviceLink = 0;
    oServer* server = nullptr;
    uint16_t port = 0;
    uint32_t serial = 0;
    uint8_t module = 0;
    std::vector<std::unique_ptr<Corvanta::Helixwork::Link>> links;
};

} // namespace classlinktest
