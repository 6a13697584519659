#pragma once
// Streams over files: an input stream that reads a file byte by byte (oErrEOF at its end) and an output
// stream that writes one. Destroying the stream closes the file.

#include "stream/oStream.h"

// Opens the file for reading. oErrResource for bad arguments, a failed open or no memory.
oErr oStream_CreateFileInput(const char* path, oStream** stream);
// Creates or empties the file for writing. oErrResource for bad arguments, a failed open or no memory.
oErr oStream_CreateFileOutput(const char* path, oStream** stream);
