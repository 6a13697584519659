#pragma once
// A broker server serving a link to the emulated hub (over the emulator's loopback TCP server), and
// client links to it.

#include "broker/oServer_ZeroMQ.h"
#include "hub_emulator/HubEmulator.h"
#include "hub_emulator/TcpHubServer.h"
#include "link/oLink.h"
#include "packet/oPacketFifo.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace brokertest {

// Polls a condition every 10 ms for up to about 5 s.
template <class Condition> bool eventually(Condition condition) {
    for (int i = 0; i < 500; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

class BrokerServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        emu = std::make_unique<hubemu::HubEmulator>(hubemu::HubProfile::goldfinch());
        module = emu->moduleAddress();
        tcp = std::make_unique<hubemu::TcpHubServer>(*emu);
        std::string error;
        ASSERT_TRUE(tcp->start(&error)) << error;
        deviceLink = oLink_CreateTCPIP(tcp->addressNetworkOrder(), tcp->port());
        ASSERT_NE(deviceLink, 0u);
        server = oServer_Create(deviceLink, 0, true);
        ASSERT_NE(server, nullptr);
        ASSERT_EQ(oServer_Start(server), oErrNone);
        ASSERT_EQ(oServer_GetPort(server, &port), oErrNone);
    }

    void TearDown() override {
        for (uint32_t& client : clients)
            if (client) oLink_Destroy(&client);
        if (server) oServer_Destroy(&server);
        if (deviceLink) oLink_Destroy(&deviceLink);
        tcp.reset();
        emu.reset();
    }

    uint32_t newClient() {
        const uint32_t id = oLink_CreateClient(htonl(INADDR_LOOPBACK), port, 0);
        EXPECT_NE(id, 0u);
        clients.push_back(id);
        return id;
    }

    oPacket packet(std::vector<uint8_t> data, std::optional<uint8_t> address = {}) const {
        oPacket p{};
        p.check = oPACKET_CHECK;
        p.address = address.value_or(module);
        p.length = static_cast<uint8_t>(data.size());
        p.count = static_cast<uint8_t>(p.length + 2);
        std::copy(data.begin(), data.end(), p.data);
        return p;
    }
    // A UEI get of the System class, option given, entity 0.
    oPacket systemGet(uint8_t option) const {
        return packet({hubemu::kClassSystem, uint8_t(option | 0x40), 0x20});
    }

    void send(uint32_t client, const oPacket& p) { ASSERT_EQ(oLink_PutPacket(client, &p), oErrNone); }

    // The next packet the client link received, if one comes within the wait.
    std::optional<oPacket> next(uint32_t client, uint32_t waitMs = 3000) {
        oPacket* p = oLink_AwaitPacket(client, waitMs);
        if (!p) return std::nullopt;
        oPacket copy = *p;
        oPacket_Destroy(&p);
        return copy;
    }

    // The System-class value a reply carries, checking that it answers that option.
    static std::optional<uint32_t> systemValue(const std::optional<oPacket>& reply, uint8_t option) {
        if (!reply || reply->length < 4 || reply->data[0] != hubemu::kClassSystem || reply->data[1] != option)
            return std::nullopt;
        uint32_t value = 0;
        for (uint8_t i = 3; i < reply->length; ++i)
            value = (value << 8) | reply->data[i];
        return value;
    }

    size_t devicePacketsWaiting() {
        return static_cast<size_t>(oPacketFifo_GetLength(oLink_GetInFifo(deviceLink)));
    }

    std::unique_ptr<hubemu::HubEmulator> emu;
    std::unique_ptr<hubemu::TcpHubServer> tcp;
    uint8_t module = 0;
    uint32_t deviceLink = 0;
    oServer* server = nullptr;
    uint16_t port = 0;
    std::vector<uint32_t> clients;
};

} // namespace brokertest
