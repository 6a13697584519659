// Byte-array write pooling: the chunks of one writer's write (a client, or one user of a client that
// several share) come out together, in order, once its final chunk is in.

#include "BrokerTestSockets.h"
#include "broker/oPacketPool.h"

#include <gtest/gtest.h>

#include <vector>

using namespace brokertest;

namespace {

class PacketPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        pools_ = oPacketPoolList_Create();
        ASSERT_NE(pools_, nullptr);
        alice_ = zframe_from("alice");
        bob_ = zframe_from("bob");
    }
    void TearDown() override {
        zframe_destroy(&alice_);
        zframe_destroy(&bob_);
        oPacketPoolList_Destroy(&pools_);
    }

    // Offers the packet, sent by that user of the client; a write it completes is added to completed_.
    bool offer(zframe_t* client, const oPacket& packet, uint64_t user = 0) {
        std::vector<oPacket> complete{packet}; // must come back empty unless a write completes
        const bool taken = oPacketPool_HandleSetUEIBytes(pools_, client, user, &packet, &complete);
        if (!complete.empty()) completed_.push_back(wiresOf(complete));
        return taken;
    }
    static std::vector<std::vector<uint8_t>> wiresOf(const std::vector<oPacket>& packets) {
        std::vector<std::vector<uint8_t>> wires;
        for (const oPacket& p : packets)
            wires.push_back(wireOf(p));
        return wires;
    }

    std::vector<std::vector<std::vector<uint8_t>>> completed_; // each completed write's chunks
    oPacketPoolList* pools_ = nullptr;
    zframe_t* alice_ = nullptr;
    zframe_t* bob_ = nullptr;
};

TEST_F(PacketPoolTest, ThreeChunksGoOutBackToBackWithOneAnswer) {
    const oPacket chunks[] = {makeChunk(0x80, 0xA0), makeChunk(0x81, 0xA1), makeChunk(0x02, 0xA2)};
    // Another client's request in between does not split the write.
    EXPECT_TRUE(offer(alice_, chunks[0]));
    EXPECT_FALSE(offer(bob_, makePacket(6, {0x25, 0x45, 0x21})));
    EXPECT_TRUE(offer(alice_, chunks[1]));
    EXPECT_TRUE(completed_.empty()) << "chunks went out before the write was complete";
    EXPECT_TRUE(offer(alice_, chunks[2]));

    ASSERT_EQ(completed_.size(), 1u);
    EXPECT_EQ(completed_[0], wiresOf({chunks[0], chunks[1], chunks[2]}));
    EXPECT_EQ(oPacketPoolList_Count(pools_), 0u);
}

TEST_F(PacketPoolTest, AChunkOutOfSequenceIsDroppedAndItsWriteNeverAnswered) {
    EXPECT_TRUE(offer(alice_, makeChunk(0x80)));
    EXPECT_TRUE(offer(alice_, makeChunk(0x82))); // sequence 2 where 1 was due
    EXPECT_TRUE(offer(alice_, makeChunk(0x03))); // the rest of the broken write
    EXPECT_TRUE(completed_.empty());
}

TEST_F(PacketPoolTest, ANewWriteReplacesABrokenOne) {
    EXPECT_TRUE(offer(alice_, makeChunk(0x80, 0xB0)));
    EXPECT_TRUE(offer(alice_, makeChunk(0x85, 0xB5))); // broken write
    // The client's next write is pooled afresh and reaches the device whole.
    const oPacket next[] = {makeChunk(0x80, 0xC0), makeChunk(0x01, 0xC1)};
    EXPECT_TRUE(offer(alice_, next[0]));
    EXPECT_TRUE(offer(alice_, next[1]));
    ASSERT_EQ(completed_.size(), 1u);
    EXPECT_EQ(completed_[0], wiresOf({next[0], next[1]}));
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
    EXPECT_TRUE(completed_.empty());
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
    EXPECT_EQ(oPacketPoolList_PooledChunks(pools_, alice_, 0), 1u);
    EXPECT_TRUE(offer(bob_, makeChunk(0x01, 0xB1)));
    EXPECT_TRUE(offer(alice_, makeChunk(0x01, 0xA1)));
    ASSERT_EQ(completed_.size(), 2u);
    EXPECT_EQ(completed_[0], wiresOf({makeChunk(0x80, 0xB0), makeChunk(0x01, 0xB1)}));
    EXPECT_EQ(completed_[1], wiresOf({makeChunk(0x80, 0xA0), makeChunk(0x01, 0xA1)}));
}

// Two users of one client write the same entity at once, their chunks meeting in any order: each
// write is gathered apart and goes out whole, and neither user's first chunk ends the other's write.
TEST_F(PacketPoolTest, UsersOfOneClientPoolSeparately) {
    constexpr uint64_t kUserA = 7, kUserB = 8;
    const std::vector<oPacket> writeA = {makeChunk(0x80, 0xA0), makeChunk(0x81, 0xA1), makeChunk(0x02, 0xA2)};
    const std::vector<oPacket> writeB = {makeChunk(0x80, 0xB0), makeChunk(0x81, 0xB1), makeChunk(0x02, 0xB2)};
    struct Step {
        uint64_t user;
        size_t chunk;
    };
    struct Case {
        const char* order;
        std::vector<Step> steps;
        uint64_t completesFirst;
    };
    const Case cases[] = {
        {"chunk by chunk in turn",
         {{kUserA, 0}, {kUserB, 0}, {kUserA, 1}, {kUserB, 1}, {kUserA, 2}, {kUserB, 2}},
         kUserA},
        {"the other's whole write inside one",
         {{kUserA, 0}, {kUserB, 0}, {kUserB, 1}, {kUserB, 2}, {kUserA, 1}, {kUserA, 2}},
         kUserB},
        {"the later one finishing first",
         {{kUserA, 0}, {kUserA, 1}, {kUserB, 0}, {kUserB, 1}, {kUserB, 2}, {kUserA, 2}},
         kUserB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        completed_.clear();
        for (const Step& step : c.steps) {
            const oPacket& chunk = (step.user == kUserA ? writeA : writeB)[step.chunk];
            EXPECT_TRUE(offer(alice_, chunk, step.user));
        }
        ASSERT_EQ(completed_.size(), 2u);
        const auto& first = c.completesFirst == kUserA ? writeA : writeB;
        const auto& second = c.completesFirst == kUserA ? writeB : writeA;
        EXPECT_EQ(completed_[0], wiresOf(first));
        EXPECT_EQ(completed_[1], wiresOf(second));
        EXPECT_EQ(oPacketPoolList_Count(pools_), 0u);
    }
}

} // namespace
