// Stream batching on the device link's reader thread: samples are consumed into one frame that goes out
// at each heartbeat or when nearly full; every other packet takes its usual way.

#include "BrokerTestSockets.h"
#include "broker/oStreamBatch.h"

#include <gtest/gtest.h>

using namespace brokertest;

namespace {

const oPacket kSample = makePacket(6, {0x25, 0x05, 0x41, 0x00, 0x00, 0x12, 0x34});
const oPacket kHeartbeat = makePacket(6, {0x00, 0x03});

class StreamBatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(pair_.ok());
        batch_.socket = pair_.connected();
    }
    Pair pair_;
    oStreamBatch batch_;
};

TEST_F(StreamBatchTest, SamplesGoOutAsOneFrameAtTheHeartbeat) {
    const oPacket second = makePacket(8, {0x26, 0x02, 0x43, 0x00, 0x00, 0x01});
    EXPECT_TRUE(oStreamBatch_Filter(&batch_, &kSample));
    EXPECT_TRUE(oStreamBatch_Filter(&batch_, &second));
    EXPECT_FALSE(receiveFrame(pair_.bound(), 50)) << "sent before the heartbeat";
    EXPECT_FALSE(oStreamBatch_Filter(&batch_, &kHeartbeat)) << "the heartbeat must reach the link";

    auto frame = receiveFrame(pair_.bound());
    ASSERT_TRUE(frame);
    std::vector<uint8_t> expected = wireOf(kSample);
    const auto tail = wireOf(second);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(*frame, expected);
    // An empty batch sends nothing.
    EXPECT_FALSE(oStreamBatch_Filter(&batch_, &kHeartbeat));
    EXPECT_FALSE(receiveFrame(pair_.bound(), 50));
}

TEST_F(StreamBatchTest, OtherPacketsAreNotConsumed) {
    const oPacket others[] = {makePacket(6, {0x25, 0x05, 0x01, 0x00, 0x00, 0x01}), makePacket(6, {}),
                              makePacket(6, {0x49, 0x05, 0x41, 0x00, 0x00})};
    for (const oPacket& p : others)
        EXPECT_FALSE(oStreamBatch_Filter(&batch_, &p));
    EXPECT_EQ(batch_.fill, 0);
}

TEST_F(StreamBatchTest, AFullBatchGoesOutAtOnceAndNeverExceedsItsLimit) {
    // 30-byte samples: the batch passes 4065 bytes with its 136th sample (4080 bytes).
    std::vector<uint8_t> data(28, 0x5A);
    data[0] = 0x25;
    data[1] = 0x05;
    data[2] = 0x41;
    const oPacket big = makePacket(6, data);
    for (int i = 0; i < 136; ++i)
        EXPECT_TRUE(oStreamBatch_Filter(&batch_, &big));
    auto frame = receiveFrame(pair_.bound());
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), 136u * 30u);
    EXPECT_LE(frame->size(), 4095u);
    EXPECT_EQ(batch_.fill, 0);
}

} // namespace
