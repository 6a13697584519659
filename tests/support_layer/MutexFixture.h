#pragma once
// A named mutex for one test, and a way to run one call on another thread.

#include "support/oMutex.h"
#include "support/oThread.h"

#include <gtest/gtest.h>

class SupportMutex : public ::testing::Test {
protected:
    void TearDown() override {
        // A test may end holding the mutex: release it first then.
        if (mutex != nullptr && oMutex_Destroy(&mutex) == oErrBusy) {
            EXPECT_EQ(oMutex_Unlock(mutex), oErrNone);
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
