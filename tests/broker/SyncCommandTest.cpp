// The synchronous-command actor's exchange with the device link's queues: only a packet that can answer
// the request is its answer, whatever else waits or arrives meanwhile.

#include "broker/oBrokerPacket.h"
#include "broker/oSyncCommand.h"
#include "packet/oPacketFifo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

oPacket packet(uint8_t address, std::vector<uint8_t> data) {
    return oBroker_MakePacket(address, static_cast<uint8_t>(data.size()), data.data());
}

// A device link's two queues with a fake device that answers every request it takes from the
// outgoing queue through a handler.
class SyncCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        in_ = oPacketFifo_Create();
        out_ = oPacketFifo_Create();
        ASSERT_NE(in_, 0u);
        ASSERT_NE(out_, 0u);
    }
    void TearDown() override {
        stopDevice();
        if (in_) oPacketFifo_Destroy(&in_);
        if (out_) oPacketFifo_Destroy(&out_);
    }

    // The device answers each request with what the handler gives (in order).
    template <class Handler> void startDevice(Handler handler) {
        device_ = std::thread([this, handler] {
            while (!stop_.load()) {
                oPacket* request = oPacketFifo_Await(out_, 20);
                if (!request) continue;
                for (const oPacket& reply : handler(*request))
                    oPacketFifo_Put(in_, &reply);
                oPacket_Destroy(&request);
            }
        });
    }
    void stopDevice() {
        stop_ = true;
        if (device_.joinable()) device_.join();
    }

    uint64_t in_ = 0, out_ = 0;
    std::atomic<bool> stop_{false};
    std::thread device_;
};

const oPacket kGet = packet(6, {0x25, 0x45, 0x22});
const oPacket kReply = packet(6, {0x25, 0x05, 0x02, 0x07});

TEST_F(SyncCommandTest, TakesTheMatchingAnswerAndDiscardsStalePackets) {
    // Waiting before the request: a late answer to an earlier request and a spare chunk of a longer one.
    const oPacket lateAnswer = packet(6, {0x25, 0x05, 0x02, 0x99});
    const oPacket spare = packet(6, {0x26, 0x01, 0x00, 0x01});
    oPacketFifo_Put(in_, &lateAnswer);
    oPacketFifo_Put(in_, &spare);
    // The device sends a packet of its own ahead of the answer.
    const oPacket unsolicited = packet(6, {0x30, 0x01, 0x00, 0x01});
    startDevice([&](const oPacket&) { return std::vector{unsolicited, kReply}; });

    oPacket answer{};
    ASSERT_EQ(oSyncCommand_Exchange(in_, out_, &kGet, 2000, &answer), oSyncOutcome::answered);
    EXPECT_EQ(answer.address, 6);
    ASSERT_EQ(answer.length, 4);
    EXPECT_EQ(answer.data[3], 0x07) << "a stale packet passed for the answer";
}

TEST_F(SyncCommandTest, ALateAnswerNeverShiftsTheNextAnswer) {
    // The first request is answered only after its wait ran out, while the second waits for its own.
    const oPacket otherGet = packet(6, {0x26, 0x41, 0x20});
    const oPacket otherReply = packet(6, {0x26, 0x01, 0x00, 0x42});
    std::atomic<int> requests{0};
    startDevice([&](const oPacket& request) {
        if (requests++ == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            return std::vector{kReply};
        }
        EXPECT_EQ(request.data[0], 0x26);
        return std::vector{otherReply};
    });
    oPacket answer{};
    EXPECT_EQ(oSyncCommand_Exchange(in_, out_, &kGet, 100, &answer), oSyncOutcome::noAnswer);
    // The late answer arrives while the second request waits.
    ASSERT_EQ(oSyncCommand_Exchange(in_, out_, &otherGet, 2000, &answer), oSyncOutcome::answered);
    EXPECT_EQ(answer.data[0], 0x26);
    EXPECT_EQ(answer.data[3], 0x42);
}

TEST_F(SyncCommandTest, PingIsAnsweredByAnEmptyPacketOnly) {
    startDevice([&](const oPacket&) { return std::vector{kReply, packet(6, {})}; });
    oPacket answer{};
    EXPECT_EQ(oSyncCommand_Exchange(in_, out_, nullptr, 10, &answer), oSyncOutcome::noReply);
    const oPacket ping = packet(0xAD, {});
    ASSERT_EQ(oSyncCommand_Exchange(in_, out_, &ping, 2000, &answer), oSyncOutcome::answered);
    EXPECT_EQ(answer.address, 6);
    EXPECT_EQ(answer.length, 0);
}

TEST_F(SyncCommandTest, PacketsThatNeedNoAnswerAreQueuedWithoutWaiting) {
    std::vector<uint8_t> data(28, 0);
    data[0] = 0x25;
    data[27] = 0x80;
    const oPacket cases[] = {packet(0xAF, {0x01, 0x01}), packet(6, data)};
    for (const oPacket& p : cases) {
        oPacket answer{};
        EXPECT_EQ(oSyncCommand_Exchange(in_, out_, &p, 2000, &answer), oSyncOutcome::noReply);
        oPacket* queued = oPacketFifo_Get(out_);
        ASSERT_NE(queued, nullptr);
        EXPECT_EQ(queued->address, p.address);
        oPacket_Destroy(&queued);
    }
}

TEST_F(SyncCommandTest, ARequestThatCannotBeQueuedStillYieldsItsNoAnswer) {
    oPacketFifo_Destroy(&out_); // the link is closing
    oPacket answer{};
    EXPECT_EQ(oSyncCommand_Exchange(in_, out_, &kGet, 2000, &answer), oSyncOutcome::noAnswer);
    const oPacket route = packet(0xAF, {0x01, 0x01});
    EXPECT_EQ(oSyncCommand_Exchange(in_, out_, &route, 2000, &answer), oSyncOutcome::noReply);
}

} // namespace
