/*
 * Keeps one pthread_t per heap handle, marked valid from construction; Destroy joins, or detaches
 * when called on the thread itself, then frees the handle.
 */
#include "support/oThread.h"

#include <cerrno>
#include <cstdint>
#include <new>
#include <pthread.h>
#include <unistd.h>

namespace {
constexpr uint16_t oVALIDTHREAD = 0xFEAD;
}

struct oThread {
    uint16_t check = oVALIDTHREAD;
    pthread_t id{};
};

oThread* oThread_Create(oThreadFunction function, void* argument) {
    if (function == nullptr) return nullptr;
    auto* thread = new (std::nothrow) oThread;
    if (thread == nullptr) return nullptr;
    if (pthread_create(&thread->id, nullptr, function, argument) != 0) {
        delete thread;
        return nullptr;
    }
    return thread;
}

int oThread_Destroy(oThread** thread) {
    if (thread == nullptr || *thread == nullptr || (*thread)->check != oVALIDTHREAD) return EINVAL;
    oThread* handle = *thread;
    // A thread cannot join itself: detach it instead, so it is reclaimed when it ends.
    int result = EDEADLK;
    // On its own thread the handle still returns EDEADLK after detaching, so the caller can tell
    // the thread was not joined.
    if (pthread_equal(handle->id, pthread_self()))
        pthread_detach(handle->id);
    else
        result = pthread_join(handle->id, nullptr);
    handle->check = 0;
    delete handle;
    *thread = nullptr;
    return result;
}

bool oThread_IsCurrent(const oThread* thread) {
    return thread != nullptr && thread->check == oVALIDTHREAD && pthread_equal(thread->id, pthread_self());
}

void oThread_Yield() {
    // A fixed 5-microsecond usleep, not a scheduler yield.
    usleep(5);
}
