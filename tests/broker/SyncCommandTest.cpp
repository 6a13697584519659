// A synchronous request's exchange with the device link's queues: only packets that can answer the
// request are its answer, whatever else waits or arrives meanwhile, and every packet of a longer answer
// is passed on in order. Every case runs twice: waiting for the whole exchange in one call, and step by
// step as the broker does, sleeping on a watch of the incoming FIFO between steps.

#include "BrokerTestPackets.h"
#include "broker/oBrokerPacket.h"
#include "broker/oSyncCommand.h"
#include "packet/oPacketFifo.h"
#include "support/oTime.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// A device link's two queues with a fake device that answers every request it takes from the
// outgoing queue through a handler.
class SyncCommandTest : public ::testing::TestWithParam<bool> {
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

    // Runs the exchange, collecting what it passes on.
    oSyncOutcome exchange(const oPacket& request, uint32_t timeoutMs = 2000) {
        passed_.clear();
        if (!GetParam()) return oSyncCommand_Exchange(in_, out_, &request, timeoutMs, collect, this);
        return exchangeStepByStep(request, timeoutMs);
    }
    // Between steps it sleeps until the incoming FIFO's watch fires or the answer is overdue. A sleep
    // that runs out while a packet of the answer (or the FIFO's end) waits means the watch missed it.
    oSyncOutcome exchangeStepByStep(const oPacket& request, uint32_t timeoutMs) {
        const int watch = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        EXPECT_GE(watch, 0);
        const uint64_t in = in_;
        EXPECT_EQ(oPacketFifo_Watch(in, watch), oErrNone);
        oSyncExchange step;
        oSyncOutcome outcome = oSyncExchange_Start(&step, in, out_, &request, timeoutMs);
        bool sleptToTheEnd = false;
        while (outcome == oSyncOutcome::waiting) {
            const size_t passedBefore = passed_.size();
            outcome = oSyncExchange_Continue(&step, collect, this);
            if (sleptToTheEnd && (passed_.size() > passedBefore || !oPacketFifo_Exists(in)))
                ADD_FAILURE() << "the exchange slept to its end though the watch had something to tell";
            if (outcome != oSyncOutcome::waiting) break;
            const auto now = static_cast<int64_t>(oTime_GetMSTicks());
            const auto due = static_cast<int64_t>(step.deadlineMs);
            pollfd readable{watch, POLLIN, 0};
            sleptToTheEnd = poll(&readable, 1, static_cast<int>(std::max<int64_t>(due - now, 0) + 1)) == 0;
            uint64_t count;
            while (read(watch, &count, sizeof count) == sizeof count) {
            }
        }
        oPacketFifo_Watch(in, -1);
        close(watch);
        return outcome;
    }
    static bool collect(const oPacket* p, bool more, void* reference) {
        auto* self = static_cast<SyncCommandTest*>(reference);
        self->passed_.push_back({*p, more});
        return self->sinkAccepts_;
    }

    struct Passed {
        oPacket packet;
        bool more;
    };
    std::vector<Passed> passed_;
    bool sinkAccepts_ = true;
    uint64_t in_ = 0, out_ = 0;
    std::atomic<bool> stop_{false};
    std::thread device_;
};

const oPacket kGet = packet(6, {0x25, 0x45, 0x22});
const oPacket kReply = packet(6, {0x25, 0x05, 0x02, 0x07});

// A packet of a byte-array answer to kGet: n value bytes (each the sequence number) and the sequence
// byte.
oPacket arrayPacket(uint8_t sequenceByte, uint8_t n = 24) {
    std::vector<uint8_t> data{0x25, 0x05, 0x02};
    data.insert(data.end(), n, static_cast<uint8_t>(sequenceByte & 0x7F));
    data.push_back(sequenceByte);
    return packet(6, data);
}

TEST_P(SyncCommandTest, TakesTheMatchingAnswerAndDiscardsStalePackets) {
    // Waiting before the request: a late answer to an earlier request and a spare packet of a longer one.
    const oPacket lateAnswer = packet(6, {0x25, 0x05, 0x02, 0x99});
    const oPacket spare = arrayPacket(0x81);
    oPacketFifo_Put(in_, &lateAnswer);
    oPacketFifo_Put(in_, &spare);
    // The device sends a packet of its own ahead of the answer.
    const oPacket unsolicited = packet(6, {0x30, 0x01, 0x00, 0x01});
    startDevice([&](const oPacket&) { return std::vector{unsolicited, kReply}; });

    ASSERT_EQ(exchange(kGet), oSyncOutcome::answered);
    ASSERT_EQ(passed_.size(), 1u);
    EXPECT_FALSE(passed_[0].more);
    EXPECT_EQ(passed_[0].packet.address, 6);
    ASSERT_EQ(passed_[0].packet.length, 4);
    EXPECT_EQ(passed_[0].packet.data[3], 0x07) << "a stale packet passed for the answer";
}

TEST_P(SyncCommandTest, ALateAnswerNeverShiftsTheNextAnswer) {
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
    EXPECT_EQ(exchange(kGet, 100), oSyncOutcome::noAnswer);
    EXPECT_TRUE(passed_.empty());
    // The late answer arrives while the second request waits.
    ASSERT_EQ(exchange(otherGet), oSyncOutcome::answered);
    ASSERT_EQ(passed_.size(), 1u);
    EXPECT_EQ(passed_[0].packet.data[0], 0x26);
    EXPECT_EQ(passed_[0].packet.data[3], 0x42);
}

// A get whose answer spans several packets: what the device sends, what is passed on (indexes into
// what it sends, each with the more flag), and the outcome.
struct MultiPacketCase {
    const char* what;
    std::vector<oPacket> device;
    std::vector<std::pair<size_t, bool>> passed;
    oSyncOutcome outcome;
};

std::vector<oPacket> endlessAnswer() {
    std::vector<oPacket> packets;
    for (unsigned sequence = 0; sequence < 130; ++sequence)
        packets.push_back(arrayPacket(static_cast<uint8_t>(0x80 | (sequence & 0x7F))));
    return packets;
}

std::vector<std::pair<size_t, bool>> firstOfEndless() {
    std::vector<std::pair<size_t, bool>> passed;
    for (size_t i = 0; i < 128; ++i)
        passed.push_back({i, i < 127});
    return passed;
}

TEST_P(SyncCommandTest, EveryPacketOfALongerAnswerIsPassedOnInOrder) {
    const oPacket stray = packet(6, {0x30, 0x01, 0x00, 0x01});
    const oPacket errorReply = packet(6, {0x25, 0x05, 0x82, 0x1C});
    const MultiPacketCase cases[] = {
        {"three packets",
         {arrayPacket(0x80), arrayPacket(0x81), arrayPacket(0x02, 2)},
         {{0, true}, {1, true}, {2, false}},
         oSyncOutcome::answered},
        {"a stray packet and a repeated packet in the middle",
         {arrayPacket(0x80), stray, arrayPacket(0x80), arrayPacket(0x01, 6)},
         {{0, true}, {3, false}},
         oSyncOutcome::answered},
        {"a leftover packet of another answer ahead of the first",
         {arrayPacket(0x83), arrayPacket(0x80), arrayPacket(0x01, 6)},
         {{1, true}, {2, false}},
         oSyncOutcome::answered},
        {"the last packet never comes",
         {arrayPacket(0x80), arrayPacket(0x81)},
         {{0, true}, {1, true}},
         oSyncOutcome::noAnswer},
        {"an error reply in the middle",
         {arrayPacket(0x80), errorReply},
         {{0, true}, {1, false}},
         oSyncOutcome::answered},
        {"an answer that never ends stops with its sequence number", endlessAnswer(), firstOfEndless(),
         oSyncOutcome::answered},
    };
    // The device answers each request with the current case's packets, all at once.
    std::vector<oPacket> script;
    startDevice([&](const oPacket&) { return script; });
    for (const MultiPacketCase& c : cases) {
        SCOPED_TRACE(c.what);
        script = c.device; // read by the device only once it has the request
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(exchange(kGet, 300), c.outcome);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        ASSERT_EQ(passed_.size(), c.passed.size());
        for (size_t i = 0; i < passed_.size(); ++i) {
            const oPacket& expected = c.device[c.passed[i].first];
            EXPECT_EQ(passed_[i].more, c.passed[i].second) << "packet " << i;
            EXPECT_TRUE(passed_[i].packet.length == expected.length &&
                        std::equal(expected.data, expected.data + expected.length, passed_[i].packet.data))
                << "packet " << i << " is not packet " << c.passed[i].first << " of the device";
        }
    }
}

TEST_P(SyncCommandTest, ARefusedPacketEndsTheAnswer) {
    startDevice([&](const oPacket&) { return std::vector{arrayPacket(0x80), arrayPacket(0x01, 3)}; });
    sinkAccepts_ = false;
    EXPECT_EQ(exchange(kGet), oSyncOutcome::noAnswer);
    EXPECT_EQ(passed_.size(), 1u);
}

TEST_P(SyncCommandTest, PingIsAnsweredByAnEmptyPacketOnly) {
    startDevice([&](const oPacket&) { return std::vector{kReply, packet(6, {})}; });
    EXPECT_EQ(oSyncCommand_Exchange(in_, out_, nullptr, 10, collect, this), oSyncOutcome::noReply);
    ASSERT_EQ(exchange(packet(0xAD, {})), oSyncOutcome::answered);
    ASSERT_EQ(passed_.size(), 1u);
    EXPECT_EQ(passed_[0].packet.address, 6);
    EXPECT_EQ(passed_[0].packet.length, 0);
}

TEST_P(SyncCommandTest, PacketsThatNeedNoAnswerAreQueuedWithoutWaiting) {
    std::vector<uint8_t> data(28, 0);
    data[0] = 0x25;
    data[27] = 0x80;
    const oPacket cases[] = {packet(0xAF, {0x01, 0x01}), packet(6, data)};
    for (const oPacket& p : cases) {
        EXPECT_EQ(exchange(p), oSyncOutcome::noReply);
        EXPECT_TRUE(passed_.empty());
        oPacket* queued = oPacketFifo_Get(out_);
        ASSERT_NE(queued, nullptr);
        EXPECT_EQ(queued->address, p.address);
        oPacket_Destroy(&queued);
    }
}

TEST_P(SyncCommandTest, ALinkResetWhileTheAnswerIsAwaitedEndsTheExchangeAtOnce) {
    // The device never answers; once the request is out, the link goes and takes its FIFOs along.
    std::thread reset([this] {
        oPacket* request = oPacketFifo_Await(out_, 10000);
        EXPECT_NE(request, nullptr);
        if (request) oPacket_Destroy(&request);
        uint64_t gone = in_;
        oPacketFifo_Destroy(&gone);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(exchange(kGet, 20000), oSyncOutcome::noAnswer);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10))
        << "the exchange waited for its time-out";
    reset.join();
    in_ = 0;
    EXPECT_TRUE(passed_.empty());
}

TEST_P(SyncCommandTest, ARequestThatCannotBeQueuedStillYieldsItsNoAnswer) {
    oPacketFifo_Destroy(&out_); // the link is closing
    EXPECT_EQ(exchange(kGet), oSyncOutcome::noAnswer);
    EXPECT_EQ(exchange(packet(0xAF, {0x01, 0x01})), oSyncOutcome::noReply);
    EXPECT_TRUE(passed_.empty());
}

INSTANTIATE_TEST_SUITE_P(WaitingAndStepByStep, SyncCommandTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "StepByStep" : "WholeExchange";
                         });

} // namespace
