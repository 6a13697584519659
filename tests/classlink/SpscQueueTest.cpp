// The single-producer single-consumer ring of the callback thread: its bound, its order and a producer
// and a consumer on two threads.

#include "classes/LocklessQueue_SPSC.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

// A ring of 500 slots holds at most 499 elements, and elements come out in the order they went in.
TEST(LocklessQueue, CapacityFiveHundredHoldsFourHundredNinetyNine) {
    Corvanta::LocklessQueue_SPSC<int> queue(500);
    for (int i = 0; i < 499; ++i)
        ASSERT_TRUE(queue.push(i)) << i;
    EXPECT_FALSE(queue.push(499));
    int value = -1;
    ASSERT_TRUE(queue.pop(value));
    EXPECT_EQ(value, 0);
    EXPECT_TRUE(queue.push(499)); // a pop frees exactly one slot
    EXPECT_FALSE(queue.push(500));
    for (int expected = 1; expected <= 499; ++expected) {
        ASSERT_TRUE(queue.pop(value));
        EXPECT_EQ(value, expected);
    }
    EXPECT_FALSE(queue.pop(value));
    EXPECT_TRUE(queue.empty());
}

// Capacity 3 holds two elements. Ten rounds of two pushes and two pops move the indices past the
// end of the buffer many times.
TEST(LocklessQueue, WrapsAroundAndTinyCapacities) {
    Corvanta::LocklessQueue_SPSC<int> queue(3);
    int value = 0;
    for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(queue.push(round));
        ASSERT_TRUE(queue.push(round + 100));
        ASSERT_FALSE(queue.push(-1));
        ASSERT_TRUE(queue.pop(value));
        EXPECT_EQ(value, round);
        ASSERT_TRUE(queue.pop(value));
        EXPECT_EQ(value, round + 100);
    }
    // Capacities 0 and 1 hold nothing, so both push and pop fail straight away.
    for (uint32_t capacity : {0u, 1u}) {
        Corvanta::LocklessQueue_SPSC<int> none(capacity);
        EXPECT_FALSE(none.push(1));
        EXPECT_FALSE(none.pop(value));
    }
}

// The elements are move-only, so push and pop must move them rather than copy them.
TEST(LocklessQueue, MoveOnlyElementsAreHandedOverAndFreed) {
    Corvanta::LocklessQueue_SPSC<std::unique_ptr<int>> queue(4);
    ASSERT_TRUE(queue.push(std::make_unique<int>(7)));
    ASSERT_TRUE(queue.push(std::make_unique<int>(8)));
    std::unique_ptr<int> out;
    ASSERT_TRUE(queue.pop(out));
    EXPECT_EQ(*out, 7);
    // The second element stays queued: the ring frees it (a leak checker would see otherwise).
}

// 200000 values through a 64-slot ring make both threads hit the full and empty states many times;
// each side yields and retries when its call fails.
TEST(LocklessQueue, OneProducerOneConsumerKeepEveryElementInOrder) {
    constexpr int kCount = 200000;
    Corvanta::LocklessQueue_SPSC<int> queue(64);
    std::thread producer([&] {
        for (int i = 0; i < kCount;) {
            if (queue.push(i))
                ++i;
            else
                std::this_thread::yield();
        }
    });
    int expected = 0;
    bool inOrder = true;
    while (expected < kCount) {
        int value;
        if (!queue.pop(value)) {
            std::this_thread::yield();
            continue;
        }
        // Order is collected into one flag rather than checked per value, so a single mismatch
        // does not produce thousands of failures.
        inOrder = inOrder && value == expected;
        ++expected;
    }
    producer.join();
    EXPECT_TRUE(inOrder);
    int value;
    // Once all values have been popped and the producer has joined, nothing is left in the ring.
    EXPECT_FALSE(queue.pop(value));
}

} // namespace
