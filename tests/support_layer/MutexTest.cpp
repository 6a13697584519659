/*
 * Checks how a single thread's misuse of the fixture's named oMutex is answered, and which error
 * code each mistake returns. Each onOtherThread call joins its thread before it returns, so the
 * results are checked in the order the calls are made.
 */
#include "MutexFixture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST_F(SupportMutex, NameLimits) {
    EXPECT_STREQ(oMutex_Identifier(mutex), "test mutex");

    // A 255-character name is accepted and read back whole, while one more character makes Create
    // return null.
    std::string longest(255, 'm');
    oMutex* named = oMutex_Create(longest.c_str());
    ASSERT_NE(named, nullptr);
    EXPECT_EQ(oMutex_Identifier(named), longest);
    EXPECT_EQ(oMutex_Destroy(&named), oErrNone);
    EXPECT_EQ(named, nullptr);

    std::string tooLong(256, 'm');
    EXPECT_EQ(oMutex_Create(tooLong.c_str()), nullptr);

    // A null name is allowed and reads back as the empty string, as does the identifier of a null
    // mutex.
    oMutex* unnamed = oMutex_Create(nullptr);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_STREQ(oMutex_Identifier(unnamed), "");
    EXPECT_EQ(oMutex_Destroy(&unnamed), oErrNone);

    EXPECT_STREQ(oMutex_Identifier(nullptr), "");
}

TEST_F(SupportMutex, LockTwiceOnOneThreadIsDuplicateNotAHang) {
    ASSERT_EQ(oMutex_Lock(mutex), oErrNone);
    // The mutex is not recursive: the holder's second Lock returns oErrDuplicate at once instead
    // of blocking.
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
    // Once the mutex is released, another thread can take and drop it; the captureless lambda
    // converts to the function pointer onOtherThread takes.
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
    // A null address and a null handle are both refused with oErrParam.
    EXPECT_EQ(oMutex_Destroy(&none), oErrParam);

    // Memory that is no mutex record fails the check word.
    alignas(16) unsigned char garbage[512] = {};
    auto* fake = reinterpret_cast<oMutex*>(garbage);
    EXPECT_EQ(oMutex_Lock(fake), oErrParam);
    EXPECT_EQ(oMutex_Destroy(&fake), oErrParam);
    // A refused Destroy leaves the caller's pointer as it was.
    EXPECT_EQ(fake, reinterpret_cast<oMutex*>(garbage));
}

// Destroying a held mutex used to free it under its holder. It is refused and stays usable.
TEST_F(SupportMutex, DestroyWhileHeldIsRefused) {
    ASSERT_EQ(oMutex_Lock(mutex), oErrNone);
    oMutex* kept = mutex;
    EXPECT_EQ(oMutex_Destroy(&mutex), oErrBusy);
    EXPECT_EQ(mutex, kept);
    // The helper hands the thread its own copy of the pointer, so this Destroy cannot touch the
    // fixture's pointer; the refusal holds whichever thread asks.
    EXPECT_EQ(onOtherThread([](oMutex* m) { return oMutex_Destroy(&m); }), oErrBusy);
    EXPECT_EQ(oMutex_Unlock(mutex), oErrNone);
    EXPECT_EQ(oMutex_Destroy(&mutex), oErrNone);
    EXPECT_EQ(mutex, nullptr);
}

} // namespace
