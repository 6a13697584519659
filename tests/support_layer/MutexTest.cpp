#include "support/oMutex.h"
#include "support/oThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace {

class SupportMutex : public ::testing::Test {
protected:
    void TearDown() override {
        if (mutex != nullptr) {
            oMutex_Unlock(mutex);
            EXPECT_EQ(oMutex_Destroy(&mutex), oErrNone);
        }
    }

    // Runs one call on another thread and hands back its result.
    oErr onOtherThread(oErr (*call)(oMutex*)) {
        struct Job {
            oErr (*call)(oMutex*);
            oMutex* mutex;
            oErr result;
        } job{call, mutex, oErrUnknown};
        oThread* thread = oThread_Create(
            [](void* argument) -> void* {
                auto* j = static_cast<Job*>(argument);
                j->result = j->call(j->mutex);
                return nullptr;
            },
            &job);
        EXPECT_NE(thread, nullptr);
        EXPECT_EQ(oThread_Destroy(&thread), 0);
        return job.result;
    }

    oMutex* mutex = oMutex_Create("test mutex");
};

TEST_F(SupportMutex, NameLimits) {
    EXPECT_STREQ(oMutex_Identifier(mutex), "test mutex");

    std::string longest(255, 'm');
    oMutex* named = oMutex_Create(longest.c_str());
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(oMutex_Identifier(named), longest);
    EXPECT_EQ(oMutex_Destroy(&named), oErrNone);
    EXPECT_EQ(named, nullptr);

    std::string tooLong(256, 'm');
    EXPECT_EQ(oMutex_Create(tooLong.c_str()), nullptr);

    oMutex* unnamed = oMutex_Create(nullptr);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_STREQ(oMutex_Identifier(unnamed), "");
    EXPECT_EQ(oMutex_Destroy(&unnamed), oErrNone);

    EXPECT_STREQ(oMutex_Identifier(nullptr), "");
}

TEST_F(SupportMutex, LockTwiceOnOneThreadIsDuplicateNotAHang) {
    ASSERT_EQ(oMutex_Lock(mutex), oErrNone);
    EXPECT_EQ(oMutex_Lock(mutex), oErrDuplicate);
    EXPECT_EQ(oMutex_TryLock(mutex), oErrBusy);
    EXPECT_EQ(oMutex_Unlock(mutex), oErrNone);
    EXPECT_EQ(oMutex_Unlock(mutex), oErrPermission) << "the second lock must not have counted";
}

TEST_F(SupportMutex, OtherThreadSeesBusyAndCannotUnlock) {
    ASSERT_EQ(oMutex_Lock(mutex), oErrNone);
    EXPECT_EQ(onOtherThread(oMutex_TryLock), oErrBusy);
    EXPECT_EQ(onOtherThread(oMutex_Unlock), oErrPermission);
    EXPECT_EQ(oMutex_Unlock(mutex), oErrNone);
    EXPECT_EQ(onOtherThread([](oMutex* m) {
                  oErr taken = oMutex_TryLock(m);
                  return taken == oErrNone ? oMutex_Unlock(m) : taken;
              }),
              oErrNone);
}

TEST_F(SupportMutex, UnlockWithoutLockIsPermission) {
    EXPECT_EQ(oMutex_Unlock(mutex), oErrPermission);
}

TEST_F(SupportMutex, NullOrInvalidMutexIsParam) {
    EXPECT_EQ(oMutex_Lock(nullptr), oErrParam);
    EXPECT_EQ(oMutex_TryLock(nullptr), oErrParam);
    EXPECT_EQ(oMutex_Unlock(nullptr), oErrParam);
    EXPECT_EQ(oMutex_Destroy(nullptr), oErrParam);
    oMutex* none = nullptr;
    EXPECT_EQ(oMutex_Destroy(&none), oErrParam);

    // Memory that is no mutex record fails the check word.
    alignas(16) unsigned char garbage[512] = {};
    auto* fake = reinterpret_cast<oMutex*>(garbage);
    EXPECT_EQ(oMutex_Lock(fake), oErrParam);
    EXPECT_EQ(oMutex_Destroy(&fake), oErrParam);
    EXPECT_EQ(fake, reinterpret_cast<oMutex*>(garbage));
}

// Destroying a held mutex used to free it under its holder. It is refused and stays usable.
TEST_F(SupportMutex, DestroyWhileHeldIsRefused) {
    ASSERT_EQ(oMutex_Lock(mutex), oErrNone);
    oMutex* kept = mutex;
    EXPECT_EQ(oMutex_Destroy(&mutex), oErrBusy);
    EXPECT_EQ(mutex, kept);
    EXPECT_EQ(onOtherThread([](oMutex* m) { return oMutex_Destroy(&m); }), oErrBusy);
    EXPECT_EQ(oMutex_Unlock(mutex), oErrNone);
    EXPECT_EQ(oMutex_Destroy(&mutex), oErrNone);
    EXPECT_EQ(mutex, nullptr);
}

TEST_F(SupportMutex, DestroyWhileHeldByAnotherThreadIsRefused) {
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
            while (!h->release)
                oThread_Yield();
            h->unlocked = oMutex_Unlock(h->mutex);
            return nullptr;
        },
        &holder);
    ASSERT_NE(thread, nullptr);
    while (!holder.holding)
        oThread_Yield();

    EXPECT_EQ(oMutex_Destroy(&mutex), oErrBusy);
    ASSERT_NE(mutex, nullptr);
    EXPECT_STREQ(oMutex_Identifier(mutex), "test mutex");

    holder.release = true;
    EXPECT_EQ(oThread_Destroy(&thread), 0);
    EXPECT_EQ(holder.unlocked, oErrNone) << "the holder must still own a live mutex";
    EXPECT_EQ(oMutex_Destroy(&mutex), oErrNone);
}

TEST_F(SupportMutex, ExcludesOtherThreads) {
    struct Shared {
        oMutex* mutex;
        long counter = 0;
        std::atomic<int> failures{0};
    } shared{mutex};
    auto worker = [](void* argument) -> void* {
        auto* s = static_cast<Shared*>(argument);
        for (int i = 0; i < 20000; ++i) {
            if (oMutex_Lock(s->mutex) != oErrNone) s->failures++;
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
    EXPECT_EQ(shared.counter, 4 * 20000);
}

} // namespace
