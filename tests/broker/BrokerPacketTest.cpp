// Packet frames and the packet kinds the broker treats specially, and which device packet can answer
// which request.

#include "BrokerTestPackets.h"
#include "broker/oBrokerPacket.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Builds 28 data bytes for address 0x06: the command at byte 0, two fixed bytes, filler 0x11, and
// a chosen last byte. The rows below therefore differ only in the command and that last byte.
oPacket chunk(uint8_t command, uint8_t sequenceByte) {
    std::vector<uint8_t> data(28, 0x11);
    data[0] = command;
    data[1] = 0x85;
    data[2] = 0x21;
    data[27] = sequenceByte;
    return packet(0x06, data);
}

// A frame is an address byte and a length byte, followed by exactly that many data bytes. At most
// 28 data bytes are allowed, and the address may not be 0.
TEST(BrokerFrameTest, OnlyWellFormedFramesBecomePackets) {
    struct Case {
        const char* what;
        std::vector<uint8_t> frame;
        bool accepted;
    };
    // 30 bytes with length 28 is the largest frame accepted. One more byte, with length 29, is
    // refused.
    std::vector<uint8_t> longest(30, 0x01);
    longest[1] = 28;
    std::vector<uint8_t> tooLong(31, 0x01);
    tooLong[1] = 29;
    const Case cases[] = {
        {"ping", {0xAD, 0x00}, true},
        {"uei get", {0x06, 0x03, 0x25, 0x41, 0x20}, true},
        {"28 data bytes", longest, true},
        {"one byte", {0x06}, false},
        {"empty", {}, false},
        {"31 bytes", tooLong, false},
        {"length byte above 28", {0x06, 29, 1, 2}, false},
        {"length byte beyond the frame", {0x06, 0x05, 0x25, 0x41}, false},
        {"bytes beyond the length", {0x06, 0x01, 0x25, 0x41}, false},
        {"address 0", {0x00, 0x03, 0x03, 0x48, 0x20}, false},
        {"address 0 without data", {0x00, 0x00}, false},
    };
    for (const Case& c : cases) {
        oPacket p{};
        EXPECT_EQ(oBroker_FrameToPacket(c.frame.data(), c.frame.size(), &p), c.accepted) << c.what;
        // Fields are compared only for accepted frames: the address, the length, and the data that
        // follows the two header bytes.
        if (c.accepted) {
            EXPECT_TRUE(oVALIDPACKET(&p)) << c.what;
            EXPECT_EQ(p.address, c.frame[0]) << c.what;
            EXPECT_EQ(p.length, c.frame[1]) << c.what;
            EXPECT_TRUE(std::equal(p.data, p.data + p.length, c.frame.begin() + 2)) << c.what;
        }
    }
}

TEST(BrokerPacketKindTest, ClassifiesPackets) {
    struct Case {
        const char* what;
        oPacket p;
        bool stream, heartbeat, forceRoute, streamEnable, nonFinalChunk, needsNoAnswer;
    };
    // Flags are independent, so one packet can set several. The force-route and first-chunk rows
    // also need no answer. Each row near the stream sample changes just its length or one byte,
    // and that change alone turns off the stream flag.
    const Case cases[] = {
        {"stream sample", packet(6, {0x25, 0x05, 0x41, 0, 0, 1}), true, false, false, false, false, false},
        {"sample of 4 bytes", packet(6, {0x25, 0x05, 0x41, 0}), false, false, false, false, false, false},
        {"system command", packet(6, {0x08, 0x05, 0x41, 0, 0}), false, false, false, false, false, false},
        {"info command", packet(6, {0x49, 0x05, 0x41, 0, 0}), false, false, false, false, false, false},
        {"factory command", packet(6, {0x5E, 0x05, 0x41, 0, 0}), false, false, false, false, false, false},
        {"slot read reply", packet(6, {0x04, 0x06, 0x41, 1, 2}), false, false, false, false, false, false},
        {"get reply", packet(6, {0x25, 0x05, 0x01, 0, 0}), false, false, false, false, false, false},
        {"request option", packet(6, {0x25, 0x45, 0x41, 0, 0}), false, false, false, false, false, false},
        {"heartbeat", packet(6, {0x00, 0x07}), false, true, false, false, false, false},
        {"force route", packet(0xAF, {0x01}), false, false, true, false, false, true},
        {"route, two bytes", packet(0xAF, {0x01, 0x02}), false, false, false, false, false, true},
        {"stream enable", packet(6, {0x5D, 0x81, 0, 1, 2, 3, 4}), false, false, false, true, false, false},
        {"stream disable", packet(6, {0x5D, 0x82, 0, 1, 2, 3, 4}), false, false, false, false, false, false},
        {"first chunk", chunk(0x25, 0x80), false, false, false, false, true, true},
        {"final chunk", chunk(0x25, 0x02), false, false, false, false, false, false},
        {"store slot data", chunk(0x04, 0x80), false, false, false, false, false, false},
        {"factory data", chunk(0x5E, 0x80), false, false, false, false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(oBroker_IsStreamPacket(&c.p), c.stream) << c.what;
        EXPECT_EQ(oBroker_IsHeartbeat(&c.p), c.heartbeat) << c.what;
        EXPECT_EQ(oBroker_IsForceRoute(&c.p), c.forceRoute) << c.what;
        EXPECT_EQ(oBroker_IsStreamEnable(&c.p), c.streamEnable) << c.what;
        EXPECT_EQ(oBroker_IsNonFinalChunk(&c.p), c.nonFinalChunk) << c.what;
        EXPECT_EQ(oBroker_NeedsNoAnswer(&c.p), c.needsNoAnswer) << c.what;
    }
}

TEST(BrokerAnswerMatchTest, AcceptsOnlyPacketsThatCanAnswerTheRequest) {
    struct Case {
        const char* what;
        oPacket request, candidate;
        bool answers;
    };
    // The get and the set share the module, command and index. They differ in the option byte, and
    // the set also carries a value.
    const oPacket get = packet(6, {0x25, 0x45, 0x22});
    const oPacket set = packet(6, {0x25, 0x85, 0x22, 0x01});
    // A ping accepts only an empty packet. A get or set reply must match the address, command,
    // option and index, and the rows labelled error reply also answer. An info reply may come from
    // another address.
    const Case cases[] = {
        {"ping: empty packet", packet(0xAD, {}), packet(6, {}), true},
        {"ping: packet with data", packet(0xAD, {}), packet(6, {0x25, 0x05, 0x02, 1}), false},
        {"get: its reply", get, packet(6, {0x25, 0x05, 0x02, 0x07}), true},
        {"get: error reply", get, packet(6, {0x25, 0x05, 0x82, 0x1C}), true},
        {"get: other module", get, packet(8, {0x25, 0x05, 0x02, 0x07}), false},
        {"get: other command", get, packet(6, {0x26, 0x05, 0x02, 0x07}), false},
        {"get: other option", get, packet(6, {0x25, 0x06, 0x02, 0x07}), false},
        {"get: other index", get, packet(6, {0x25, 0x05, 0x03, 0x07}), false},
        {"get: a set reply", get, packet(6, {0x25, 0xC5, 0x02}), false},
        {"get: empty packet", get, packet(6, {}), false},
        {"set: its reply", set, packet(6, {0x25, 0xC5, 0x02}), true},
        {"set: error reply", set, packet(6, {0x25, 0xC5, 0x82, 0x0D}), true},
        {"set: a get reply", set, packet(6, {0x25, 0x05, 0x02, 0x01}), false},
        {"info: its reply", packet(6, {0x49, 0x04, 0x25}), packet(6, {0x49, 0x04, 0x25, 0x08}), true},
        {"info: other command", packet(6, {0x49, 0x04, 0x25}), packet(6, {0x25, 0x05, 0x02}), false},
        {"info: reply from another address", packet(6, {0x49, 0x04, 0x25}),
         packet(8, {0x49, 0x04, 0x25, 0x08}), true},
        {"other form: other module", packet(6, {0x30, 0x01}), packet(8, {0x30, 0x01, 0x00}), false},
        {"other form: same command", packet(6, {0x30, 0x01}), packet(6, {0x30, 0x01, 0x00}), true},
        {"store: error reply", packet(6, {0x04, 0x01, 0x02}), packet(6, {0x04, 0x81, 0x02, 0x02}), true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(oBroker_IsAnswerTo(&c.candidate, const_cast<oPacket*>(&c.request)), c.answers) << c.what;
}

} // namespace
