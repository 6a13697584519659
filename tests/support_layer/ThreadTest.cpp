/*
 * Checks the oThread wrapper: a thread runs its function with its argument, Destroy joins it and
 * nulls the handle, null input is refused, and a thread that destroys its own handle gets a result
 * instead of a hang.
 */
#include "support/oThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>

namespace {

TEST(SupportThread, RunsFunctionWithArgumentAndJoins) {
    std::atomic<int> value{0};
    oThread* thread = oThread_Create(
        [](void* argument) -> void* {
            static_cast<std::atomic<int>*>(argument)->store(42);
            return nullptr;
        },
        &value);
    ASSERT_NE(thread, nullptr);
    // The creating thread is not the new one, so IsCurrent is false here.
    EXPECT_FALSE(oThread_IsCurrent(thread));
    EXPECT_EQ(oThread_Destroy(&thread), 0);
    EXPECT_EQ(thread, nullptr);
    // Because Destroy joins, the thread's store of 42 must be visible once it returns.
    EXPECT_EQ(value.load(), 42) << "join returned before the function ended";
}

TEST(SupportThread, BadArgumentsAreRefused) {
    EXPECT_EQ(oThread_Create(nullptr, nullptr), nullptr);
    // Both a null handle address and a null handle are refused with EINVAL.
    EXPECT_EQ(oThread_Destroy(nullptr), EINVAL);
    oThread* none = nullptr;
    EXPECT_EQ(oThread_Destroy(&none), EINVAL);
    EXPECT_FALSE(oThread_IsCurrent(nullptr));
}

// A thread that destroys its own handle cannot join itself: it gets EDEADLK, and the thread is detached
// so it still ends cleanly.
TEST(SupportThread, DestroyFromItsOwnThreadReportsDeadlock) {
    struct Shared {
        std::atomic<oThread*> handle{nullptr};
        std::atomic<bool> wasCurrent{false};
        std::atomic<int> result{-1};
        std::atomic<bool> done{false};
    } shared;
    oThread* thread = oThread_Create(
        [](void* argument) -> void* {
            auto* s = static_cast<Shared*>(argument);
            // The thread may start before Create returns, so it waits until the main thread
            // publishes its handle.
            while (s->handle.load() == nullptr)
                oThread_Yield();
            oThread* self = s->handle.load();
            s->wasCurrent = oThread_IsCurrent(self);
            s->result = oThread_Destroy(&self);
            s->done = true;
            return nullptr;
        },
        &shared);
    ASSERT_NE(thread, nullptr);
    shared.handle = thread;
    // The wait is bounded, so a hang in the thread's own Destroy fails the test instead of
    // blocking it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!shared.done && std::chrono::steady_clock::now() < deadline)
        oThread_Yield();
    ASSERT_TRUE(shared.done.load());
    EXPECT_TRUE(shared.wasCurrent.load());
    EXPECT_EQ(shared.result.load(), EDEADLK);
}

} // namespace
