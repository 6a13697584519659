#pragma once
// An emulated hub on a loopback TCP port and a Link connected to it through a TCP link specifier (a
// direct link: no broker in between).

#include "classes/Link.h"
#include "hub_emulator/HubEmulator.h"
#include "hub_emulator/TcpHubServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace classlinktest {

// Command bytes of the store-slot protocol and of the port class.
constexpr uint8_t kStore = 4;
constexpr uint8_t kPort = 37;

// n bytes counting up from first: payloads whose every byte tells where it came from.
inline std::vector<uint8_t> counting(size_t n, uint8_t first = 1) {
    std::vector<uint8_t> bytes(n);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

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

// Packets of one command that the hub received from the mark on (a mark is received().size()).
inline std::vector<hubemu::Packet> receivedSince(const hubemu::HubEmulator& hub, size_t mark,
                                                 uint8_t command) {
    std::vector<hubemu::Packet> out;
    auto all = hub.received();
    for (size_t i = mark; i < all.size(); ++i)
        if (!all[i].data.empty() && all[i].data[0] == command) out.push_back(all[i]);
    return out;
}

// The request of a UEI get of (command, option, index).
inline Corvanta::Helixwork::uei ueiGetRequest(uint8_t module, uint8_t command, uint8_t option,
                                              uint8_t index) {
    using namespace Corvanta::Helixwork;
    uei request;
    request.module = module;
    request.command = command;
    request.option = static_cast<uint8_t>(option | UEI_OPTION_GET);
    request.specifier = static_cast<uint8_t>(index | UEI_SPECIFIER_REQUEST);
    return request;
}

// One UEI get: the request carries the get flag (and the subindex as a byte value), the reply is matched
// by the plain option code and the index.
inline oErr ueiGet(Corvanta::Helixwork::Link& link, uint8_t module, uint8_t command, uint8_t option,
                   uint8_t index, Corvanta::Helixwork::uei* reply, const uint8_t* subindex = nullptr,
                   int expected = Corvanta::Helixwork::ueiTypeNone) {
    using namespace Corvanta::Helixwork;
    uei request = ueiGetRequest(module, command, option, index);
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

// A 16-bit stream sample of (command, option, index) with the value, as the hub sends it.
inline hubemu::Packet sample16(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint16_t value) {
    return hubemu::Packet(module, {command, option, static_cast<uint8_t>(index | 0x40), 2, 0, 0, 0, 1, 0, 0,
                                   0, 2, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value), 0});
}

// The value of a reply by its type.
inline uint32_t valueOf(const Corvanta::Helixwork::uei& reply) {
    using namespace Corvanta::Helixwork;
    switch (reply.valueType) {
    case ueiTypeByte:
        return reply.value.byteValue;
    case ueiTypeShort:
        return reply.value.shortValue;
    case ueiTypeInt:
        return reply.value.intValue;
    default:
        return 0;
    }
}

// A value the hub holds, and what a get of it must give: every width, with and without a subindex.
struct GetCase {
    const char* name;
    hubemu::EntityKey key;
    hubemu::Value value;
    bool withSubindex;
    int expected; // the width the caller asks for (0: any)
    int type;
    uint32_t number;
};

inline const std::vector<GetCase>& getCases() {
    using namespace Corvanta::Helixwork;
    using hubemu::Value;
    static const std::vector<GetCase> cases = {
        {"u8", {60, 1, 2}, Value::u8(0xA5), false, 0, ueiTypeByte, 0xA5},
        {"u16", {60, 2, 2}, Value::u16(0xBEEF), false, 0, ueiTypeShort, 0xBEEF},
        {"u32", {60, 3, 2}, Value::u32(0x12345678), false, 0, ueiTypeInt, 0x12345678},
        {"u8Sub", {60, 4, 1, 7}, Value::u8(0x5A), true, ueiTypeByte, ueiTypeByte, 0x5A},
        {"u16Sub", {60, 5, 1, 7}, Value::u16(0x0102), true, ueiTypeShort, ueiTypeShort, 0x0102},
        {"u32Sub", {60, 6, 1, 7}, Value::u32(0xCAFEF00D), true, ueiTypeInt, ueiTypeInt, 0xCAFEF00D},
    };
    return cases;
}

// Puts the case's value into the hub, gets it through the link and checks its width and value.
inline void expectGet(Corvanta::Helixwork::Link& link, hubemu::HubEmulator& hub, const GetCase& c) {
    using namespace Corvanta::Helixwork;
    hub.setValue(c.key, c.value);
    const uint8_t subindex = static_cast<uint8_t>(c.key.subindex);
    uei reply;
    ASSERT_EQ(ueiGet(link, hub.moduleAddress(), c.key.cls, c.key.option, c.key.index, &reply,
                     c.withSubindex ? &subindex : nullptr, c.expected),
              oErrNone);
    ASSERT_FALSE(reply.specifier & UEI_SPECIFIER_ERROR) << int(reply.value.byteValue);
    ASSERT_EQ(reply.valueType, c.type);
    EXPECT_EQ(valueOf(reply), c.number);
}

// Sets the system's name (option 32) to a byte array and awaits the set's reply; the device's code
// for an error reply.
inline oErr setName(Corvanta::Helixwork::Link& link, uint8_t module, std::vector<uint8_t>& name) {
    using namespace Corvanta::Helixwork;
    uei set;
    set.module = module;
    set.command = hubemu::kClassSystem;
    set.option = 32 | UEI_OPTION_SET;
    set.specifier = UEI_SPECIFIER_REQUEST;
    set.valueType = ueiTypeBytes;
    set.value.bytes.data = name.data();
    set.value.bytes.length = name.size();
    if (oErr e = link.sendUEI(set); e != oErrNone) return e;
    uei ack = set;
    ack.option = 32 | UEI_OPTION_SET_REPLY;
    ack.specifier = 0;
    if (oErr e = link.receiveUEI(module, ack.command, ack.option, ack.specifier, &ack); e != oErrNone)
        return e;
    return (ack.specifier & UEI_SPECIFIER_ERROR) ? static_cast<oErr>(ack.value.byteValue) : oErrNone;
}

// The packets of a 50-byte array: 24, 24 and 2 value bytes, each behind command, option and
// specifier and ahead of its sequence byte.
inline void expectFiftyByteChunks(const std::vector<hubemu::Packet>& sent) {
    ASSERT_EQ(sent.size(), 3u);
    const size_t lengths[] = {28, 28, 6};
    const uint8_t sequences[] = {0x80, 0x81, 0x02};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].data.size(), lengths[i]);
        EXPECT_EQ(sent[i].data.back(), sequences[i]);
    }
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
        ASSERT_TRUE(emulatorAnswers());
    }
    void TearDown() override {
        link.reset();
        if (server) server->stop();
    }

    std::vector<hubemu::Packet> receivedSince(size_t mark, uint8_t command) const {
        return classlinktest::receivedSince(*emulator, mark, command);
    }
    size_t mark() const { return emulator->received().size(); }

    // The kernel completes a connection before the emulator takes it over, and taking it over drops what
    // the emulator had queued, a packet a test injected among it: one exchange shows that the emulator
    // answers on the link's connection.
    bool emulatorAnswers() {
        Corvanta::Helixwork::uei reply;
        return ueiGet(*link, module, hubemu::kClassSystem, 8, 0, &reply) == oErrNone;
    }

    std::unique_ptr<hubemu::HubEmulator> emulator;
    std::unique_ptr<hubemu::TcpHubServer> server;
    std::unique_ptr<Corvanta::Helixwork::Link> link;
    uint8_t module = 0;
};

} // namespace classlinktest
