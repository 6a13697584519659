#pragma once
// A small file logger: a thread that calls a writer again and again while the logger is enabled, handing
// it the log file (opened for appending, unbuffered). The writer paces itself (it waits for something to
// write, or sleeps a little when there is nothing).

#include "support/oErr.h"
#include "support/oFile.h"

#include <cstdint>

struct oLogger; // opaque

typedef void (*oLoggerCallback)(oFile* file, uint32_t argument);

// Opens the path for appending, unbuffered; the logger does not run yet. Null when the path cannot be
// opened, the callback is null or there is no memory.
oLogger* oLogger_Create(uint32_t argument, oLoggerCallback callback, const char* path);

// Starts the logger's thread. oErrNone when it is already running (or called by the writer on the
// logger's own thread, which never starts a second loop); oErrParam for a bad logger;
// oErrResource when the thread cannot be started (the logger then stays disabled).
oErr oLogger_Enable(oLogger* logger);

// Stops the logger and waits for its thread to end. oErrNone when it is not running, or at once, without
// stopping anything, when called by the writer on the logger's own thread (a thread cannot wait for
// itself); oErrParam for a bad logger; oErrUnknown when the thread cannot be joined.
oErr oLogger_Disable(oLogger* logger);

// Stops the logger, closes its file, frees it and nulls the caller's pointer. oErrNone for a pointer to
// no valid logger. Called by the writer on the logger's own thread, it stops the loop and leaves the
// closing and freeing to the thread once the writer returns; the caller's pointer is nulled at once.
// When the thread cannot be joined, that result is returned and the logger is kept.
oErr oLogger_Destroy(oLogger** logger);
