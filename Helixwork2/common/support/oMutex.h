#pragma once
// Named mutexes: the link library's lock primitive. Not recursive; errors of use (locking twice,
// unlocking a mutex held by another thread, destroying a held mutex) come back as codes, never as a hang.

#include "support/oErr.h"

struct oMutex; // opaque

constexpr unsigned oMUTEX_NAME_SIZE = 256; // names must be shorter than this

// A new unlocked mutex; a null name gives an empty name. Null when the name has 256 characters or
// more, or when the mutex cannot be allocated or initialised.
oMutex* oMutex_Create(const char* name);

// The mutex's name ("" for a null or invalid mutex).
const char* oMutex_Identifier(const oMutex* mutex);

// oErrNone; oErrParam for a null or invalid mutex; oErrDuplicate when the caller already holds it.
oErr oMutex_Lock(oMutex* mutex);

// oErrNone when taken; oErrBusy when held (by any thread, the caller included); oErrParam when invalid.
oErr oMutex_TryLock(oMutex* mutex);

// oErrNone; oErrPermission when the caller does not hold it; oErrParam when invalid.
oErr oMutex_Unlock(oMutex* mutex);

// Frees the mutex and nulls the caller's pointer. oErrParam for a null or invalid mutex. A mutex that
// is held (by any thread) is refused with oErrBusy and left alive, so its holder never unlocks freed
// memory; destroy it once it is released.
oErr oMutex_Destroy(oMutex** mutex);
