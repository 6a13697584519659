#pragma once
// The link library's result code. Every operation of the library answers one of these; 0 is success.
// The names and short descriptions live in oError.h.

#include <cstdint>

enum oErr : int32_t {
    oErrNone = 0,
    oErrMemory = 1,
    oErrParam = 2,
    oErrNotFound = 3,
    oErrFileNameLength = 4,
    oErrBusy = 5,
    oErrIO = 6,
    oErrMode = 7,
    oErrWrite = 8,
    oErrRead = 9,
    oErrEOF = 10,
    oErrNotReady = 11,
    oErrPermission = 12,
    oErrRange = 13,
    oErrSize = 14,
    oErrOverrun = 15,
    oErrParse = 16,
    oErrConfiguration = 17,
    oErrTimeout = 18,
    oErrInitialization = 19,
    oErrVersion = 20,
    oErrUnimplemented = 21,
    oErrDuplicate = 22,
    oErrCancel = 23,
    oErrPacket = 24,
    oErrConnection = 25,
    oErrIndexRange = 26,
    oErrShortCommand = 27,
    oErrInvalidEntity = 28,
    oErrInvalidOption = 29,
    oErrResource = 30,
    oErrMedia = 31,
    oErrAsyncReturn = 32,
    oErrStreamStale = 33,
    oErrUnknown = 34,
};

// The highest code with a name and description of its own; anything above reads as oErrUnknown.
constexpr int32_t oErrLast = oErrUnknown;

// The result of a device's error reply, given the code it carries. An error reply is a failure whatever
// its code: one that says "no error" (0), or carries no code at all, reads as oErrUnknown. Every
// protocol that reads error replies (UEI, store slots, factory data, stream control) goes through here.
constexpr oErr oErr_FromErrorReply(uint8_t code) {
    return code == oErrNone ? oErrUnknown : static_cast<oErr>(code);
}
