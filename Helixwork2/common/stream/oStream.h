#pragma once
// oStream: the byte stream a link reads and writes its device through. A stream is four operations over a
// transport record (the reference), so the link never knows whether bytes travel over USB, TCP, a serial
// port, a file or a ZeroMQ client socket. Any of the operations may be absent.
//
// Reads are byte by byte: get delivers one byte, oErrNotReady when none is available now, oErrEOF at the
// end of the data. Bytes of a read that could not finish go into the push-back ring and are delivered
// before any new byte. A stream has one reader thread (get, the ring) and one writer thread (put, write);
// no stream operation takes a lock.

#include "support/oErr.h"

#include <cstdint>

struct oStream;

using oStreamGetFn = oErr (*)(uint8_t* byte, void* reference);
using oStreamPutFn = oErr (*)(uint8_t byte, void* reference);
using oStreamWriteFn = oErr (*)(const uint8_t* data, uint32_t length, void* reference, oStream* stream);
using oStreamDeleteFn = oErr (*)(void* reference);
// Sleeps until a get may have a byte, the wake descriptor becomes readable, or timeoutMs have passed:
// oErrNone when the transport may have data, oErrCancel when woken through the descriptor (which the
// caller then drains), oErrNotReady at the time-out. A transport whose get waits by itself reports
// oErrNone at once.
using oStreamWaitFn = oErr (*)(void* reference, int wakeFd, uint32_t timeoutMs);
// For a transport that pairs answers with requests: the user whose request the bytes of the latest get
// answer (0 for none, or when not known), and false when that request was given up since (the reader
// drops what it read). Called by the reader only.
using oStreamAnswerForFn = bool (*)(void* reference, uint64_t* user);

constexpr uint16_t oSTREAM_CHECK = 0x4321;

struct oStream {
    oStreamGetFn get;
    oStreamPutFn put;
    oStreamWriteFn write;
    oStreamDeleteFn del;
    void* reference;
    // Push-back ring: bytes handed back by an unfinished read.
    uint8_t* ring;
    uint32_t ringCount;
    uint32_t ringCapacity;
    uint32_t ringRead;
    uint32_t ringWrite;
    uint16_t check;
    // Optional: lets the reader sleep until data comes instead of asking again and again.
    oStreamWaitFn wait = nullptr;
    // The reader's wake-up descriptor (-1: none), for a get that waits by itself: such a get gives up
    // with oErrNotReady as soon as the descriptor becomes readable, and drains it.
    int wakeFd = -1;
    // Set when a write only hands the bytes to a local buffer (a socketpair, a message queue) and waits
    // briefly at most, while that buffer is full: a link then writes a packet from the thread that puts
    // it instead of handing it to its writer thread. Left unset for writes that wait on the device or
    // the network (USB transfers with their time-outs, serial lines, reconnecting sockets).
    bool writeBuffered = false;
    // For whom the write in progress is made: set by the link (one writer at a time) around each packet
    // it writes, the user that put the packet, or 0 for the link's own. A transport that pairs answers
    // with requests (the client stream) keeps it with the request.
    uint64_t writeUser = 0;
    // Optional: whom the bytes last read are for (above).
    oStreamAnswerForFn answerFor = nullptr;
};

inline bool oVALIDSTREAM(const oStream* stream) {
    return stream != nullptr && stream->check == oSTREAM_CHECK;
}

// A stream over the given operations and transport record; null when memory is exhausted.
oStream* oStream_Create(oStreamGetFn get, oStreamPutFn put, oStreamWriteFn write, oStreamDeleteFn del,
                        void* reference);
// Releases the transport (delete) and the stream, and nulls the caller's pointer; returns delete's result.
// oErrParam for an invalid stream (the pointer is nulled all the same).
oErr oStream_Destroy(oStream** stream);

// Reads exactly n bytes, all or nothing: when the transport runs dry part-way (oErrNotReady) the bytes
// read so far are pushed back and nothing is delivered. At oErrEOF the bytes read so far are in the buffer.
oErr oStream_Read(oStream* stream, uint8_t* buffer, uint32_t n);
// The stream's wait (above): oErrNone at once while pushed-back bytes are waiting, oErrUnimplemented when
// the transport has no wait.
oErr oStream_Wait(oStream* stream, int wakeFd, uint32_t timeoutMs);
// A wait for transports over a file descriptor: poll on fd and wakeFd.
oErr oStream_PollDescriptor(int fd, int wakeFd, uint32_t timeoutMs);
// Sends n bytes: one write call for a block, put byte by byte when there is no write or n is 1.
oErr oStream_Write(oStream* stream, const uint8_t* data, uint32_t n);
// Copies bytes from source to destination until the source ends (oErrNone) or fails (its error).
oErr oStream_Flush(oStream* source, oStream* destination);

// Reads a record ended by the delimiter or by capacity stored bytes; the delimiter is consumed, not
// stored. The end of the data after at least one byte ends the record; oErrNotReady pushes back what was
// read. On success (and at oErrEOF) the number of stored bytes goes to count when it is given.
oErr oStream_ReadRecord(oStream* stream, uint8_t* buffer, uint32_t* count, uint32_t capacity,
                        const uint8_t* delimiter, uint32_t delimiterLength);
// Writes the data, then the delimiter.
oErr oStream_WriteRecord(oStream* stream, const uint8_t* data, uint32_t length, const uint8_t* delimiter,
                         uint32_t delimiterLength);

// A text of at most size - 1 bytes ended by a zero byte; the buffer is always zero-terminated.
oErr oStream_ReadCString(oStream* stream, char* buffer, uint32_t size);
// The text and its zero byte.
oErr oStream_WriteCString(oStream* stream, const char* text);
// A text of at most size - 1 bytes ended by the delimiter text (without its zero); zero-terminated.
oErr oStream_ReadCStringRecord(oStream* stream, char* buffer, uint32_t size, const char* delimiter);
// The text, then the delimiter text including its zero byte.
oErr oStream_WriteCStringRecord(oStream* stream, const char* text, const char* delimiter);
