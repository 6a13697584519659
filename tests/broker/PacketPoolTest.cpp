// Byte-array write pooling: the chunks of one client's write reach the command queue back to back, and
// the client is queued for one answer.

#include "BrokerTestSockets.h"
#include "broker/oPacketPool.h"

#include <gtest/gtest.h>

#include <string>

using namespace brokertest;

namespace {

class PacketPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(commands_.ok());
        pools_ = oPacketPoolList_Create();
        replies_ = zlistx_new();
        ASSERT_NE(pools_, nullptr);
        ASSERT_NE(replies_, nullptr);
        zlistx_set_destructor(replies_, reinterpret_cast<zlistx_destructor_fn*>(zframe_destroy));
        alice_ = zframe_from("alice");
        bob_ = zframe_from("bob");
    }
    void TearDown() override {
        zframe_destroy(&alice_);
        zframe_destroy(&bob_);
        zlistx_destroy(&replies_);
        oPacketPoolList_Destroy(&pools_);
    }

    bool offer(zframe_t* client, const oPacket& packet) {
        return oPacketPool_HandleSetUEIBytes(pools_, client, &packet, replies_, commands_.bound());
    }
    // Identities queued for an answer, oldest first.
    std::vector<std::string> queued() {
        std::vector<std::string> names;
        for (auto* f = static_cast<zframe_t*>(zlistx_first(replies_)); f;
             f = static_cast<zframe_t*>(zlistx_next(replies_)))
            names.emplace_back(reinterpret_cast<const char*>(zframe_data(f)), zframe_size(f));
        return names;
    }
    // The frames that reached the command socket, in order.
    std::vector<std::vector<uint8_t>> sent() {
        std::vector<std::vector<uint8_t>> frames;
        while (auto frame = receiveFrame(commands_.connected(), 50))
            frames.push_back(*frame);
        return frames;
    }

    Pair commands_;
    oPacketPoolList* pools_ = nullptr;
    zlistx_t* replies_ = nullptr;
    zframe_t* alice_ = nullptr;
    zframe_t* bob_ = nullptr;
};

TEST_F(PacketPoolTest, ThreeChunksGoOutBackToBackWithOneAnswer) {
    const oPacket chunks[] = {makeChunk(0x80, 0xA0), makeChunk(0x81, 0xA1), makeChunk(0x02, 0xA2)};
    // Another client's request in between does not split the write.
    EXPECT_TRUE(offer(alice_, chunks[0]));
    EXPECT_FALSE(offer(bob_, makePacket(6, {0x25, 0x45, 0x21})));
    EXPECT_TRUE(offer(alice_, chunks[1]));
    EXPECT_TRUE(sent().empty()) << "chunks went out before the write was complete";
    EXPECT_TRUE(offer(alice_, chunks[2]));

    const auto frames = sent();
    ASSERT_EQ(frames.size(), 3u);
    for (size_t i = 0; i < 3; ++i)
        EXPECT_EQ(frames[i], wireOf(chunks[i])) << "chunk " << i;
    EXPECT_EQ(queued(), std::vector<std::string>{"alice"});
    EXPECT_EQ(oPacketPoolList_Count(pools_), 0u);
}

TEST_F(PacketPoolTest, AChunkOutOfSequenceIsDroppedAndItsWriteNeverAnswered) {
    EXPECT_TRUE(offer(alice_, makeChunk(0x80)));
    EXPECT_TRUE(offer(alice_, makeChunk(0x82))); // sequence 2 where 1 was due
    EXPECT_TRUE(offer(alice_, makeChunk(0x03))); // the rest of the broken write
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(queued().empty());
}

TEST_F(PacketPoolTest, ANewWriteReplacesABrokenOne) {
    EXPECT_TRUE(offer(alice_, makeChunk(0x80, 0xB0)));
    EXPECT_TRUE(offer(alice_, makeChunk(0x85, 0xB5))); // broken write
    // The client's next write is pooled afresh and reaches the device whole.
    const oPacket next[] = {makeChunk(0x80, 0xC0), makeChunk(0x01, 0xC1)};
    EXPECT_TRUE(offer(alice_, next[0]));
    EXPECT_TRUE(offer(alice_, next[1]));
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], wireOf(next[0]));
    EXPECT_EQ(frames[1], wireOf(next[1]));
    EXPECT_EQ(queued(), std::vector<std::string>{"alice"});
}

TEST_F(PacketPoolTest, OtherPacketsOfAClientWithABrokenWriteStillPass) {
    EXPECT_TRUE(offer(alice_, makeChunk(0x80)));
    EXPECT_TRUE(offer(alice_, makeChunk(0x83)));
    // A get for another entity, and a one-packet write of the same entity, are not part of the write.
    EXPECT_FALSE(offer(alice_, makePacket(6, {0x25, 0x45, 0x22})));
    EXPECT_FALSE(offer(alice_, makePacket(6, {0x25, 0x85, 0x21, 0x01, 0x02, 0x00})));
    EXPECT_EQ(oPacketPoolList_Count(pools_), 0u);
}

TEST_F(PacketPoolTest, PacketsOutsideAnyWriteAreNotTaken) {
    struct Case {
        const char* what;
        oPacket packet;
    };
    const Case cases[] = {
        {"lone chunk with sequence 3", makeChunk(0x83)},
        {"final chunk without pool", makeChunk(0x01)},
        {"uei get", makePacket(6, {0x25, 0x45, 0x21})},
        {"store slot chunk", makeChunk(0x80, 0x11, 0x04)},
        {"factory data chunk", makeChunk(0x80, 0x11, 0x5E)},
        {"ping", makePacket(0xAD, {})},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(offer(alice_, c.packet)) << c.what;
    EXPECT_EQ(oPacketPoolList_Count(pools_), 0u);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(queued().empty());
}

TEST_F(PacketPoolTest, AnUnfinishedPoolLivesThroughTheNext2000Packets) {
    EXPECT_TRUE(offer(alice_, makeChunk(0x80)));
    const oPacket other = makePacket(6, {0x25, 0x45, 0x21});
    for (int i = 0; i < oPACKETPOOL_LIFE; ++i)
        offer(bob_, other);
    EXPECT_EQ(oPacketPoolList_Count(pools_), 1u);
    // Store-slot and factory packets do not age pools.
    offer(bob_, makeChunk(0x80, 0x11, 0x04));
    EXPECT_EQ(oPacketPoolList_Count(pools_), 1u);
    offer(bob_, other);
    EXPECT_EQ(oPacketPoolList_Count(pools_), 0u);
    // The rest of the write is no longer pooled: the final chunk takes its usual way.
    EXPECT_FALSE(offer(alice_, makeChunk(0x01)));
}

TEST_F(PacketPoolTest, ClientsPoolSeparately) {
    EXPECT_TRUE(offer(alice_, makeChunk(0x80, 0xA0)));
    EXPECT_TRUE(offer(bob_, makeChunk(0x80, 0xB0)));
    EXPECT_EQ(oPacketPoolList_PooledChunks(pools_, alice_), 1u);
    EXPECT_TRUE(offer(bob_, makeChunk(0x01, 0xB1)));
    EXPECT_TRUE(offer(alice_, makeChunk(0x01, 0xA1)));
    const auto frames = sent();
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0], wireOf(makeChunk(0x80, 0xB0)));
    EXPECT_EQ(frames[1], wireOf(makeChunk(0x01, 0xB1)));
    EXPECT_EQ(frames[2], wireOf(makeChunk(0x80, 0xA0)));
    EXPECT_EQ(frames[3], wireOf(makeChunk(0x01, 0xA1)));
    EXPECT_EQ(queued(), (std::vector<std::string>{"bob", "alice"}));
}

} // namespace
