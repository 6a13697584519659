#pragma once
// An emulated hub on a loopback TCP port and a Link connected to it through a TCP link specifier (a
// direct link: no broker in between).

#include "classes/Link.h"
#include "hub_emulator/HubEmulator.h"
#include "hub_emulator/TcpHubServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace classlinktest {

inline linkSpec tcpSpec(const hubemu::TcpHubServer& server) {
    linkSpec spec{};
    spec.type = linkTypeTCPIP;
    spec.serialNumber = 0x0A170001;
    spec.ipAddress = server.addressNetworkOrder();
    spec.port = server.port();
    return spec;
}

// Polls a condition every 5 ms for up to about 5 s.
template <class Condition> bool eventually(Condition condition) {
    for (int i = 0; i < 1000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

inline oPacket makePacket(uint8_t address, const std::vector<uint8_t>& data) {
    oPacket p{};
    p.check = oPACKET_CHECK;
    p.address = address;
    p.length = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), p.data);
    return p;
}

// One UEI get: the request carries the get flag (and the subindex as a byte value), the reply is matched
// by the plain option code and the index.
inline oErr ueiGet(Corvanta::Helixwork::Link& link, uint8_t module, uint8_t command, uint8_t option,
                   uint8_t index, Corvanta::Helixwork::uei* reply, const uint8_t* subindex = nullptr,
                   int expected = Corvanta::Helixwork::ueiTypeNone) {
    using namespace Corvanta::Helixwork;
    uei request;
    request.module = module;
    request.command = command;
    request.option = static_cast<uint8_t>(option | UEI_OPTION_GET);
    request.specifier = static_cast<uint8_t>(index | UEI_SPECIFIER_REQUEST);
    if (subindex != nullptr) {
        request.valueType = ueiTypeByte;
        request.value.byteValue = *subindex;
    }
    if (oErr e = link.sendUEI(request); e != oErrNone) return e;
    *reply = request;
    reply->option = option;
    reply->specifier = index;
    reply->expectedType = expected;
    return link.receiveUEI(module, command, option, index, reply);
}

class EmulatedHub : public ::testing::Test {
protected:
    void SetUp() override {
        emulator = std::make_unique<hubemu::HubEmulator>(hubemu::HubProfile::goldfinch());
        server = std::make_unique<hubemu::TcpHubServer>(*emulator);
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;
        module = emulator->moduleAddress();
        link = std::make_unique<Corvanta::Helixwork::Link>(tcpSpec(*server), "hub");
        ASSERT_EQ(link->connect(), oErrNone);
        ASSERT_TRUE(link->isConnected());
    }
    void TearDown() override {
        link.reset();
        if (server) server->stop();
    }

    // Packets the hub received since the mark, of one command.
    std::vector<hubemu::Packet> receivedSince(size_t mark, uint8_t command) const {
        std::vector<hubemu::Packet> out;
        auto all = emulator->received();
        for (size_t i = mark; i < all.size(); ++i)
            if (!all[i].data.empty() && all[i].data[0] == command) out.push_back(all[i]);
        return out;
    }
    size_t mark() const { return emulator->received().size(); }

    std::unique_ptr<hubemu::HubEmulator> emulator;
    std::unique_ptr<hubemu::TcpHubServer> server;
    std::unique_ptr<Corvanta::Helixwork::Link> link;
    uint8_t module = 0;
};

} // namespace classlinktest
