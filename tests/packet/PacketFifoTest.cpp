/*
 * Tests for the packet FIFO, which is reached only through uint64_t identifiers from
 * oPacketFifo_Create and takes packets by copy. Each fixture test gets its own FIFO in SetUp and
 * destroys it in TearDown unless the test already destroyed it, since Destroy zeroes the caller's
 * variable. Packets are told apart by a serial that makePacket writes into two data bytes and
 * serialOf reads back, so order, loss and duplicates can be checked. Taking calls (Get, GetFirst,
 * Await, AwaitFirst, GetTagged) hand back packets that the tests hold in PacketPtr. Filter
 * callbacks get a void* reference and run on the calling thread.
 */
#include "PacketPtr.h"
#include "packet/oPacketFifo.h"

#include "test_wait/Eventually.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using helix::testwait::eventually;

// Stores the serial high byte first, so serial 4242 (0x1092) becomes data {0x10, 0x92} in a 2-byte
// packet.
PacketPtr makePacket(uint8_t address, uint16_t serial = 0) {
    const uint8_t data[2] = {static_cast<uint8_t>(serial >> 8), static_cast<uint8_t>(serial)};
    return PacketPtr(oPacket_CreateWithData(address, 2, data));
}

// Reverses makePacket's encoding. It reads two data bytes unchecked, so use it only on packets
// built by makePacket.
uint16_t serialOf(const oPacket* p) {
    return static_cast<uint16_t>(p->data[0] << 8 | p->data[1]);
}

// Filter for GetFirst, AwaitFirst and similar calls. The reference must point to a uint8_t address
// that stays alive for the whole call.
bool addressIs(const oPacket* p, void* reference) {
    return p->address == *static_cast<uint8_t*>(reference);
}

class PacketFifoTest : public testing::Test {
protected:
    // An identifier of 0 means no FIFO throughout these tests, so a successful Create must return
    // a nonzero one.
    void SetUp() override {
        fifo = oPacketFifo_Create();
        ASSERT_NE(fifo, 0u);
    }
    // Skipped when the test has already destroyed the FIFO, because Destroy sets the variable to
    // 0.
    void TearDown() override {
        if (fifo != 0) {
            EXPECT_EQ(oPacketFifo_Destroy(&fifo), oErrNone);
        }
    }
    void put(uint8_t address, uint16_t serial = 0) {
        // The temporary packet is released after Put returns. This relies on Put copying it, as
        // FirstInFirstOutByCopy checks.
        ASSERT_EQ(oPacketFifo_Put(fifo, makePacket(address, serial).get()), oErrNone);
    }
    uint64_t fifo = 0;
};

TEST_F(PacketFifoTest, FirstInFirstOutByCopy) {
    PacketPtr mine = makePacket(2, 1);
    ASSERT_EQ(oPacketFifo_Put(fifo, mine.get()), oErrNone);
    mine->data[1] = 99; // the FIFO holds its own copy
    put(4, 2);
    EXPECT_EQ(oPacketFifo_GetLength(fifo), 2);
    PacketPtr first(oPacketFifo_Get(fifo));
    PacketPtr second(oPacketFifo_Get(fifo));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(serialOf(first.get()), 1);
    EXPECT_EQ(second->address, 4);
    // The copy comes back as a complete packet, not just raw bytes.
    EXPECT_TRUE(oPacket_IsComplete(first.get()));
    // Get does not wait: on an empty FIFO it returns null at once.
    EXPECT_EQ(oPacketFifo_Get(fifo), nullptr);
    EXPECT_EQ(oPacketFifo_GetLength(fifo), 0);
}

TEST_F(PacketFifoTest, FullFifoDropsTheOldestAndKeepsTheNewest) {
    // 1500 puts overflow the FIFO, yet every put still reports oErrNone; overflow is not an error.
    constexpr int kPuts = 1500;
    for (int i = 0; i < kPuts; ++i) {
        ASSERT_EQ(oPacketFifo_Put(fifo, makePacket(2, static_cast<uint16_t>(i)).get()), oErrNone) << i;
    }
    EXPECT_EQ(oPacketFifo_GetLength(fifo), oPACKETFIFO_CAPACITY);
    // With a capacity of C, only serials 1500-C through 1499 survive, still in put order.
    for (int expected = kPuts - oPACKETFIFO_CAPACITY; expected < kPuts; ++expected) {
        PacketPtr p(oPacketFifo_Get(fifo));
        ASSERT_NE(p, nullptr) << expected;
        ASSERT_EQ(serialOf(p.get()), expected);
    }
    EXPECT_EQ(oPacketFifo_Get(fifo), nullptr);
}

TEST_F(PacketFifoTest, FloodDoesNotWipeOutAPendingReply) {
    // This reply is the oldest packet, yet it must still be there after the 900 puts that follow.
    put(6, 4242); // the reply a caller is about to look for
    for (int i = 0; i < 900; ++i)
        put(2, static_cast<uint16_t>(i));
    uint8_t replyAddress = 6;
    // The timeout is in milliseconds. AwaitFirst takes the first packet the filter accepts, even
    // with many non-matching ones ahead of it.
    PacketPtr reply(oPacketFifo_AwaitFirst(fifo, addressIs, &replyAddress, 1000));
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(serialOf(reply.get()), 4242);
}

TEST_F(PacketFifoTest, AwaitTimesOutOnAnEmptyFifo) {
    const auto start = Clock::now();
    // Waits the full 500 ms before giving up; the 5 s bound catches a wait that overruns badly.
    EXPECT_EQ(oPacketFifo_Await(fifo, 500), nullptr);
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 500ms);
    EXPECT_LT(elapsed, 5s);
    // A zero timeout returns null at once on an empty FIFO.
    EXPECT_EQ(oPacketFifo_Await(fifo, 0), nullptr);
}

TEST_F(PacketFifoTest, AwaitReturnsAPacketPutLater) {
    // The waiter starts before anything is queued. The 100 ms sleep makes it likely to be blocked
    // when the put arrives, and the 5000 ms limit bounds the test if no wake-up comes.
    auto waiter = std::async(std::launch::async, [&] { return PacketPtr(oPacketFifo_Await(fifo, 5000)); });
    std::this_thread::sleep_for(100ms);
    put(8, 77);
    PacketPtr p = waiter.get();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(serialOf(p.get()), 77);
}

// Counts every filter call made on the awaiting thread. The count is what shows whether the wait
// spins or sleeps between arrivals.
struct CountingFilter {
    uint8_t address;
    std::atomic<int> calls{0};
    static bool accept(const oPacket* p, void* reference) {
        auto* self = static_cast<CountingFilter*>(reference);
        self->calls++;
        return p->address == self->address;
    }
};

TEST_F(PacketFifoTest, AwaitFirstWaitsForAMatchBehindQueuedPacketsWithoutSpinning) {
    // Address 2 never matches filter address 4, so this packet stays queued for the whole wait.
    put(2, 1); // queued before the call and never accepted
    CountingFilter filter{4};
    const auto start = Clock::now();
    auto waiter = std::async(std::launch::async, [&] {
        return PacketPtr(oPacketFifo_AwaitFirst(fifo, CountingFilter::accept, &filter, 5000));
    });
    std::this_thread::sleep_for(300ms);
    put(4, 2);
    PacketPtr p = waiter.get();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(serialOf(p.get()), 2);
    EXPECT_LT(Clock::now() - start, 4s);
    // Once per arrival, not once per spin of a busy loop.
    EXPECT_LT(filter.calls.load(), 20);
    // Only the matching packet is removed; the address-2 packet queued earlier is still there.
    EXPECT_EQ(oPacketFifo_GetLength(fifo), 1);
}

TEST_F(PacketFifoTest, AwaitFirstKeepsWaitingThroughNonMatchingArrivals) {
    uint8_t wanted = 4;
    std::atomic<bool> stop{false};
    // Puts an unwanted packet about every 20 ms, so roughly 30 arrive during the 600 ms wait, and
    // each one wakes the waiter.
    std::thread noise([&] {
        for (uint16_t i = 0; !stop && i < 1000; ++i) {
            EXPECT_EQ(oPacketFifo_Put(fifo, makePacket(2, i).get()), oErrNone);
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto start = Clock::now();
    PacketPtr none(oPacketFifo_AwaitFirst(fifo, addressIs, &wanted, 600));
    const auto elapsed = Clock::now() - start;
    stop = true;
    noise.join();
    EXPECT_EQ(none, nullptr);
    // Each wake-up by a packet for someone else must leave the wait running until the deadline.
    EXPECT_GE(elapsed, 600ms);
    EXPECT_LT(elapsed, 5s);
}

TEST_F(PacketFifoTest, EveryWaiterIsWoken) {
    // Two waiters with different filters: a put must reach the one that wants it, whichever of them
    // the scheduler would have picked.
    for (int round = 0; round < 5; ++round) {
        // Fresh per round and captured by reference. Both futures are consumed before the round
        // ends, so the references outlive both waits.
        uint8_t wantsTwo = 2, wantsFour = 4;
        std::atomic<int> started{0};
        auto a = std::async(std::launch::async, [&] {
            started++;
            return PacketPtr(oPacketFifo_AwaitFirst(fifo, addressIs, &wantsTwo, 3000));
        });
        auto b = std::async(std::launch::async, [&] {
            started++;
            return PacketPtr(oPacketFifo_AwaitFirst(fifo, addressIs, &wantsFour, 3000));
        });
        // The yield loop plus the 50 ms sleep give both threads time to enter AwaitFirst before
        // the put.
        while (started < 2)
            std::this_thread::yield();
        std::this_thread::sleep_for(50ms);
        const auto start = Clock::now();
        // Even rounds put address 4 first, which is b's packet, and odd rounds put address 2,
        // which is a's. Over five rounds, either waiter may be the one the first put must reach.
        put(round % 2 == 0 ? 4 : 2, static_cast<uint16_t>(round));
        auto& matching = round % 2 == 0 ? b : a;
        ASSERT_EQ(matching.wait_for(2500ms), std::future_status::ready) << "round " << round;
        EXPECT_LT(Clock::now() - start, 2500ms);
        EXPECT_NE(matching.get(), nullptr);
        // The second put serves the waiter still blocked, so both futures end with a packet.
        put(round % 2 == 0 ? 2 : 4, static_cast<uint16_t>(round));
        auto& other = round % 2 == 0 ? a : b;
        EXPECT_NE(other.get(), nullptr);
    }
}

// A filter that remembers the thread of its waiter and counts the packets that thread looked at: a waiter
// looks at the queue when it begins and after each wake-up, so the count shows how often it was woken.
struct WaiterFilter {
    explicit WaiterFilter(uint8_t wanted) : wanted(wanted) {}
    uint8_t wanted;
    // Set by the waiting thread just before it calls AwaitFirst. A default thread::id matches no
    // thread, so calls made before then, or from other threads, are not counted.
    std::atomic<std::thread::id> owner{};
    std::atomic<int> ownLooks{0};

    static bool accept(const oPacket* p, void* reference) {
        auto* self = static_cast<WaiterFilter*>(reference);
        if (std::this_thread::get_id() == self->owner.load()) self->ownLooks++;
        return p->address == self->wanted;
    }
};

TEST_F(PacketFifoTest, APutWakesOnlyAWaiterThatTakesThePacket) {
    // Idle waiters for addresses that never come in the rounds, and one taker of address 2. A packet
    // nobody takes (6) is queued first, so each idle waiter's first look shows that it is waiting.
    put(6, 0);
    constexpr int kIdle = 4;
    std::vector<std::unique_ptr<WaiterFilter>> filters;
    std::vector<std::future<PacketPtr>> idle;
    for (int i = 0; i < kIdle; ++i) {
        // The idle waiters want addresses 8, 10, 12 and 14; no round ever puts those.
        filters.push_back(std::make_unique<WaiterFilter>(static_cast<uint8_t>(8 + 2 * i)));
        WaiterFilter* filter = filters.back().get();
        idle.push_back(std::async(std::launch::async, [this, filter] {
            filter->owner = std::this_thread::get_id();
            return PacketPtr(oPacketFifo_AwaitFirst(fifo, WaiterFilter::accept, filter, 60000));
        }));
    }
    // Waits until every idle waiter has scanned packet 6, meaning each has reached its blocking
    // wait.
    for (auto& filter : filters)
        ASSERT_TRUE(eventually([&] { return filter->ownLooks.load() >= 1; }));

    constexpr int kRounds = 50;
    std::atomic<int> taken{0};
    // Takes address-2 packets until 50 are taken. A null result ends the loop early, which makes
    // the round checks fail.
    std::thread taker([&] {
        uint8_t two = 2;
        while (taken < kRounds) {
            if (PacketPtr p{oPacketFifo_AwaitFirst(fifo, addressIs, &two, 60000)})
                taken++;
            else
                break;
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        put(2, static_cast<uint16_t>(round));
        // Lockstep puts keep at most one address-2 packet pending, so each put is meant for the
        // taker alone.
        ASSERT_TRUE(eventually([&] { return taken.load() == round + 1; })) << "round " << round;
    }
    taker.join();
    // Every idle waiter still gets its own packet when it comes.
    for (int i = 0; i < kIdle; ++i) {
        // Waiter i gets address 8+2i with serial 100+i, e.g. waiter 3 gets address 14 and serial
        // 103.
        put(static_cast<uint8_t>(8 + 2 * i), static_cast<uint16_t>(100 + i));
        PacketPtr p = idle[i].get();
        ASSERT_NE(p, nullptr) << "waiter " << i;
        EXPECT_EQ(serialOf(p.get()), 100 + i);
        // One look at the first scan (packet 6); its own packet is handed to it by the put, so it never
        // looks again: not woken for the packets only the taker wants.
        EXPECT_EQ(filters[i]->ownLooks.load(), 1) << "waiter " << i;
    }
    EXPECT_EQ(oPacketFifo_GetLength(fifo), 1) << "the packet nobody takes is still there";
}

// The eventfd's count since the last call, without waiting; 0 when nothing was written.
uint64_t takeCount(int fd) {
    // The eventfd is non-blocking, so a read with a zero counter fails and this returns 0. A
    // successful read returns the summed count and resets it to zero.
    uint64_t count = 0;
    return ::read(fd, &count, sizeof count) == sizeof count ? count : 0;
}

TEST_F(PacketFifoTest, AWatchHearsOfEveryQueuedPacketUntilItEnds) {
    const int first = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    const int second = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    ASSERT_EQ(oPacketFifo_Watch(fifo, first), oErrNone);
    EXPECT_EQ(takeCount(first), 0u);
    put(8, 1);
    put(8, 2);
    // Each queued packet adds 1 to the watch counter, so two puts read as 2.
    EXPECT_EQ(takeCount(first), 2u);

    // A new watch replaces the one before; -1 ends it.
    ASSERT_EQ(oPacketFifo_Watch(fifo, second), oErrNone);
    put(8, 3);
    // The replaced watch hears nothing more.
    EXPECT_EQ(takeCount(first), 0u);
    EXPECT_EQ(takeCount(second), 1u);
    ASSERT_EQ(oPacketFifo_Watch(fifo, -1), oErrNone);
    put(8, 4);
    EXPECT_EQ(takeCount(second), 0u);

    // The watcher may close its descriptor at once: the FIFO writes to its own copy, never to whatever
    // takes the number next (here a pipe).
    ASSERT_EQ(oPacketFifo_Watch(fifo, second), oErrNone);
    ASSERT_EQ(::close(second), 0);
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_NONBLOCK | O_CLOEXEC), 0);
    // Puts a pipe's write end under the old watch number. If the FIFO still wrote there, the
    // pipe's read end would have bytes waiting; a read of -1 (no data) shows it did not.
    ASSERT_EQ(::dup2(pipeEnds[1], second), second);
    put(8, 5);
    uint8_t byte;
    EXPECT_EQ(::read(pipeEnds[0], &byte, 1), -1) << "a put wrote to a descriptor that is not the watch's";
    // Serials 1 to 5 are all still queued, because watching never takes packets.
    EXPECT_EQ(oPacketFifo_GetLength(fifo), 5);
    // Identifier 0 names no FIFO and is refused.
    EXPECT_EQ(oPacketFifo_Watch(0, first), oErrParam);
    for (int fd : {first, second, pipeEnds[0], pipeEnds[1]})
        ::close(fd);
}

TEST_F(PacketFifoTest, GetFirstAndDrainKeepTheOrderOfTheRest) {
    put(2, 1);
    put(4, 2);
    put(6, 3);
    uint8_t middle = 4;
    struct FirstAndLast {
        static bool accept(const oPacket* p, void*) { return p->address != 4; }
    };
    // DrainPackets removes every packet its filter accepts and returns the count. Here it removes
    // addresses 2 and 6 and leaves address 4 (serial 2).
    EXPECT_EQ(oPacketFifo_DrainPackets(fifo, FirstAndLast::accept, nullptr), 2u);
    put(8, 4);
    PacketPtr p(oPacketFifo_GetFirst(fifo, addressIs, &middle));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(serialOf(p.get()), 2);
    put(10, 5);
    // After GetFirst, address 8 (serial 4) is at the front, ahead of the later address-10 packet.
    PacketPtr next(oPacketFifo_Get(fifo));
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(serialOf(next.get()), 4);
    EXPECT_EQ(oPacketFifo_DrainPackets(fifo, drainAll, nullptr), 1u);
    EXPECT_EQ(oPacketFifo_DrainPackets(fifo, drainAll, nullptr), 0u);
    // GetFirst does not wait: on an empty FIFO it returns null.
    EXPECT_EQ(oPacketFifo_GetFirst(fifo, addressIs, &middle), nullptr);
}

TEST_F(PacketFifoTest, DrainingATagRemovesThatPuttersPacketsAlone) {
    // Tag 7 marks serials 0, 2 and 4, tag 9 marks 1 and 5, and tag 0 marks 3.
    const uint64_t tags[] = {7, 9, 7, 0, 7, 9};
    for (uint16_t serial = 0; serial < 6; ++serial)
        ASSERT_EQ(oPacketFifo_PutTagged(fifo, makePacket(2, serial).get(), tags[serial]), oErrNone);
    EXPECT_EQ(oPacketFifo_DrainTagged(fifo, 7), 3u);
    EXPECT_EQ(oPacketFifo_DrainTagged(fifo, 7), 0u);
    for (const auto [serial, tag] : {std::pair<uint16_t, uint64_t>{1, 9}, {3, 0}, {5, 9}}) {
        uint64_t got = 99;
        // GetTagged takes the front packet and writes the tag it was put with into got.
        PacketPtr p(oPacketFifo_GetTagged(fifo, &got));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(serialOf(p.get()), serial) << "the others keep their order";
        EXPECT_EQ(got, tag);
    }
    // Draining an unknown identifier removes nothing and returns 0.
    EXPECT_EQ(oPacketFifo_DrainTagged(0, 7), 0u);
}

TEST_F(PacketFifoTest, DestroyWakesEveryWaiterWithNothing) {
    constexpr int kWaiters = 6;
    std::vector<std::future<PacketPtr>> waiters;
    std::atomic<int> started{0};
    for (int i = 0; i < kWaiters; ++i) {
        waiters.push_back(std::async(std::launch::async, [&, i] {
            started++;
            uint8_t never = 0xFE;
            // Odd waiters use plain Await and even ones use AwaitFirst for 0xFE, an address never
            // put. Either way only Destroy can end their waits before 20 s.
            return i % 2 ? PacketPtr(oPacketFifo_Await(fifo, 20000))
                         : PacketPtr(oPacketFifo_AwaitFirst(fifo, addressIs, &never, 20000));
        }));
    }
    while (started < kWaiters)
        std::this_thread::yield();
    std::this_thread::sleep_for(100ms);
    // Kept so the destroyed identifier can be tried again after Destroy zeroes fifo.
    const uint64_t dead = fifo;
    ASSERT_EQ(oPacketFifo_Destroy(&fifo), oErrNone);
    EXPECT_EQ(fifo, 0u);
    for (auto& w : waiters) {
        ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(w.get(), nullptr);
    }
    // The identifier is dead for good.
    EXPECT_EQ(oPacketFifo_Put(dead, makePacket(2).get()), oErrParam);
    EXPECT_EQ(oPacketFifo_Get(dead), nullptr);
    EXPECT_EQ(oPacketFifo_GetLength(dead), 0);
    uint64_t again = dead;
    EXPECT_EQ(oPacketFifo_Destroy(&again), oErrNotFound);
}

TEST(PacketFifo, UnknownIdentifiersAndBadArguments) {
    // A null pointer is a bad argument, while a pointer to an unknown identifier gives
    // oErrNotFound.
    EXPECT_EQ(oPacketFifo_Destroy(nullptr), oErrParam);
    uint64_t none = 0;
    EXPECT_EQ(oPacketFifo_Destroy(&none), oErrNotFound);
    EXPECT_EQ(oPacketFifo_Put(0, makePacket(2).get()), oErrParam);
    EXPECT_EQ(oPacketFifo_Await(0, 10), nullptr);
    EXPECT_EQ(oPacketFifo_DrainPackets(0, drainAll, nullptr), 0u);

    uint64_t fifo = oPacketFifo_Create();
    // A zero-initialised packet is refused like a null one, and neither is queued.
    oPacket dead{};
    EXPECT_EQ(oPacketFifo_Put(fifo, &dead), oErrParam);
    EXPECT_EQ(oPacketFifo_Put(fifo, nullptr), oErrParam);
    EXPECT_EQ(oPacketFifo_GetLength(fifo), 0);
    const uint64_t old = fifo;
    ASSERT_EQ(oPacketFifo_Destroy(&fifo), oErrNone);
    // Identifiers are never handed out twice.
    uint64_t fresh = oPacketFifo_Create();
    // Identifiers only grow, so a destroyed one can never name a later FIFO.
    EXPECT_GT(fresh, old);
    oPacketFifo_Destroy(&fresh);
}

TEST(PacketFifo, ProducersAndConsumersDeliverEveryPacketOnce) {
    uint64_t fifo = oPacketFifo_Create();
    constexpr int kProducers = 4, kPerProducer = 250, kConsumers = 3;
    // Serials 0 to 999, one counter each. Every one must read exactly 1: no packet lost and none
    // delivered twice.
    std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
    std::atomic<int> received{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&] {
            while (received < kProducers * kPerProducer) {
                // The 50 ms timeout lets consumers recheck the total and leave once all 1000 have
                // arrived.
                PacketPtr p(oPacketFifo_Await(fifo, 50));
                if (!p) continue;
                seen[serialOf(p.get())]++;
                received++;
            }
        });
    }
    for (int p = 0; p < kProducers; ++p) {
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                EXPECT_EQ(
                    oPacketFifo_Put(fifo, makePacket(2, static_cast<uint16_t>(p * kPerProducer + i)).get()),
                    oErrNone);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    for (size_t i = 0; i < seen.size(); ++i)
        EXPECT_EQ(seen[i].load(), 1) << i;
    oPacketFifo_Destroy(&fifo);
}

TEST(PacketFifo, DestroyWhileOthersPutAndGet) {
    for (int round = 0; round < 20; ++round) {
        uint64_t fifo = oPacketFifo_Create();
        // The threads use this copy, so they go on calling with the same identifier after Destroy
        // zeroes fifo.
        const uint64_t id = fifo;
        std::atomic<bool> done{false};
        std::vector<std::thread> users;
        for (int t = 0; t < 3; ++t) {
            users.emplace_back([&, t] {
                while (!done) {
                    if (t == 0) {
                        const oErr r = oPacketFifo_Put(id, makePacket(2).get());
                        // Depending on when it runs relative to Destroy, a put may be accepted or
                        // refused; any of these three results is allowed.
                        EXPECT_TRUE(r == oErrNone || r == oErrParam || r == oErrCancel) << r;
                    } else {
                        PacketPtr p(oPacketFifo_Await(id, 5));
                    }
                }
            });
        }
        // Lets the users get going first, so Destroy lands while puts and waits are in flight.
        std::this_thread::sleep_for(5ms);
        ASSERT_EQ(oPacketFifo_Destroy(&fifo), oErrNone);
        done = true;
        for (auto& u : users)
            u.join();
    }
}

} // namespace
