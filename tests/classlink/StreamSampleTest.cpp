// Stream samples and stream keys: which packets are samples, what a sample holds, and the 40-bit keys
// with their wildcard masks.

#include "classes/Link.h"

#include "TestPackets.h"

#include <gtest/gtest.h>

#include <vector>

using namespace Corvanta::Helixwork;
using classlinktest::makePacket;

namespace {

// Checks Link's stream-packet helpers on hand-built packets. sample() lays out a stream sample as
// follows: command, option, index byte, kind, a subindex for the higher kinds, an eight-byte
// timestamp, the value and a trailing zero. The tests pass such packets to getStreamPacketType,
// isStreamSample and getStreamSample, and also feed them packets that are not samples. The
// remaining tests cover splitting a 64-bit timestamp, the 40-bit stream keys built by
// createStreamKey and read by getStreamKeyElement, and the wildcard masks that widen a key for
// matching.
const std::vector<uint8_t> kTime = {0x00, 0x00, 0x01, 0x02, 0x80, 0x00, 0x00, 0x03};
// kTime read most significant byte first; getStreamSample must return exactly this number.
constexpr uint64_t kTimeValue = 0x0000010280000003ull;

// A sample of (command 37, option 1, index 3) of the given kind, value bytes and subindex.
std::vector<uint8_t> sample(uint8_t kind, std::vector<uint8_t> value, uint8_t subindex = 0) {
    // 0x43 is index 3 with bit 0x40 set; the "no stream bit" case below uses 0x03 and is rejected,
    // so that bit is what marks a stream packet.
    std::vector<uint8_t> d = {37, 1, 0x43, kind};
    // Kinds 5 and up carry a subindex right after the kind byte, so the layout is one byte longer:
    // kind 5 with one value byte is 4+1+8+1+1 = 15 bytes, against 14 for kind 1.
    if (kind >= 5) d.push_back(subindex);
    d.insert(d.end(), kTime.begin(), kTime.end());
    d.insert(d.end(), value.begin(), value.end());
    d.push_back(0);
    return d;
}

TEST(StreamSample, EveryKindIsTakenApart) {
    struct Case {
        uint8_t kind;
        std::vector<uint8_t> value;
        // Expected packet length: 4 header bytes, the subindex for kinds 5 to 7, 8 timestamp
        // bytes, the value and 1 trailing byte; kind 3 gives 4+8+4+1 = 17.
        uint8_t length;
        uint32_t expected;
        uint8_t subindex;
    } cases[] = {
        {1, {0xAB}, 14, 0xAB, 0},
        {2, {0x12, 0x34}, 15, 0x1234, 0},
        {3, {0xDE, 0xAD, 0xBE, 0xEF}, 17, 0xDEADBEEF, 0},
        {5, {0xAB}, 15, 0xAB, 4},
        {6, {0x12, 0x34}, 16, 0x1234, 5},
        {7, {0x01, 0x02, 0x03, 0x04}, 18, 0x01020304, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        oPacket p = makePacket(2, sample(c.kind, c.value, c.subindex));
        ASSERT_EQ(p.length, c.length);
        Link::STREAM_PACKET kind;
        ASSERT_TRUE(Link::getStreamPacketType(&p, &kind));
        EXPECT_EQ(kind, c.kind);
        // Kinds 5, 6 and 7 are exactly the ones with a subindex.
        EXPECT_EQ(Link::isSubindexType(kind), c.kind >= 5);
        EXPECT_TRUE(Link::isStreamSample(&p));
        uint64_t time = 0;
        uint32_t value = 0;
        // Seeded with 0xEE so that kinds without a subindex prove the call writes 0 rather than
        // leaving the old value.
        uint8_t subindex = 0xEE;
        ASSERT_EQ(Link::getStreamSample(&p, &time, &value, &subindex), oErrNone);
        EXPECT_EQ(time, kTimeValue);
        EXPECT_EQ(value, c.expected);
        EXPECT_EQ(subindex, c.subindex);
        // Every output pointer may be null; the packet is still checked and the call still
        // succeeds.
        EXPECT_EQ(Link::getStreamSample(&p, nullptr, nullptr, nullptr), oErrNone);

        // One byte too many or too few: still a stream packet, but no sample.
        oPacket longer = makePacket(2, sample(c.kind, c.value, c.subindex));
        // The old trailing zero becomes 0x11 and a new zero is appended, so the packet still ends
        // in zero but is one byte longer than its kind allows.
        longer.data[longer.length - 1] = 0x11;
        longer.data[longer.length++] = 0;
        EXPECT_TRUE(Link::isStreamPacket(&longer));
        EXPECT_FALSE(Link::isStreamSample(&longer));
        EXPECT_EQ(Link::getStreamSample(&longer, &time, &value, &subindex), oErrPacket);
    }
}

TEST(StreamSample, PacketsThatAreNoSamples) {
    // Kind byte 0x10 is classified as a byte-array stream packet: it is a stream packet but not a
    // sample, and getStreamSample reports oErrSize here instead of the oErrPacket given for
    // non-stream packets.
    oPacket byteArray = makePacket(2, {37, 1, 0x43, 0x10, 0x20, 0x30, 0x81});
    Link::STREAM_PACKET kind;
    ASSERT_TRUE(Link::getStreamPacketType(&byteArray, &kind));
    EXPECT_EQ(kind, Link::STREAM_PACKET_BYTES);
    EXPECT_FALSE(Link::isStreamSample(&byteArray));
    EXPECT_EQ(Link::getStreamSample(&byteArray, nullptr, nullptr, nullptr), oErrSize);

    // Each entry keeps the 14-byte kind-1 shape with one field off (index bit, option, command, or
    // a kind of 0 or 8), or is cut to 4 bytes.
    const std::vector<std::vector<uint8_t>> others = {
        {37, 1, 0x03, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0},    // no stream bit
        {37, 0x41, 0x43, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0}, // a get request
        {37, 0xC1, 0x43, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0}, // a set reply
        {0x5E, 1, 0x43, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0},  // factory data
        {0x49, 1, 0x43, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0},  // info
        {0x08, 1, 0x43, 1, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0},
        {0x04, 6, 0x43, 1, 2, 3},                       // a slot read reply through handle 0x43
        {37, 1, 0x43, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0}, // kind 0
        {37, 1, 0x43, 8, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0}, // kind 8
        {37, 1, 0x43, 0},                               // 4 bytes
    };
    for (const auto& d : others) {
        oPacket p = makePacket(2, d);
        // Seeded with a valid kind to show that a failed classification resets it to
        // STREAM_PACKET_NONE.
        Link::STREAM_PACKET k = Link::STREAM_PACKET_U8;
        EXPECT_FALSE(Link::getStreamPacketType(&p, &k)) << int(d[0]) << " " << int(d[1]) << " " << int(d[3]);
        EXPECT_EQ(k, Link::STREAM_PACKET_NONE);
        EXPECT_EQ(Link::getStreamSample(&p, nullptr, nullptr, nullptr), oErrPacket);
    }
    EXPECT_FALSE(Link::isStreamPacket(nullptr));
}

TEST(StreamSample, TimestampParts) {
    uint32_t high = 0, low = 0;
    // 0x0000010280000003 splits into high 0x00000102 and low 0x80000003; the low half has its top
    // bit set.
    EXPECT_EQ(Link::getTimestampParts(kTimeValue, &high, &low), oErrNone);
    EXPECT_EQ(high, 0x00000102u);
    EXPECT_EQ(low, 0x80000003u);
    // Either output may be null.
    EXPECT_EQ(Link::getTimestampParts(kTimeValue, nullptr, &low), oErrNone);
    EXPECT_EQ(Link::getTimestampParts(kTimeValue, &high, nullptr), oErrNone);
}

TEST(StreamKey, ElementsSitInTheirBits) {
    const uint64_t key = Link::createStreamKey(2, 37, 1, 3, 9);
    // Bytes from the top: subindex 9, module 2, command 0x25 = 37, option 1, index 3. The index
    // sits in bits 0-7, the option in 8-15, the command in 16-23, the module in 24-31 and the
    // subindex in 32-39.
    EXPECT_EQ(key, 0x0902250103ull);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_MODULE), 2);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_COMMAND), 37);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_OPTION), 1);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_INDEX), 3);
    EXPECT_EQ(Link::getStreamKeyElement(key, Link::STREAM_KEY_SUBINDEX), 9);
    // A selector outside the five elements yields 0.
    EXPECT_EQ(Link::getStreamKeyElement(key, static_cast<Link::STREAM_KEY>(5)), 0);
    // All five elements at 0xFF fill exactly 40 bits and nothing spills above them.
    EXPECT_EQ(Link::createStreamKey(0xFF, 0xFF, 0xFF, 0xFF, 0xFF), 0xFFFFFFFFFFull);
}

TEST(StreamKey, WildcardMasks) {
    // Each mask sets whole element bytes to 0xFF: 0 covers the index; 6 covers index, option and
    // command; 7 covers the subindex; 9 covers subindex and option; 14 covers everything but the
    // module. Numbers outside 0-14 give 0.
    EXPECT_EQ(Link::_getGenericStreamKeyMask(0), 0xFFull);
    EXPECT_EQ(Link::_getGenericStreamKeyMask(6), 0xFFFFFFull);
    EXPECT_EQ(Link::_getGenericStreamKeyMask(7), 0xFF00000000ull);
    EXPECT_EQ(Link::_getGenericStreamKeyMask(9), 0xFF0000FF00ull);
    EXPECT_EQ(Link::_getGenericStreamKeyMask(14), 0xFF00FFFFFFull);
    EXPECT_EQ(Link::_getGenericStreamKeyMask(-1), 0u);
    EXPECT_EQ(Link::_getGenericStreamKeyMask(15), 0u);
    // Fifteen different masks, none touching the module.
    std::vector<uint64_t> seen;
    for (int k = 0; k < 15; ++k) {
        const uint64_t mask = Link::_getGenericStreamKeyMask(k);
        EXPECT_EQ(Link::getStreamKeyElement(mask, Link::STREAM_KEY_MODULE), 0) << k;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), mask), 0) << k;
        seen.push_back(mask);
    }
    // A sample of (2, 37, 1, 3) meets the registration (2, 37, 255, 3) through mask 9.
    const uint64_t registration = Link::createStreamKey(2, 37, 255, 3, 255);
    // 0x0002250103 | 0xFF0000FF00 = 0xFF0225FF03, the key of option 255 and subindex 255, so
    // OR-ing a sample key with the mask yields the wildcard registration key.
    EXPECT_EQ(Link::createStreamKey(2, 37, 1, 3, 0) | Link::_getGenericStreamKeyMask(9), registration);
}

} // namespace
