/*
 * Tests oPacket, which is either built byte by byte with oPacket_AddByte (address byte, then
 * length byte, then that many data bytes) or built whole with oPacket_CreateWithData. The
 * parameterized cases feed a byte sequence and compare the last byte's result, whether the packet
 * is complete, and the parsed fields. The other tests cover overrun after the longest packet,
 * zeroed handles, wire form, copies, field accessors and destruction.
 */
#include "PacketPtr.h"
#include "packet/oPacket.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// One parser scenario. Address and length are compared only when complete is true.
struct ParseCase {
    const char* name;
    std::vector<uint8_t> bytes;
    // Result of the last byte fed; every earlier byte must be accepted.
    oErr lastResult;
    bool complete;
    uint8_t address;
    uint8_t length;
};

class ParserTest : public testing::TestWithParam<ParseCase> {};

TEST_P(ParserTest, FeedsBytesOneAtATime) {
    const ParseCase& c = GetParam();
    PacketPtr packet(oPacket_Create());
    ASSERT_NE(packet, nullptr);
    // All but the last byte must be accepted. Early completion is checked only when the last byte
    // should succeed, because in the overshoot cases the packet is already complete before the
    // final byte arrives.
    for (size_t i = 0; i + 1 < c.bytes.size(); ++i) {
        ASSERT_EQ(oPacket_AddByte(packet.get(), c.bytes[i]), oErrNone) << "byte " << i;
        if (c.lastResult == oErrNone) {
            ASSERT_FALSE(oPacket_IsComplete(packet.get())) << "complete early at byte " << i;
        }
    }
    EXPECT_EQ(oPacket_AddByte(packet.get(), c.bytes.back()), c.lastResult);
    EXPECT_EQ(oPacket_IsComplete(packet.get()), c.complete);
    if (c.complete) {
        EXPECT_EQ(packet->address, c.address);
        EXPECT_EQ(packet->length, c.length);
        // Data starts at bytes[2], after the address and length bytes.
        for (uint8_t i = 0; i < c.length; ++i)
            EXPECT_EQ(packet->data[i], c.bytes[2 + i]);
    }
}

// Address 2, length 28 and data 0xA0 to 0xBB make 30 bytes. This is the longest packet the parser
// accepts, since a length of 29 is refused.
std::vector<uint8_t> maxPacket() {
    std::vector<uint8_t> bytes{0x02, 28};
    for (uint8_t i = 0; i < 28; ++i)
        bytes.push_back(static_cast<uint8_t>(0xA0 + i));
    return bytes;
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, ParserTest,
    testing::Values(
        ParseCase{"EmptyPacket", {0x02, 0x00}, oErrNone, true, 2, 0},
        ParseCase{"ThreeDataBytes", {0x04, 0x03, 0x0A, 0x0B, 0x0C}, oErrNone, true, 4, 3},
        ParseCase{"LongestPacket", maxPacket(), oErrNone, true, 2, 28},
        // A byte past the end is refused and leaves the complete packet as it was.
        ParseCase{"ByteAfterCompletePacket", {0x04, 0x03, 0x0A, 0x0B, 0x0C, 0x0D}, oErrPacket, true, 4, 3},
        ParseCase{"ByteAfterEmptyPacket", {0x02, 0x00, 0x05}, oErrPacket, true, 2, 0},
        ParseCase{"LengthAboveLimit", {0x02, 29}, oErrPacket, false, 0, 0},
        ParseCase{"LengthFarAboveLimit", {0x02, 0xFF}, oErrPacket, false, 0, 0},
        ParseCase{"ZeroAddress", {0x00}, oErrPacket, false, 0, 0},
        ParseCase{"OddAddress", {0x03}, oErrPacket, false, 0, 0},
        ParseCase{"PingControlAddressIsNotADeviceAddress", {0xAD}, oErrPacket, false, 0, 0}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

TEST(Parser, BytesPastTheLongestPacketOverrunWithoutWrapping) {
    PacketPtr packet(oPacket_Create());
    std::vector<uint8_t> bytes = maxPacket();
    for (uint8_t b : bytes)
        ASSERT_EQ(oPacket_AddByte(packet.get(), b), oErrNone);
    // Keep feeding without a reset: the count must never wrap around into a fresh packet.
    for (int i = 0; i < 600; ++i) {
        // Past the longest packet the parser answers oErrOverrun, not the oErrPacket a shorter
        // complete packet gets.
        const oErr result = oPacket_AddByte(packet.get(), 0x02);
        ASSERT_EQ(result, oErrOverrun) << i;
        ASSERT_LE(packet->count, oPACKET_MAX_WIRE_SIZE) << i;
    }
    // Only a reset lets the parser start a new packet.
    ASSERT_EQ(oPacket_Reset(packet.get()), oErrNone);
    EXPECT_EQ(oPacket_AddByte(packet.get(), 0x06), oErrNone);
    EXPECT_EQ(oPacket_AddByte(packet.get(), 0x00), oErrNone);
    EXPECT_TRUE(oPacket_IsComplete(packet.get()));
    EXPECT_EQ(packet->address, 6);
}

TEST(Parser, RejectsInvalidPackets) {
    EXPECT_EQ(oPacket_AddByte(nullptr, 2), oErrParam);
    // A zero-initialized oPacket not made by oPacket_Create is refused by AddByte and Reset, and
    // never counts as complete.
    oPacket dead{};
    EXPECT_EQ(oPacket_AddByte(&dead, 2), oErrParam);
    EXPECT_EQ(oPacket_Reset(&dead), oErrParam);
    EXPECT_FALSE(oPacket_IsComplete(&dead));
}

TEST(Packet, CreateWithDataAndWireForm) {
    const uint8_t data[29] = {1, 2, 3};
    // Both calls give a null packet: 29 data bytes exceed the limit, and a nonzero length needs
    // data.
    EXPECT_EQ(oPacket_CreateWithData(2, 29, data), nullptr);
    EXPECT_EQ(oPacket_CreateWithData(2, 1, nullptr), nullptr);

    // 0xAD, which the parser refuses as a first byte, is accepted here.
    PacketPtr ping(oPacket_CreateWithData(0xAD, 0, data));
    ASSERT_NE(ping, nullptr);
    EXPECT_TRUE(oPacket_IsComplete(ping.get()));
    uint8_t wire[oPACKET_MAX_WIRE_SIZE];
    // The wire form is address, then length, then data, which makes length + 2 bytes.
    ASSERT_EQ(oPacket_ToWire(ping.get(), wire, sizeof wire), 2u);
    EXPECT_EQ(wire[0], 0xAD);
    EXPECT_EQ(wire[1], 0x00);

    PacketPtr three(oPacket_CreateWithData(4, 3, data));
    ASSERT_EQ(oPacket_ToWire(three.get(), wire, sizeof wire), 5u);
    EXPECT_EQ(std::vector<uint8_t>(wire, wire + 5), (std::vector<uint8_t>{4, 3, 1, 2, 3}));
    // A 4-byte buffer cannot hold the 5-byte form, so ToWire returns 0.
    EXPECT_EQ(oPacket_ToWire(three.get(), wire, 4), 0u);
}

TEST(Packet, CopyIsIndependent) {
    const uint8_t data[3] = {7, 8, 9};
    PacketPtr original(oPacket_CreateWithData(8, 3, data));
    PacketPtr copy(oPacket_Copy(original.get()));
    ASSERT_NE(copy, nullptr);
    // The copy keeps 7 after the original is changed, so it holds its own data.
    original->data[0] = 0;
    EXPECT_EQ(copy->address, 8);
    EXPECT_EQ(copy->length, 3);
    EXPECT_EQ(copy->data[0], 7);
    EXPECT_TRUE(oPacket_IsComplete(copy.get()));
    EXPECT_EQ(oPacket_Copy(nullptr), nullptr);
}

TEST(Packet, FieldAccessors) {
    const uint8_t data[3] = {0x49, 0xC5, 0xE3};
    PacketPtr packet(oPacket_CreateWithData(2, 3, data));
    uint8_t value = 0;
    EXPECT_EQ(oPacket_GetCmd(packet.get(), &value), oErrNone);
    EXPECT_EQ(value, 0x49);
    // 0xC5 yields 5, so the option comes from part of data[1] rather than the whole byte, and the
    // index likewise from data[2].
    EXPECT_EQ(oPacket_GetOption(packet.get(), &value), oErrNone);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(oPacket_GetIndex(packet.get(), &value), oErrNone);
    EXPECT_EQ(value, 3);
    EXPECT_EQ(oPacket_GetCmd(packet.get(), nullptr), oErrParam);

    // Each field needs the packet to be long enough to hold it.
    for (uint8_t length = 0; length < 3; ++length) {
        PacketPtr shortPacket(oPacket_CreateWithData(2, length, data));
        EXPECT_EQ(oPacket_GetCmd(shortPacket.get(), &value), length >= 1 ? oErrNone : oErrPacket);
        EXPECT_EQ(oPacket_GetOption(shortPacket.get(), &value), length >= 2 ? oErrNone : oErrPacket);
        // The index needs all three bytes, so every length below 3 fails.
        EXPECT_EQ(oPacket_GetIndex(shortPacket.get(), &value), oErrPacket);
    }
}

TEST(Packet, DestroyNullsThePointer) {
    oPacket* packet = oPacket_Create();
    ASSERT_EQ(oPacket_Destroy(&packet), oErrNone);
    EXPECT_EQ(packet, nullptr);
    // A pointer already nulled by Destroy, or a null pointer-to-pointer, is refused with
    // oErrParam.
    EXPECT_EQ(oPacket_Destroy(&packet), oErrParam);
    EXPECT_EQ(oPacket_Destroy(nullptr), oErrParam);
}

} // namespace
