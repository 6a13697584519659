// A Link as a network client of a broker in front of the emulated hub: UEI gets of every width, error
// replies, byte arrays, a second Link sharing the first one's engine link, streams and store slots,
// all through the broker.

#include "BrokeredHub.h"
#include "ChosenHandleSlots.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace Corvanta::Helixwork;
using namespace classlinktest;
using hubemu::Packet;

namespace {

class LinkThroughBroker : public BrokeredHub {};

TEST_F(LinkThroughBroker, SettingsLockedAndUeiTableThroughTheBroker) {
    Link& link = connectedClient();
    ASSERT_TRUE(link.isConnected());
    // Settings and specifier stay as they are while connected.
    oEtherConfig off;
    off.enabled = false;
    EXPECT_EQ(link.setConfig(off), oErrPermission);
    linkSpec elsewhere = clientSpec();
    elsewhere.port = 1;
    EXPECT_EQ(link.setLinkSpecifier(elsewhere), oErrBusy);
    oEtherConfig config;
    ASSERT_EQ(link.getConfig(&config), oErrNone);
    EXPECT_TRUE(config.enabled);
    linkSpec spec{};
    ASSERT_EQ(link.getLinkSpecifier(&spec), oErrNone);
    EXPECT_EQ(spec.port, port);

    for (const GetCase& c : getCases()) {
        SCOPED_TRACE(c.name);
        expectGet(link, *emulator, c);
    }

    uei reply;
    ASSERT_EQ(ueiGet(link, module, 99, 1, 0, &reply), oErrNone);
    EXPECT_TRUE(reply.specifier & UEI_SPECIFIER_ERROR);
    EXPECT_EQ(reply.value.byteValue, oErrInvalidEntity);
    ASSERT_EQ(ueiGet(link, module, hubemu::kClassSystem, 9, 0, &reply, nullptr, ueiTypeShort), oErrNone);
    EXPECT_TRUE(reply.specifier & UEI_SPECIFIER_ERROR) << "a 32-bit reply where 16 bits were expected";
    EXPECT_EQ(reply.value.byteValue, oErrSize);

    uint8_t address = 0;
    ASSERT_EQ(link.getModuleAddress(&address), oErrNone);
    EXPECT_EQ(address, module);
}

TEST_F(LinkThroughBroker, FiftyByteArrayThroughTheBroker) {
    Link& link = connectedClient();
    std::vector<uint8_t> name(50);
    std::iota(name.begin(), name.end(), uint8_t{'A'});
    const size_t before = mark();
    ASSERT_EQ(setName(link, module, name), oErrNone);
    expectFiftyByteChunks(receivedSince(before, hubemu::kClassSystem));
    EXPECT_EQ(emulator->value(hubemu::kClassSystem, 32)->bytes, name);

    // The broker hands back only the first packet of a multi-packet answer: the first 24 bytes.
    const uei getName = ueiGetRequest(module, hubemu::kClassSystem, 32, 0);
    ASSERT_EQ(link.sendUEI(getName), oErrNone);
    const uint8_t match[] = {hubemu::kClassSystem, 32};
    uint8_t length = sizeof(match);
    uint8_t buffer[28];
    ASSERT_EQ(link.receivePacket(module, match, &length, buffer), oErrNone);
    ASSERT_EQ(length, 28);
    EXPECT_TRUE(std::equal(buffer + 3, buffer + 27, name.begin()));
    EXPECT_EQ(buffer[27], 0x80);
}

TEST_F(LinkThroughBroker, SecondLinkSharesTheEngineLink) {
    Link& first = connectedClient();
    links.push_back(std::make_unique<Link>("second"));
    Link& second = *links.back();
    EXPECT_EQ(second.connectThroughLinkModule(first), oErrConfiguration) << "no specifier yet";
    ASSERT_EQ(second.setLinkSpecifier(clientSpec()), oErrNone);
    ASSERT_EQ(second.connectThroughLinkModule(first), oErrNone);
    EXPECT_EQ(second.connectThroughLinkModule(first), oErrConnection) << "already holds a link";

    // The first Link lets go; the shared engine link stays for the second.
    first.disconnect();
    EXPECT_FALSE(first.isConnected());
    ASSERT_TRUE(second.isConnected());
    uei reply;
    ASSERT_EQ(ueiGet(second, module, hubemu::kClassSystem, 8, 0, &reply), oErrNone);
    EXPECT_EQ(reply.value.byteValue, hubemu::kModelGoldfinch);
    second.disconnect();
}

TEST_F(LinkThroughBroker, StreamsAndStoreSlotsThroughTheBroker) {
    Link& link = connectedClient();
    // The broker sends stream samples on at the device's heartbeats.
    emulator->setHeartbeatInterval(std::chrono::milliseconds(50));
    std::atomic<int> calls{0};
    ASSERT_EQ(link.registerStreamCallback(
                  module, hubemu::kClassPort, 0xFF, 3, true,
                  [](const oPacket*, void* reference) {
                      ++*static_cast<std::atomic<int>*>(reference);
                      return oErrNone;
                  },
                  &calls),
              oErrNone);
    EXPECT_EQ(emulator->activeStreams().size(), 1u);
    emulator->injectPacket(sample16(module, hubemu::kClassPort, 1, 3, 0x1234));
    ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
    uint32_t value = 0;
    EXPECT_EQ(link.getStreamValue(module, hubemu::kClassPort, 1, 3, 0, &value), oErrNone);
    EXPECT_EQ(value, 0x1234u);
    ASSERT_EQ(link.enableStream(module, hubemu::kClassPort, 0xFF, 3, false), oErrNone);

    std::vector<uint8_t> data(60);
    std::iota(data.begin(), data.end(), uint8_t{1});
    ASSERT_EQ(link.loadStoreSlot(module, 1, 3, data.data(), data.size()), oErrNone);
    std::vector<uint8_t> back(64);
    uint64_t read = 0;
    ASSERT_EQ(link.unloadStoreSlot(module, 1, 3, back.data(), back.size(), &read), oErrNone);
    ASSERT_EQ(read, 60u);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));
    uint64_t length = 0;
    ASSERT_EQ(link.getFactoryData(module, 0, back.data(), back.size(), &length), oErrNone);
    EXPECT_EQ(std::string(back.begin(), back.begin() + static_cast<long>(length)), "factory:17:calibration");
}

// Store-slot replies pass the broker's stream filter (always on) and the client Link's (on while it
// has a registration), whatever store number or handle they carry.
TEST_F(LinkThroughBroker, SlotRepliesOfEveryStoreAndHandleThroughTheBroker) {
    Link& link = connectedClient();
    ASSERT_EQ(link.enableStream(module, hubemu::kClassPort, 1, 3, true), oErrNone);
    expectEveryHandleUnloads(link, *emulator, module);
}

} // namespace
