#pragma once
// Checked file handles of the link library over the C library's streams. Every call on a handle first
// checks that it is a live handle; anything else gives oErrParam.

#include "support/oErr.h"

#include <cstddef>
#include <cstdint>

struct oFile; // opaque

constexpr int oFILE_MODE_READ = 0;      // "rb"
constexpr int oFILE_MODE_WRITE = 1;     // "wb": created or emptied
constexpr int oFILE_MODE_APPEND = 2;    // "ab+": created when missing; reads anywhere, writes at the end
constexpr size_t oFILE_NAME_MAX = 1024; // longer names are refused

constexpr int oFILE_SEEK_START = 0;
constexpr int oFILE_SEEK_CURRENT = 1;
constexpr int oFILE_SEEK_END = 2;

// Opens a file, or gives null: null or empty path, a name over 1024 characters, an unknown mode, no
// memory, or a failed open. When error is given it receives the reason: oErrParam, oErrFileNameLength,
// oErrMemory, oErrNotFound (read), oErrPermission, oErrBusy or oErrIO (write and append).
oFile* oFile_Open(const char* path, int mode, oErr* error = nullptr);

// Closes and frees the handle; the caller's pointer is nulled in every case.
oErr oFile_Close(oFile** file);

// True when the path exists and is not a directory.
bool oFile_Exists(const char* path);

// Reads up to length bytes (read or append mode, else oErrMode). oErrEOF when nothing was read although
// length was not 0. The count is stored when its pointer is given.
oErr oFile_Read(oFile* file, void* buffer, size_t length, size_t* count);

// Writes length bytes (write or append mode, else oErrMode). oErrIO when nothing was written although
// length was not 0. The count is stored when its pointer is given.
oErr oFile_Write(oFile* file, const void* data, size_t length, size_t* count);

// Reads one line, newline included, into the terminated buffer (read or append mode). oErrEOF at the
// end of the file, oErrIO on a read failure, oErrOverrun when the line does not fit (the rest stays for
// the next call). The length of what was read is stored when its pointer is given.
oErr oFile_ReadLine(oFile* file, char* buffer, size_t size, size_t* length);

// Moves to origin + offset (oFILE_SEEK_START, _CURRENT or _END). oErrRange for a target before the
// start or beyond the end; oErrIO when the position or size cannot be read or the seek fails.
oErr oFile_Seek(oFile* file, int64_t offset, int origin);

// The file's size, measured by seeking to the end and back; oErrIO (size 0) on failure.
oErr oFile_GetSize(oFile* file, uint64_t* size);

// The current position; oErrIO when it cannot be read.
oErr oFile_GetPosition(oFile* file, uint64_t* position);

// Makes a write or append stream unbuffered; oErrMode otherwise or on failure. Call it before any I/O.
oErr oFile_SetUnbuffered(oFile* file);

// Formatted write (write or append mode, else oErrMode); oErrIO when it fails.
oErr oFile_Printf(oFile* file, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Deletes a file. oErrParam for null, oErrFileNameLength over 1024 characters; oErrNotFound,
// oErrPermission or oErrIO when it cannot be removed.
oErr oFile_Delete(const char* path);
