/*
 * Uses the fixture's mutex from several threads at once. One test keeps it held on a second thread
 * while the main thread tries to destroy it; the other has four threads increment a shared counter
 * under it.
 */
#include "MutexFixture.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

// Correct use across threads. The error codes of misuse are tested in MutexTest.cpp, outside
// ThreadSanitizer, which reports that misuse itself.
using SupportMutexThreads = SupportMutex;

TEST_F(SupportMutexThreads, DestroyWhileHeldByAnotherThreadIsRefused) {
    struct Holder {
        oMutex* mutex;
        std::atomic<bool> holding{false};
        std::atomic<bool> release{false};
        oErr unlocked = oErrUnknown;
    } holder{mutex};
    oThread* thread = oThread_Create(
        [](void* argument) -> void* {
            auto* h = static_cast<Holder*>(argument);
            if (oMutex_Lock(h->mutex) != oErrNone) return nullptr;
            h->holding = true;
            // The holder keeps the lock until the main thread sets release, so Destroy below is
            // tried while the mutex is surely held.
            while (!h->release)
                oThread_Yield();
            h->unlocked = oMutex_Unlock(h->mutex);
            return nullptr;
        },
        &holder);
    ASSERT_NE(thread, nullptr);
    // Waiting for holding ensures the lock was taken before Destroy is tried.
    while (!holder.holding)
        oThread_Yield();

    EXPECT_EQ(oMutex_Destroy(&mutex), oErrBusy);
    ASSERT_NE(mutex, nullptr);
    // The refused mutex is intact, so its name still reads back.
    EXPECT_STREQ(oMutex_Identifier(mutex), "test mutex");

    holder.release = true;
    EXPECT_EQ(oThread_Destroy(&thread), 0);
    EXPECT_EQ(holder.unlocked, oErrNone) << "the holder must still own a live mutex";
    EXPECT_EQ(oMutex_Destroy(&mutex), oErrNone);
}

TEST_F(SupportMutexThreads, ExcludesOtherThreads) {
    struct Shared {
        oMutex* mutex;
        long counter = 0;
        std::atomic<int> failures{0};
    } shared{mutex};
    auto worker = [](void* argument) -> void* {
        auto* s = static_cast<Shared*>(argument);
        for (int i = 0; i < 20000; ++i) {
            if (oMutex_Lock(s->mutex) != oErrNone) s->failures++;
            // The read and the write are separate steps, so two threads without exclusion could
            // read the same value and lose an increment, leaving the counter short.
            long value = s->counter;
            s->counter = value + 1;
            if (oMutex_Unlock(s->mutex) != oErrNone) s->failures++;
        }
        return nullptr;
    };
    oThread* threads[4];
    for (auto& thread : threads)
        ASSERT_NE(thread = oThread_Create(worker, &shared), nullptr);
    for (auto& thread : threads)
        EXPECT_EQ(oThread_Destroy(&thread), 0);
    EXPECT_EQ(shared.failures.load(), 0);
    // Four threads with 20000 increments each give 80000 only when every increment ran alone.
    EXPECT_EQ(shared.counter, 4 * 20000);
}

} // namespace
