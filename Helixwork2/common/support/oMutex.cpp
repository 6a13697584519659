/*
 * Pairs a POSIX error-checking mutex with a fixed-size name buffer in a heap record whose marker
 * is set only after full initialisation. Lock, TryLock and Unlock check the marker, then translate
 * the pthread result: the code peculiar to each call gets its own oErr, and the rest go through
 * commonResult. Destroy probes with a trylock before destroying.
 */
#include "support/oMutex.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <pthread.h>

namespace {
constexpr uint16_t oVALIDMUTEX = 0xFACE;
}

struct oMutex {
    uint16_t check = 0;
    pthread_mutex_t mutex{};
    char name[oMUTEX_NAME_SIZE] = {};
};

namespace {

bool isValid(const oMutex* mutex) {
    return mutex != nullptr && mutex->check == oVALIDMUTEX;
}

oErr commonResult(int result) {
    switch (result) {
    case 0:
        return oErrNone;
    case EINVAL:
        return oErrParam;
    default:
        return oErrUnknown;
    }
}

} // namespace

oMutex* oMutex_Create(const char* name) {
    if (name == nullptr) name = "";
    // Example: a 255-character name fits with its terminator; at 256 strnlen stops at the bound
    // and the name is refused.
    size_t length = strnlen(name, oMUTEX_NAME_SIZE);
    if (length >= oMUTEX_NAME_SIZE) return nullptr;

    auto* mutex = new (std::nothrow) oMutex;
    if (mutex == nullptr) return nullptr;
    memcpy(mutex->name, name, length);
    mutex->name[length] = '\0';

    // Error-checking: locking twice and unlocking from another thread give codes instead of a hang or
    // silent corruption.
    pthread_mutexattr_t attributes;
    bool ready = pthread_mutexattr_init(&attributes) == 0;
    if (ready) {
        ready = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK) == 0 &&
                pthread_mutex_init(&mutex->mutex, &attributes) == 0;
        pthread_mutexattr_destroy(&attributes);
    }
    if (!ready) {
        delete mutex;
        return nullptr;
    }
    mutex->check = oVALIDMUTEX;
    return mutex;
}

const char* oMutex_Identifier(const oMutex* mutex) {
    return isValid(mutex) ? mutex->name : "";
}

oErr oMutex_Lock(oMutex* mutex) {
    if (!isValid(mutex)) return oErrParam;
    int result = pthread_mutex_lock(&mutex->mutex);
    // EDEADLK comes from the error-checking type when the caller already holds the mutex.
    return result == EDEADLK ? oErrDuplicate : commonResult(result);
}

oErr oMutex_TryLock(oMutex* mutex) {
    if (!isValid(mutex)) return oErrParam;
    int result = pthread_mutex_trylock(&mutex->mutex);
    return result == EBUSY ? oErrBusy : commonResult(result);
}

oErr oMutex_Unlock(oMutex* mutex) {
    if (!isValid(mutex)) return oErrParam;
    int result = pthread_mutex_unlock(&mutex->mutex);
    // EPERM comes when the caller is not the holder, the mutex being error-checking.
    return result == EPERM ? oErrPermission : commonResult(result);
}

oErr oMutex_Destroy(oMutex** mutex) {
    if (mutex == nullptr || !isValid(*mutex)) return oErrParam;
    oMutex* record = *mutex;

    // A held mutex stays alive: freeing it would leave its holder unlocking freed memory.
    int result = pthread_mutex_trylock(&record->mutex);
    // EBUSY here covers a holder on any thread, the caller included; a successful probe is undone
    // so destroy sees an unlocked mutex.
    if (result == EBUSY) return oErrBusy;
    if (result == 0) pthread_mutex_unlock(&record->mutex);
    result = pthread_mutex_destroy(&record->mutex);
    if (result == EBUSY) return oErrBusy;

    record->check = 0;
    delete record;
    *mutex = nullptr;
    // By now the record is freed and the pointer nulled whatever destroy returned; only the EBUSY
    // results above keep it.
    switch (result) {
    case 0:
        return oErrNone;
    case EINVAL:
        return oErrParam;
    case EAGAIN:
        return oErrResource;
    default:
        return oErrUnknown;
    }
}
