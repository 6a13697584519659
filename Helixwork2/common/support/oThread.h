#pragma once
// Threads of the link library: a handle over one POSIX thread.

typedef void* (*oThreadFunction)(void* argument);

struct oThread; // opaque

// Starts a thread that runs function(argument). Null when the function is null, or when the handle
// cannot be allocated or the thread cannot be started.
oThread* oThread_Create(oThreadFunction function, void* argument);

// Joins the thread, frees the handle and nulls the caller's pointer. Returns the join's system error
// number: 0 on success, EINVAL for a null or invalid handle (nothing is freed then), EDEADLK when called
// from the thread itself (the thread is detached instead, so it is reclaimed when it ends).
int oThread_Destroy(oThread** thread);

// True when the caller runs on the handle's thread.
bool oThread_IsCurrent(const oThread* thread);

// Gives the processor away for a moment (5 microseconds).
void oThread_Yield();
