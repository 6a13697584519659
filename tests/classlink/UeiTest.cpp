// UEI requests as packets and the reply filter, without a link: the encodings of every value type with
// and without a subindex, byte arrays in chunks, and how replies of every length and kind are read.

#include "classes/uei.h"
#include "classes/Link.h"

#include "TestPackets.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

using namespace Corvanta::Helixwork;
using classlinktest::dataOf;
using classlinktest::makePacket;

namespace {

// Builds a request to module 6, command 37; only the value member matching the type is written,
// and callers fill a byte array's data and length afterwards.
uei request(int type, uint32_t value) {
    uei u;
    u.module = 6;
    u.command = 37;
    u.option = 0x85; // set of option 5
    // This specifier comes out unchanged as the third byte of every encoded packet.
    u.specifier = 0x22;
    u.valueType = type;
    if (type == ueiTypeByte) u.value.byteValue = static_cast<uint8_t>(value);
    if (type == ueiTypeShort) u.value.shortValue = static_cast<uint16_t>(value);
    if (type == ueiTypeInt) u.value.intValue = value;
    return u;
}

struct EncodeCase {
    const char* name;
    int type;
    uint32_t value;
    bool withSubindex;
    // The complete data field of the single packet the encoder produces.
    std::vector<uint8_t> expected;
};

class UeiEncoding : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(UeiEncoding, OnePacketPerScalar) {
    const EncodeCase& c = GetParam();
    // Passed by pointer: with null no subindex byte is written; otherwise byte 9 sits between the
    // specifier and the value, as in {37, 0x85, 0x22, 9, 0xAB}.
    const uint8_t subindex = 9;
    std::vector<oPacket> packets;
    ASSERT_EQ(ueiEncode(request(c.type, c.value), c.withSubindex ? &subindex : nullptr, &packets), oErrNone);
    ASSERT_EQ(packets.size(), 1u);
    // The packet goes to the request's module.
    EXPECT_EQ(packets[0].address, 6);
    EXPECT_EQ(dataOf(packets[0]), c.expected);
}

// Values are written most significant byte first, e.g. 0x1234 as 0x12, 0x34; with no value type
// only the three header bytes remain.
INSTANTIATE_TEST_SUITE_P(
    Table, UeiEncoding,
    ::testing::Values(
        EncodeCase{"none", ueiTypeNone, 0, false, {37, 0x85, 0x22}},
        EncodeCase{"byte", ueiTypeByte, 0xAB, false, {37, 0x85, 0x22, 0xAB}},
        EncodeCase{"short", ueiTypeShort, 0x1234, false, {37, 0x85, 0x22, 0x12, 0x34}},
        EncodeCase{"int", ueiTypeInt, 0x01020304, false, {37, 0x85, 0x22, 1, 2, 3, 4}},
        EncodeCase{"noneSub", ueiTypeNone, 0, true, {37, 0x85, 0x22, 9}},
        EncodeCase{"byteSub", ueiTypeByte, 0xAB, true, {37, 0x85, 0x22, 9, 0xAB}},
        EncodeCase{"shortSub", ueiTypeShort, 0x1234, true, {37, 0x85, 0x22, 9, 0x12, 0x34}},
        EncodeCase{"intSub", ueiTypeInt, 0xFFFEFDFC, true, {37, 0x85, 0x22, 9, 0xFF, 0xFE, 0xFD, 0xFC}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each chunk holds the 3 header bytes, up to 24 data bytes and a sequence byte. For 50 bytes that
// is 24, 24 and 2, giving lengths 28, 28 and 6. Every chunk but the last carries 0x80 with its
// number; the last carries its number alone, here 0x02.
TEST(UeiByteArray, FiftyBytesGoOutAsThreeChunksWithSequenceBytes) {
    std::vector<uint8_t> bytes(50);
    // Bytes 1 to 50, so a chunk out of order or overlapping would change the reassembled sequence.
    std::iota(bytes.begin(), bytes.end(), 1);
    uei u = request(ueiTypeBytes, 0);
    u.value.bytes.data = bytes.data();
    u.value.bytes.length = bytes.size();
    std::vector<oPacket> packets;
    ASSERT_EQ(ueiEncode(u, nullptr, &packets), oErrNone);
    ASSERT_EQ(packets.size(), 3u);
    const uint8_t lengths[] = {28, 28, 6};
    const uint8_t sequences[] = {0x80, 0x81, 0x02};
    std::vector<uint8_t> carried;
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(packets[i].length, lengths[i]);
        EXPECT_EQ(packets[i].data[0], 37);
        EXPECT_EQ(packets[i].data[1], 0x85);
        EXPECT_EQ(packets[i].data[2], 0x22);
        EXPECT_EQ(packets[i].data[lengths[i] - 1], sequences[i]);
        // Reassembles the data between the header and the sequence byte.
        carried.insert(carried.end(), packets[i].data + 3, packets[i].data + lengths[i] - 1);
    }
    EXPECT_EQ(carried, bytes);
}

TEST(UeiByteArray, EdgesOfTheChunking) {
    // One byte more than 128 chunks of 24 can carry.
    std::vector<uint8_t> bytes(24 * 128 + 1, 0x5A);
    uei u = request(ueiTypeBytes, 0);
    struct Case {
        uint64_t length;
        size_t packets;
        uint8_t lastSequence;
    } cases[] = {{0, 1, 0x00}, {24, 1, 0x00}, {25, 2, 0x01}, {48, 2, 0x01}, {24 * 128, 128, 0x7F}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        u.value.bytes.data = bytes.data();
        u.value.bytes.length = c.length;
        std::vector<oPacket> packets;
        ASSERT_EQ(ueiEncode(u, nullptr, &packets), oErrNone);
        ASSERT_EQ(packets.size(), c.packets);
        EXPECT_EQ(packets.back().data[packets.back().length - 1], c.lastSequence);
        // Full chunks are 28 bytes long, so byte 27 is their sequence byte, 0x80 | i.
        for (size_t i = 0; i + 1 < packets.size(); ++i)
            EXPECT_EQ(packets[i].data[27], 0x80 | i);
    }
    // Beyond what the 7-bit sequence counts, a subindex, a null array or an unknown type: nothing.
    std::vector<oPacket> packets;
    // 3073 bytes would need a 129th chunk, more than the 7-bit counter can number.
    u.value.bytes.length = 24 * 128 + 1;
    EXPECT_EQ(ueiEncode(u, nullptr, &packets), oErrParam);
    u.value.bytes.length = 4;
    const uint8_t subindex = 1;
    EXPECT_EQ(ueiEncode(u, &subindex, &packets), oErrParam);
    u.value.bytes.data = nullptr;
    EXPECT_EQ(ueiEncode(u, nullptr, &packets), oErrParam);
    // Each of these raw type numbers is refused.
    for (int type : {3, 6, -1, 255})
        EXPECT_EQ(ueiEncode(request(type, 0), nullptr, &packets), oErrParam) << type;
    // The same vector saw every refused call, so none of them appended a packet.
    EXPECT_TRUE(packets.empty());
}

// --- the reply filter ------------------------------------------------------------------------------

struct ReplyCase {
    const char* name;
    int keyTypeBefore; // the request's own value type (type 1 carries a subindex)
    uint32_t keyValueBefore;
    int expectedType; // what the caller expects, 0 for any
    std::vector<uint8_t> reply;
    bool error;     // reported as an error reply
    int type;       // value type after the match (for errors: the byte code)
    uint32_t value; // value, or the error code
};

class UeiReplyFilter : public ::testing::TestWithParam<ReplyCase> {};

// sUEIFilter matches the reply against the key and, on a match, writes the result into the key
// itself: value type and value, or the error bit and code.
TEST_P(UeiReplyFilter, ReadsTheReply) {
    const ReplyCase& c = GetParam();
    uei key;
    key.module = 6;
    key.command = 37;
    key.option = 5;
    // Specifier 2 has neither the 0x80 error bit nor the 0x20 bit; replies echo 2 in the low five
    // bits.
    key.specifier = 2;
    key.valueType = c.keyTypeBefore;
    key.value.intValue = 0;
    // In the type-1 cases the byte value holds subindex 9, which the filter skips when the reply
    // echoes it.
    key.value.byteValue = static_cast<uint8_t>(c.keyValueBefore);
    key.expectedType = c.expectedType;
    oPacket reply = makePacket(6, c.reply);
    // Every table case is accepted as a match; errors come back through the key, not as a refusal.
    ASSERT_TRUE(Link::sUEIFilter(&reply, &key));
    if (c.error) {
        // An error reply sets 0x80 in the specifier and keeps index 2 in the low five bits; the
        // code is the byte after the specifier, e.g. 29 from {37, 5, 0x82, 29}, or oErrUnknown
        // when the reply has none.
        EXPECT_TRUE(key.specifier & 0x80);
        EXPECT_EQ(key.specifier & 0x1F, 2);
        EXPECT_EQ(key.value.byteValue, c.value);
        return;
    }
    EXPECT_FALSE(key.specifier & 0x80);
    ASSERT_EQ(key.valueType, c.type);
    uint32_t value = 0;
    if (c.type == ueiTypeByte) value = key.value.byteValue;
    if (c.type == ueiTypeShort) value = key.value.shortValue;
    if (c.type == ueiTypeInt) value = key.value.intValue;
    EXPECT_EQ(value, c.value);
}

// The width follows from the bytes after the header: 0 gives none, 1 a byte, 2 a short, 4 an int.
// With subindex 9 the echoed byte is dropped first, so {37, 5, 2, 9, 0x12, 0x34} is a short. Six
// data bytes after the subindex, or a width other than the expected one, give oErrSize.
INSTANTIATE_TEST_SUITE_P(
    Table, UeiReplyFilter,
    ::testing::Values(
        // Plain gets: the width follows from the length.
        ReplyCase{"none", 0, 0, 0, {37, 5, 2}, false, ueiTypeNone, 0},
        ReplyCase{"u8", 0, 0, 0, {37, 5, 2, 0xAB}, false, ueiTypeByte, 0xAB},
        ReplyCase{"u16", 0, 0, 0, {37, 5, 2, 0x12, 0x34}, false, ueiTypeShort, 0x1234},
        ReplyCase{"u32", 0, 0, 0, {37, 5, 2, 0xDE, 0xAD, 0xBE, 0xEF}, false, ueiTypeInt, 0xDEADBEEF},
        // Gets with a subindex (the request's byte value 9): the value behind the echoed subindex, never
        // the subindex itself.
        ReplyCase{"u16Sub", 1, 9, 0, {37, 5, 2, 9, 0x12, 0x34}, false, ueiTypeShort, 0x1234},
        ReplyCase{"u32Sub", 1, 9, 0, {37, 5, 2, 9, 0, 1, 0, 2}, false, ueiTypeInt, 0x00010002},
        ReplyCase{"u8SubExpected", 1, 9, ueiTypeByte, {37, 5, 2, 9, 0x44}, false, ueiTypeByte, 0x44},
        ReplyCase{"u16SubExpected", 1, 9, ueiTypeShort, {37, 5, 2, 9, 0, 7}, false, ueiTypeShort, 7},
        ReplyCase{"u32SubExpected", 1, 9, ueiTypeInt, {37, 5, 2, 9, 0, 0, 1, 0}, false, ueiTypeInt, 256},
        ReplyCase{"u8SubNotEchoed", 1, 9, ueiTypeByte, {37, 5, 2, 0x44}, false, ueiTypeByte, 0x44},
        ReplyCase{"u32Expected", 0, 0, ueiTypeInt, {37, 5, 2, 0, 0, 0, 5}, false, ueiTypeInt, 5},
        // Device refusals: the code, with the error bit in the specifier.
        ReplyCase{"error", 0, 0, 0, {37, 5, 0x82, 29}, true, 0, 29},
        ReplyCase{"errorExpected", 0, 0, ueiTypeInt, {37, 5, 0x82, 28}, true, 0, 28},
        ReplyCase{"errorWithoutCode", 0, 0, 0, {37, 5, 0x82}, true, 0, oErrUnknown},
        // Lengths the format does not know, and widths other than the expected one: errors, never the
        // request's own value or a cut-down number.
        ReplyCase{"length9", 1, 9, 0, {37, 5, 2, 1, 2, 3, 4, 5, 6}, true, 0, oErrSize},
        ReplyCase{"length28", 0, 0, 0,
                  std::vector<uint8_t>{37, 5,  2,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11,
                                       12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25},
                  true, 0, oErrSize},
        ReplyCase{"u32ForU8", 0, 0, ueiTypeByte, {37, 5, 2, 0, 0, 1, 0x2C}, true, 0, oErrSize},
        ReplyCase{"u16ForU32", 0, 0, ueiTypeInt, {37, 5, 2, 1, 0x2C}, true, 0, oErrSize},
        ReplyCase{"nothingForU8", 0, 0, ueiTypeByte, {37, 5, 2}, true, 0, oErrSize}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UeiReplyFilter, MatchesOnlyItsOwnReply) {
    uei key;
    key.module = 6;
    key.command = 37;
    key.option = 0xC5;    // a set reply
    // 0x22 and the reply's 0x02 agree in bits 0-4, so the 0x20 bit does not stop a match.
    key.specifier = 0x22; // request bit set: only bits 0-4 are compared
    struct Case {
        const char* name;
        oPacket p;
        bool match;
    } cases[] = {
        {"matching", makePacket(6, {37, 0xC5, 2}), true},
        {"stream bit", makePacket(6, {37, 0xC5, 0x42}), true},
        {"other module", makePacket(8, {37, 0xC5, 2}), false},
        {"other command", makePacket(6, {38, 0xC5, 2}), false},
        {"get reply", makePacket(6, {37, 5, 2}), false},
        {"other index", makePacket(6, {37, 0xC5, 3}), false},
        {"too short", makePacket(6, {37, 0xC5}), false},
    };
    for (auto& c : cases) {
        // A fresh copy per case, so a match's writes cannot leak into the next case or hide an
        // unchanged specifier.
        uei copy = key;
        EXPECT_EQ(Link::sUEIFilter(&c.p, &copy), c.match) << c.name;
        if (!c.match) {
            EXPECT_EQ(copy.specifier, key.specifier) << c.name << ": a refused packet changes nothing";
        }
    }
    oPacket invalid = makePacket(6, {37, 0xC5, 2});
    // makePacket sets the check field to oPACKET_CHECK; clearing it makes the filter refuse an
    // otherwise matching packet.
    invalid.check = 0;
    EXPECT_FALSE(Link::sUEIFilter(&invalid, &key));
    EXPECT_FALSE(Link::sUEIFilter(nullptr, &key));
}

} // namespace
